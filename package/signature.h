// Package signatures: an ECDSA P-256 / SHA-256 signature carried inside the existing package
// layout, where no reader of the format looks, so packages stay readable by every updater.
//
// The signature block (128 bytes) lies below offset 4096, outside the checksummed range:
// - when the table ends at or before offset 3968 (13 entries or fewer), at 3968..4095, bytes the
//   package writer leaves zero;
// - otherwise in an unused table slot wholly below 4096 (an entry whose length, offset and flash
//   offset are 0), the highest such slot: the block fills the entry's first 128 bytes (its name
//   field), the length, offset and flash-offset fields stay 0, so every reader sees an absent
//   sub-image.
//
// Block layout (integers little-endian):
//   0   6  magic "UPDSIG"
//   6   1  format version (1)
//   7   1  algorithm (1: ECDSA over the NIST P-256 curve with SHA-256)
//   8   8  key id: the first 8 bytes of SHA-256 over the public key's DER SubjectPublicKeyInfo
//   16  1  length L of the signature (8 to 72)
//   17  7  zero
//   24  L  the signature, DER (SEQUENCE of the two INTEGERs r and s), as `openssl dgst -sign`
//          writes it
//   24+L   zero up to 128
//
// Signed bytes: the whole file in order with the block's 128 bytes left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t UPDATE_SIG_BLOCK_LEN = 128;
inline constexpr uint32_t UPDATE_SIG_TAIL_OFFSET = 4096 - UPDATE_SIG_BLOCK_LEN;
inline constexpr size_t UPDATE_SIG_KEY_ID_LEN = 8;
inline constexpr size_t UPDATE_SIG_MAX_LEN = 72;
inline constexpr size_t UPDATE_SIG_DATA_OFFSET = 24;
// The device folder holding the recorder's public keys (PEM files ending in ".pem").
inline constexpr const char *UPDATE_SIG_KEY_DIR = "/etc/update/keys";

// One public key of the recorder's key ring.
struct UPDATE_SIG_KEY_S {
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN];
    std::string strSource;  // the file (device path) or "built-in"
    std::vector<uint8_t> aucDer;  // DER SubjectPublicKeyInfo
};

// The public keys a recorder trusts. Empty: packages are not authenticated.
struct UPDATE_SIG_KEYRING_S {
    std::vector<UPDATE_SIG_KEY_S> astKey;
    std::vector<std::string> astrError;  // key files that could not be read (logged by the caller)
};

// Loads every "*.pem" of the key folder (a device path) and the built-in key of the build, when
// there is one. Unreadable or non-P-256 files are skipped and named in astrError.
UPDATE_SIG_KEYRING_S UPDATE_LoadKeyring(const char *pszKeyDir = UPDATE_SIG_KEY_DIR);
// Parses one PEM or DER public key (P-256 only) into a key-ring entry; false when it is not one.
bool UPDATE_ParsePublicKey(const uint8_t *pucData, size_t ulLen, UPDATE_SIG_KEY_S *pstKey,
                           std::string *pstrErr);
// The key id of a DER SubjectPublicKeyInfo.
void UPDATE_SigKeyId(const uint8_t *pucDer, size_t ulLen, uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]);
std::string UPDATE_SigKeyIdText(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]);

// Where the block of a package lies, from the package's first 4096 bytes (fewer when the file is
// shorter). For a table of 13 entries or fewer it is the tail of the head; for a longer one the
// highest unused entry below 4096 that carries the magic (bSigning false) or that is free to take
// it (bSigning true: the entry is all zero past its name, and its name field is all zero or
// already a block). -1 when there is no place.
long UPDATE_SigBlockOffset(const uint8_t *pucHead, size_t ulHeadLen, bool bSigning);

enum UPDATE_SIG_STATE_E {
    UPDATE_SIG_NOT_CHECKED = 0,  // no key on the recorder
    UPDATE_SIG_GOOD,
    UPDATE_SIG_MISSING,    // no block where it must be
    UPDATE_SIG_MALFORMED,  // a block that cannot be a signature (version, algorithm, length)
    UPDATE_SIG_UNKNOWN_KEY,
    UPDATE_SIG_BAD,        // made with a known key over other bytes
};
// A short English description of a state, for messages.
const char *UPDATE_SigStateText(UPDATE_SIG_STATE_E enState);

// What one read of a package found.
struct UPDATE_PKG_VERDICT_S {
    int iReadResult = -1;     // 0 when the whole file was read
    uint32_t ulCrc = 0;       // package checksum (from offset 4096 on)
    UPDATE_SIG_STATE_E enSig = UPDATE_SIG_NOT_CHECKED;
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN] = {};  // the block's key id, when there is a block
    long lBlockOffset = -1;
};

// Reads the package once, from offset 0 to its end, through one 256 KiB buffer: the package
// checksum from 4096 on and, when the key ring holds a key, SHA-256 over every byte but the
// block's, checked against the block's signature with the key it names.
int UPDATE_ReadPackageVerdict(const char *pszBinFile, const UPDATE_SIG_KEYRING_S &stKeys,
                              UPDATE_PKG_VERDICT_S *pstVerdict);
// The same over an open descriptor (read from its offset 0).
int UPDATE_ReadPackageVerdictFd(int iFd, const UPDATE_SIG_KEYRING_S &stKeys,
                                UPDATE_PKG_VERDICT_S *pstVerdict);

// Builds a block for a DER signature; false when the signature is too long.
bool UPDATE_BuildSigBlock(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], const uint8_t *pucSig,
                          size_t ulSigLen, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]);
// SHA-256 over the signed bytes of an open package whose block lies at lBlockOffset; 0 or -1.
int UPDATE_HashSignedBytes(int iFd, long lBlockOffset, uint8_t aucHash[32]);
