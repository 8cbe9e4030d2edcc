#include "package/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "package/crc.h"
#include "package/package.h"
#include "platform/device.h"

namespace {

constexpr char kMagic[6] = {'U', 'P', 'D', 'S', 'I', 'G'};
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kAlgEcdsaP256Sha256 = 1;
constexpr uint32_t kHeadLen = 4096;
constexpr uint32_t kCountOffset = 2048;
constexpr uint32_t kTableOffset = 2052;
constexpr uint32_t kEntryLen = 144;
constexpr uint32_t kEntryNameLen = 128;

uint32_t Le32(const uint8_t *puc) {
    return uint32_t(puc[0]) | uint32_t(puc[1]) << 8 | uint32_t(puc[2]) << 16 |
           uint32_t(puc[3]) << 24;
}

bool AllZero(const uint8_t *puc, size_t ulLen) {
    return std::all_of(puc, puc + ulLen, [](uint8_t uc) { return uc == 0; });
}

bool HasMagic(const uint8_t *puc) { return std::memcmp(puc, kMagic, sizeof kMagic) == 0; }

// Owner of an mbedTLS key context.
class PkContext {
public:
    PkContext() { mbedtls_pk_init(&m_stPk); }
    ~PkContext() { mbedtls_pk_free(&m_stPk); }
    PkContext(const PkContext &) = delete;
    PkContext &operator=(const PkContext &) = delete;
    mbedtls_pk_context *Get() { return &m_stPk; }

private:
    mbedtls_pk_context m_stPk;
};

// Owner of a SHA-256 context.
class Sha256 {
public:
    Sha256() {
        mbedtls_sha256_init(&m_stCtx);
        mbedtls_sha256_starts_ret(&m_stCtx, 0);
    }
    ~Sha256() { mbedtls_sha256_free(&m_stCtx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void Update(const uint8_t *puc, size_t ulLen) {
        if (ulLen) mbedtls_sha256_update_ret(&m_stCtx, puc, ulLen);
    }
    void Finish(uint8_t aucHash[32]) { mbedtls_sha256_finish_ret(&m_stCtx, aucHash); }

private:
    mbedtls_sha256_context m_stCtx;
};

// Feeds the bytes [ullPos, ullPos + ulLen) of the file into the hash, leaving out the block.
void HashRange(Sha256 &sha, const uint8_t *puc, size_t ulLen, unsigned long long ullPos,
               long lBlock) {
    if (lBlock < 0) {
        sha.Update(puc, ulLen);
        return;
    }
    const unsigned long long ullBlockBeg = static_cast<unsigned long long>(lBlock);
    const unsigned long long ullBlockEnd = ullBlockBeg + UPDATE_SIG_BLOCK_LEN;
    const unsigned long long ullEnd = ullPos + ulLen;
    if (ullEnd <= ullBlockBeg || ullPos >= ullBlockEnd) {
        sha.Update(puc, ulLen);
        return;
    }
    if (ullPos < ullBlockBeg) sha.Update(puc, static_cast<size_t>(ullBlockBeg - ullPos));
    if (ullEnd > ullBlockEnd)
        sha.Update(puc + (ullBlockEnd - ullPos), static_cast<size_t>(ullEnd - ullBlockEnd));
}

// Reads until the buffer is full or the file ends; the count read, or -1.
ssize_t ReadFull(int iFd, uint8_t *puc, size_t ulLen) {
    size_t ulGot = 0;
    while (ulGot < ulLen) {
        ssize_t n = ::read(iFd, puc + ulGot, ulLen - ulGot);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        ulGot += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulGot);
}

// The key of a ring with the given id, or null.
const UPDATE_SIG_KEY_S *FindKey(const UPDATE_SIG_KEYRING_S &stKeys, const uint8_t *pucId) {
    for (const UPDATE_SIG_KEY_S &stKey : stKeys.astKey)
        if (std::memcmp(stKey.aucKeyId, pucId, UPDATE_SIG_KEY_ID_LEN) == 0) return &stKey;
    return nullptr;
}

// Checks a block against the hash of the signed bytes.
UPDATE_SIG_STATE_E CheckBlock(const UPDATE_SIG_KEYRING_S &stKeys, const uint8_t *pucBlock,
                              const uint8_t aucHash[32]) {
    if (!HasMagic(pucBlock)) return UPDATE_SIG_MISSING;
    const size_t ulSigLen = pucBlock[16];
    if (pucBlock[6] != kFormatVersion || pucBlock[7] != kAlgEcdsaP256Sha256 || ulSigLen < 8 ||
        ulSigLen > UPDATE_SIG_MAX_LEN || !AllZero(pucBlock + 17, 7) ||
        !AllZero(pucBlock + UPDATE_SIG_DATA_OFFSET + ulSigLen,
                 UPDATE_SIG_BLOCK_LEN - UPDATE_SIG_DATA_OFFSET - ulSigLen))
        return UPDATE_SIG_MALFORMED;
    const UPDATE_SIG_KEY_S *pstKey = FindKey(stKeys, pucBlock + 8);
    if (!pstKey) return UPDATE_SIG_UNKNOWN_KEY;
    PkContext pk;
    if (mbedtls_pk_parse_public_key(pk.Get(), pstKey->aucDer.data(), pstKey->aucDer.size()) != 0)
        return UPDATE_SIG_UNKNOWN_KEY;
    int iRet = mbedtls_pk_verify(pk.Get(), MBEDTLS_MD_SHA256, aucHash, 32,
                                 pucBlock + UPDATE_SIG_DATA_OFFSET, ulSigLen);
    if (iRet == 0) return UPDATE_SIG_GOOD;
    if (iRet == MBEDTLS_ERR_ECP_VERIFY_FAILED) return UPDATE_SIG_BAD;
    return UPDATE_SIG_MALFORMED;
}

#ifdef UPDATE_BUILTIN_KEY_PEM
constexpr const char kBuiltinKey[] = UPDATE_BUILTIN_KEY_PEM;
#endif

}  // namespace

void UPDATE_SigKeyId(const uint8_t *pucDer, size_t ulLen, uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]) {
    uint8_t aucHash[32];
    Sha256 sha;
    sha.Update(pucDer, ulLen);
    sha.Finish(aucHash);
    std::memcpy(aucKeyId, aucHash, UPDATE_SIG_KEY_ID_LEN);
}

std::string UPDATE_SigKeyIdText(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]) {
    static const char kHex[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < UPDATE_SIG_KEY_ID_LEN; ++i) {
        str += kHex[aucKeyId[i] >> 4];
        str += kHex[aucKeyId[i] & 15];
    }
    return str;
}

