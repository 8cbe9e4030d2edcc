// Package signatures: an ECDSA P-256 / SHA-256 signature carried inside the existing package
// layout, where no reader of the format looks, so every updater reads a signed package as before.
//
// The signature block (128 bytes) lies below offset 4096, outside the checksummed range:
// - when the table ends at or before offset 3968 (13 entries or fewer), at 3968..4095, bytes the
//   package writer leaves zero;
// - otherwise in a table slot below 4096 that holds no sub-image: the highest slot whose entry
//   lies wholly below 4096 and whose length, file offset, flash offset and reserved word are all
//   zero. The block fills that entry's 128-byte name field; its other fields stay zero, so every
//   reader sees an absent sub-image, and a reader that shows the name shows "UPDSIG".
// The place is decided by signed bytes only (the entry count and the slots' fields), so a block
// cannot be moved to make other bytes count as signed.
//
// Block layout (offsets in the block):
//   0   6  magic "UPDSIG"
//   6   2  zero (ends the magic as a text)
//   8   1  format version (1)
//   9   1  algorithm (1: ECDSA over the NIST P-256 curve with SHA-256; 2: SHA-256 digest)
//   10  1  length L of the signature (8 to 72; a digest: 32)
//   11  5  zero
//   16  8  key id: the first 8 bytes of SHA-256 over the public key's DER SubjectPublicKeyInfo
//          (a digest: zero)
//   24  L  the signature, strict DER (a SEQUENCE of the two INTEGERs r and s), as
//          `openssl dgst -sign` writes it; a digest: the SHA-256 of the signed bytes
//   24+L   zero up to 128
//
// Signed bytes: the whole file in order with the block's 128 bytes left out. No sub-image may
// overlap the block.
//
// A digest block (algorithm 2) is what a package built without a key carries: it proves no
// origin, but every updater that finds one checks it, key or no key, so that a damaged table
// (which lies outside the checksum) is refused before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/sha256.h"

inline constexpr size_t UPDATE_SIG_BLOCK_LEN = 128;
inline constexpr uint32_t UPDATE_SIG_TAIL_OFFSET = 4096 - UPDATE_SIG_BLOCK_LEN;
inline constexpr size_t UPDATE_SIG_KEY_ID_LEN = 8;
inline constexpr size_t UPDATE_SIG_KEY_ID_OFFSET = 16;
inline constexpr size_t UPDATE_SIG_MIN_LEN = 8;
inline constexpr size_t UPDATE_SIG_MAX_LEN = 72;
inline constexpr size_t UPDATE_SIG_DATA_OFFSET = 24;
inline constexpr uint8_t UPDATE_SIG_ALG_ECDSA_P256 = 1;
inline constexpr uint8_t UPDATE_SIG_ALG_SHA256_DIGEST = 2;
// The device folder holding the recorder's public keys (PEM files ending in ".pem").
inline constexpr const char *UPDATE_SIG_KEY_DIR = "/etc/update/keys";

// One public key of the recorder's key ring.
struct UPDATE_SIG_KEY_S {
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN] = {};
    std::string strSource;        // the key file (device path) or "built-in"
    std::vector<uint8_t> aucDer;  // DER SubjectPublicKeyInfo
};

// The public keys a recorder trusts.
struct UPDATE_SIG_KEYRING_S {
    // True when the recorder asks for signed packages: a "*.pem" file lies in the key folder, the
    // folder cannot be read, or the build carries a built-in key. An armed ring whose files are
    // all unusable refuses every package rather than letting unsigned ones through.
    bool bArmed = false;
    std::vector<UPDATE_SIG_KEY_S> astKey;
    std::vector<std::string> astrError;  // key files that could not be used (logged by the caller)
    // Non-empty when the keys cannot be read ("PATH: REASON"): the folder is there but is not a
    // folder, cannot be opened or listed, or is a link to nothing; a key file is not a regular
    // file (a FIFO, a device, a socket), is a link to nothing or cannot be read. Such a ring is
    // armed and refuses every package, whatever keys it read besides.
    std::string strBroken;
};

// Reads every "*.pem" of the key folder (a device path; every PEM public key of a file counts)
// and the built-in keys of the build, when there are any. Only a key folder that does not exist
// (ENOENT, and no link to nothing on its path) leaves the ring unarmed; files are opened without
// blocking and only regular files are read.
UPDATE_SIG_KEYRING_S UPDATE_LoadKeyring(const char *pszKeyDir = UPDATE_SIG_KEY_DIR);
// Reads a small file of the recorder's configuration (a key file, the version floor; a device
// path): a regular file, looked at before it is opened (no device is opened) and again once
// open, without blocking; at most 64 KiB and one byte (more is for the caller to refuse). 0, or
// -1 with the reason ("a link to nothing", "a FIFO, not a key file", "cannot be read: ...").
int UPDATE_ReadConfigFile(const char *pszDevPath, std::vector<uint8_t> *paucData,
                          std::string *pstrErr);
// The P-256 public keys of a text: every PEM "PUBLIC KEY" block, or the whole text as DER when it
// has no PEM block. Appends them to *pastKey (strSource left empty); false with a reason when
// the text holds none or one of its blocks is not a P-256 public key.
bool UPDATE_ParsePublicKeys(const uint8_t *pucData, size_t ulLen,
                            std::vector<UPDATE_SIG_KEY_S> *pastKey, std::string *pstrErr);