bool UPDATE_ParsePublicKey(const uint8_t *pucData, size_t ulLen, UPDATE_SIG_KEY_S *pstKey,
                           std::string *pstrErr) {
    // mbedTLS takes PEM text with its terminating NUL counted.
    std::vector<uint8_t> aucIn(pucData, pucData + ulLen);
    if (std::search(aucIn.begin(), aucIn.end(), "-----BEGIN", "-----BEGIN" + 10) != aucIn.end())
        aucIn.push_back(0);
    PkContext pk;
    if (mbedtls_pk_parse_public_key(pk.Get(), aucIn.data(), aucIn.size()) != 0) {
        if (pstrErr) *pstrErr = "not a public key";
        return false;
    }
    if (mbedtls_pk_get_type(pk.Get()) != MBEDTLS_PK_ECKEY ||
        mbedtls_pk_ec(*pk.Get())->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
        if (pstrErr) *pstrErr = "not an ECDSA P-256 key";
        return false;
    }
    // The DER form is written at the end of the buffer.
    uint8_t aucDer[256];
    int iLen = mbedtls_pk_write_pubkey_der(pk.Get(), aucDer, sizeof aucDer);
    if (iLen <= 0) {
        if (pstrErr) *pstrErr = "cannot encode the key";
        return false;
    }
    pstKey->aucDer.assign(aucDer + sizeof aucDer - iLen, aucDer + sizeof aucDer);
    UPDATE_SigKeyId(pstKey->aucDer.data(), pstKey->aucDer.size(), pstKey->aucKeyId);
    return true;
}

UPDATE_SIG_KEYRING_S UPDATE_LoadKeyring(const char *pszKeyDir) {
    UPDATE_SIG_KEYRING_S stKeys;
    std::vector<std::string> astrName;
    const std::string strHostDir = PLATFORM_MapPath(pszKeyDir);
    if (DIR *pDir = ::opendir(strHostDir.c_str())) {
        while (const dirent *pstEnt = ::readdir(pDir)) {
            const std::string strName = pstEnt->d_name;
            if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".pem") == 0)
                astrName.push_back(strName);
        }
        ::closedir(pDir);
    }
    // A fixed order, so that messages and the ring do not depend on the directory's order.
    std::sort(astrName.begin(), astrName.end());
    for (const std::string &strName : astrName) {
        const std::string strDevPath = std::string(pszKeyDir) + "/" + strName;
        UniqueFd fd(PLATFORM_Open(strDevPath.c_str(), O_RDONLY | O_CLOEXEC));
        uint8_t aucBuf[8192];
        ssize_t n = fd ? ReadFull(fd.Get(), aucBuf, sizeof aucBuf) : -1;
        UPDATE_SIG_KEY_S stKey;
        std::string strErr = "cannot be read";
        if (n > 0 && static_cast<size_t>(n) < sizeof aucBuf &&
            UPDATE_ParsePublicKey(aucBuf, static_cast<size_t>(n), &stKey, &strErr)) {
            stKey.strSource = strDevPath;
            stKeys.astKey.push_back(std::move(stKey));
        } else {
            stKeys.astrError.push_back(strDevPath + ": " + strErr);
        }
    }
#ifdef UPDATE_BUILTIN_KEY_PEM
    UPDATE_SIG_KEY_S stKey;
    std::string strErr;
    if (UPDATE_ParsePublicKey(reinterpret_cast<const uint8_t *>(kBuiltinKey),
                              sizeof kBuiltinKey - 1, &stKey, &strErr)) {
        stKey.strSource = "built-in";
        if (!FindKey(stKeys, stKey.aucKeyId)) stKeys.astKey.push_back(std::move(stKey));
    } else {
        stKeys.astrError.push_back("built-in key: " + strErr);
    }
#endif
    return stKeys;
}

long UPDATE_SigBlockOffset(const uint8_t *pucHead, size_t ulHeadLen, bool bSigning) {
    if (ulHeadLen < kHeadLen) return -1;
    const unsigned long long ullCount = Le32(pucHead + kCountOffset);
    const unsigned long long ullTableEnd = kTableOffset + ullCount * kEntryLen;
    if (ullTableEnd <= UPDATE_SIG_TAIL_OFFSET) return UPDATE_SIG_TAIL_OFFSET;
    // The highest entry that lies wholly below 4096 and holds no sub-image.
    const unsigned long long ullLastBelow = (kHeadLen - kTableOffset) / kEntryLen - 1;
    for (unsigned long long ullSlot = std::min(ullCount - 1, ullLastBelow) + 1; ullSlot-- > 0;) {
        const uint8_t *pucEntry = pucHead + kTableOffset + ullSlot * kEntryLen;
        if (!AllZero(pucEntry + kEntryNameLen, kEntryLen - kEntryNameLen)) continue;
        if (HasMagic(pucEntry) || (bSigning && AllZero(pucEntry, kEntryNameLen)))
            return static_cast<long>(kTableOffset + ullSlot * kEntryLen);
    }
    return -1;
}

const char *UPDATE_SigStateText(UPDATE_SIG_STATE_E enState) {
    switch (enState) {
    case UPDATE_SIG_NOT_CHECKED: return "not checked (no key on this recorder)";
    case UPDATE_SIG_GOOD: return "good";
    case UPDATE_SIG_MISSING: return "missing (the package is not signed)";
    case UPDATE_SIG_MALFORMED: return "malformed";
    case UPDATE_SIG_UNKNOWN_KEY: return "made with a key this recorder does not know";
    case UPDATE_SIG_BAD: return "does not match the package";
    }
    return "unknown";
}