// The key id of a DER SubjectPublicKeyInfo, and its text form (16 hexadecimal digits).
void UPDATE_SigKeyId(const uint8_t *pucDer, size_t ulLen, uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]);
std::string UPDATE_SigKeyIdText(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]);

// Where the block of a package lies, from its first 4096 bytes (ulHeadLen of them are given):
// 3968, or the offset of the name field of the slot named above; -1 when the package is shorter
// than 4096 bytes or no slot is free.
long UPDATE_SigBlockOffset(const uint8_t *pucHead, size_t ulHeadLen);
// True when the bytes at puc start with the block's magic.
bool UPDATE_SigHasMagic(const uint8_t *puc);

enum UPDATE_SIG_STATE_E {
    UPDATE_SIG_NOT_CHECKED = 0,  // the recorder asks for no signature (no key)
    UPDATE_SIG_GOOD,
    UPDATE_SIG_MISSING,      // no block where it must be
    UPDATE_SIG_MALFORMED,    // a block that cannot be a signature (see strDetail)
    UPDATE_SIG_UNKNOWN_KEY,  // made with a key the recorder does not have
    UPDATE_SIG_BAD,          // made with a known key over other bytes
    UPDATE_SIG_KEYS_BROKEN,  // the recorder's keys cannot be read (strDetail: the path and why)
};

// What the check of a digest block found (any recorder, key or no key).
enum UPDATE_DIGEST_STATE_E {
    UPDATE_DIGEST_NONE = 0,   // the package carries no digest block
    UPDATE_DIGEST_GOOD,       // its digest is the SHA-256 of the signed bytes
    UPDATE_DIGEST_BAD,        // the digest does not match the package
    UPDATE_DIGEST_MALFORMED,  // a digest block that breaks the layout (see strDetail)
};

// What the check of one package found.
struct UPDATE_SIG_RESULT_S {
    UPDATE_SIG_STATE_E enSig = UPDATE_SIG_NOT_CHECKED;
    long lBlockOffset = -1;  // where the block lies or must lie; -1: the package has no place
    bool bBlock = false;     // a block (its magic) is there
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN] = {};  // the block's key id, when there is a block
    std::string strKeySource;                      // the key that verified it (UPDATE_SIG_GOOD)
    std::string strDetail;                         // what is wrong with a malformed block
    UPDATE_DIGEST_STATE_E enDigest = UPDATE_DIGEST_NONE;
};

// The reason of a refusal as the updater says it: "the package is not signed", "the signature
// block is malformed (...)", "it is signed with key K, which this recorder does not have", "the
// signature of key K does not match the package".
std::string UPDATE_SigRefusalText(const UPDATE_SIG_RESULT_S &stResult);
// The reason a digest block refuses a package: "the SHA-256 digest does not match the package",
// "the digest block is malformed (...)".
std::string UPDATE_DigestRefusalText(const UPDATE_SIG_RESULT_S &stResult);
// True when the signature bytes are a strict DER ECDSA signature: a SEQUENCE of two positive
// INTEGERs, every length in its short form and exact, no integer with a redundant leading byte,
// nothing after the SEQUENCE (the form `openssl dgst -verify` takes). *pstrWhy says what breaks
// it otherwise.
bool UPDATE_SigIsStrictDer(const uint8_t *pucSig, size_t ulLen, std::string *pstrWhy);

// The signature check over a package streamed through it once, from offset 0 in file order,
// in pieces of any size. It keeps the first 4096 bytes to find the block, hashes every other
// byte, and verifies at End. Without keys in the ring it hashes only when the block is a digest
// block, and otherwise only reports the block it saw.
class UPDATE_SigCheck {
public:
    explicit UPDATE_SigCheck(const UPDATE_SIG_KEYRING_S &stKeys);
    UPDATE_SigCheck(const UPDATE_SigCheck &) = delete;
    UPDATE_SigCheck &operator=(const UPDATE_SigCheck &) = delete;

    void Feed(const uint8_t *puc, size_t ulLen);
    UPDATE_SIG_RESULT_S End();

private:
    void TakeHead();

    const UPDATE_SIG_KEYRING_S &m_stKeys;
    bool m_bHash;
    bool m_bDigest = false;  // the block is a digest block: its digest is checked at End
    uint8_t m_aucHead[4096];
    size_t m_ulHead = 0;
    bool m_bHeadTaken = false;
    long m_lBlock = -1;
    UPDATE_Sha256 m_stSha;
};

// Builds a block for a DER signature; false when its length is out of range.
bool UPDATE_BuildSigBlock(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], const uint8_t *pucSig,
                          size_t ulSigLen, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]);
// Builds a digest block for the SHA-256 of the signed bytes.
void UPDATE_BuildDigestBlock(const uint8_t aucHash[UPDATE_SHA256_LEN],
                             uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]);
// SHA-256 over the signed bytes of an open package whose block lies at lBlockOffset; 0 or -1.
int UPDATE_HashSignedBytes(int iFd, long lBlockOffset, uint8_t aucHash[UPDATE_SHA256_LEN]);