int UPDATE_ReadPackageVerdictFd(int iFd, const UPDATE_SIG_KEYRING_S &stKeys,
                                UPDATE_PKG_VERDICT_S *pstVerdict) {
    *pstVerdict = UPDATE_PKG_VERDICT_S{};
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) return -1;
    if (::lseek(iFd, 0, SEEK_SET) < 0) return -1;
    // The first 4096 bytes: where the block lies and what it holds.
    uint8_t aucHead[kHeadLen];
    ssize_t nHead = ReadFull(iFd, aucHead, sizeof aucHead);
    if (nHead < 0) return -1;
    const size_t ulHead = static_cast<size_t>(nHead);
    const long lBlock = UPDATE_SigBlockOffset(aucHead, ulHead, false);
    pstVerdict->lBlockOffset = (lBlock >= 0 && HasMagic(aucHead + lBlock)) ? lBlock : -1;
    if (pstVerdict->lBlockOffset >= 0)
        std::memcpy(pstVerdict->aucKeyId, aucHead + lBlock + 8, UPDATE_SIG_KEY_ID_LEN);
    const bool bHash = !stKeys.astKey.empty();
    Sha256 sha;
    if (bHash) HashRange(sha, aucHead, ulHead, 0, lBlock);
    uint32_t ulCrc = 0xFFFFFFFFu;
    if (ulHead == kHeadLen) {
        for (;;) {
            ssize_t n = ::read(iFd, pucBuf.get(), UPDATE_COPY_BUF_LEN);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) break;
            ulCrc = UPDATE_CountCrc(pucBuf.get(), static_cast<size_t>(n), ulCrc);
            if (bHash) sha.Update(pucBuf.get(), static_cast<size_t>(n));
        }
    }
    pstVerdict->ulCrc = ulCrc;
    pstVerdict->iReadResult = 0;
    if (!bHash) return 0;
    uint8_t aucHash[32];
    sha.Finish(aucHash);
    pstVerdict->enSig = lBlock < 0 ? UPDATE_SIG_MISSING : CheckBlock(stKeys, aucHead + lBlock, aucHash);
    return 0;
}

int UPDATE_ReadPackageVerdict(const char *pszBinFile, const UPDATE_SIG_KEYRING_S &stKeys,
                              UPDATE_PKG_VERDICT_S *pstVerdict) {
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *pstVerdict = UPDATE_PKG_VERDICT_S{};
        return -1;
    }
    return UPDATE_ReadPackageVerdictFd(fd.Get(), stKeys, pstVerdict);
}

bool UPDATE_BuildSigBlock(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], const uint8_t *pucSig,
                          size_t ulSigLen, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]) {
    if (ulSigLen < 8 || ulSigLen > UPDATE_SIG_MAX_LEN) return false;
    std::memset(aucBlock, 0, UPDATE_SIG_BLOCK_LEN);
    std::memcpy(aucBlock, kMagic, sizeof kMagic);
    aucBlock[6] = kFormatVersion;
    aucBlock[7] = kAlgEcdsaP256Sha256;
    std::memcpy(aucBlock + 8, aucKeyId, UPDATE_SIG_KEY_ID_LEN);
    aucBlock[16] = static_cast<uint8_t>(ulSigLen);
    std::memcpy(aucBlock + UPDATE_SIG_DATA_OFFSET, pucSig, ulSigLen);
    return true;
}

int UPDATE_HashSignedBytes(int iFd, long lBlockOffset, uint8_t aucHash[32]) {
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf || ::lseek(iFd, 0, SEEK_SET) < 0) return -1;
    Sha256 sha;
    unsigned long long ullPos = 0;
    for (;;) {
        ssize_t n = ::read(iFd, pucBuf.get(), UPDATE_COPY_BUF_LEN);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        HashRange(sha, pucBuf.get(), static_cast<size_t>(n), ullPos, lBlockOffset);
        ullPos += static_cast<unsigned long long>(n);
    }
    sha.Finish(aucHash);
    return 0;
}
