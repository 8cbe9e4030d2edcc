#include "package/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "common/package_types.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/pk_key.h"
#include "package/reader.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

// The public keys compiled in by the build setting UPDATE_BUILTIN_KEY (PEM text; empty when the
// build has none). Defined in a source the build generates.
extern const char g_szUpdateBuiltinKeys[];

namespace {

constexpr char kMagic[6] = {'U', 'P', 'D', 'S', 'I', 'G'};
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kAlgEcdsaP256Sha256 = 1;
constexpr size_t kHeadLen = UPDATE_CRC_START;
constexpr size_t kEntryNameLen = 128;
// Entries that lie wholly below 4096: slots 0 to 13.
constexpr unsigned kSlotsInHead = (kHeadLen - UPDATE_TABLE_OFFSET) / UPDATE_FILE_INFO_LEN;
// A key file larger than this is not a key file.
constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr const char kPemEnd[] = "-----END PUBLIC KEY-----";

bool AllZero(const uint8_t *puc, size_t ulLen) {
    return std::all_of(puc, puc + ulLen, [](uint8_t uc) { return uc == 0; });
}

// Feeds the bytes [ullPos, ullPos + ulLen) of the file into the hash, leaving out the block.
void HashRange(UPDATE_Sha256 &stSha, const uint8_t *puc, size_t ulLen, unsigned long long ullPos,
               long lBlock) {
    const unsigned long long ullEnd = ullPos + ulLen;
    if (lBlock < 0) {
        stSha.Update(puc, ulLen);
        return;
    }
    const unsigned long long ullBlockBeg = static_cast<unsigned long long>(lBlock);
    const unsigned long long ullBlockEnd = ullBlockBeg + UPDATE_SIG_BLOCK_LEN;
    if (ullEnd <= ullBlockBeg || ullPos >= ullBlockEnd) {
        stSha.Update(puc, ulLen);
        return;
    }
    if (ullPos < ullBlockBeg) stSha.Update(puc, static_cast<size_t>(ullBlockBeg - ullPos));
    if (ullEnd > ullBlockEnd)
        stSha.Update(puc + (ullBlockEnd - ullPos), static_cast<size_t>(ullEnd - ullBlockEnd));
}

const UPDATE_SIG_KEY_S *FindKey(const UPDATE_SIG_KEYRING_S &stKeys, const uint8_t *pucId) {
    for (const UPDATE_SIG_KEY_S &stKey : stKeys.astKey)
        if (std::memcmp(stKey.aucKeyId, pucId, UPDATE_SIG_KEY_ID_LEN) == 0) return &stKey;
    return nullptr;
}

// One P-256 public key (PEM text with its terminating NUL counted, or DER).
bool ParseOneKey(const uint8_t *puc, size_t ulLen, UPDATE_SIG_KEY_S *pstKey, std::string *pstrErr) {
    UPDATE_PkContext pk;
    if (mbedtls_pk_parse_public_key(pk.Get(), puc, ulLen) != 0) {
        *pstrErr = "not a public key";
        return false;
    }
    if (!pk.IsP256()) {
        *pstrErr = "not an ECDSA P-256 key";
        return false;
    }
    pstKey->aucDer = pk.PublicDer();
    if (pstKey->aucDer.empty()) {
        *pstrErr = "cannot encode the key";
        return false;
    }
    UPDATE_SigKeyId(pstKey->aucDer.data(), pstKey->aucDer.size(), pstKey->aucKeyId);
    return true;
}

void AddKeys(UPDATE_SIG_KEYRING_S *pstRing, std::vector<UPDATE_SIG_KEY_S> *pastKey,
             const std::string &strSource) {
    for (UPDATE_SIG_KEY_S &stKey : *pastKey) {
        if (FindKey(*pstRing, stKey.aucKeyId)) continue;
        stKey.strSource = strSource;
        pstRing->astKey.push_back(std::move(stKey));
    }
}

// The entries of the head that hold a sub-image overlapping [lBlock, lBlock + 128): the slot of
// the first, or -1.
long OverlappingSlot(const uint8_t *pucHead, long lBlock) {
    const uint32_t ulCount = UPDATE_Le32(pucHead + UPDATE_HEAD_LEN);
    const uint64_t ullBeg = static_cast<uint64_t>(lBlock);
    const uint64_t ullEnd = ullBeg + UPDATE_SIG_BLOCK_LEN;
    for (uint32_t i = 0; i < std::min<uint32_t>(ulCount, kSlotsInHead); ++i) {
        const uint8_t *pucEntry = pucHead + UPDATE_TABLE_OFFSET + i * UPDATE_FILE_INFO_LEN;
        const uint64_t ullLen = UPDATE_Le32(pucEntry + kEntryNameLen);
        const uint64_t ullOff = UPDATE_Le32(pucEntry + kEntryNameLen + 4);
        if (ullLen != 0 && ullOff < ullEnd && ullOff + ullLen > ullBeg) return static_cast<long>(i);
    }
    return -1;
}

// Judges a block against the hash of the signed bytes.
void CheckBlock(const UPDATE_SIG_KEYRING_S &stKeys, const uint8_t *pucHead, long lBlock,
                const uint8_t *pucHash, UPDATE_SIG_RESULT_S *pstResult) {
    const uint8_t *pucBlock = pucHead + lBlock;
    const size_t ulSigLen = pucBlock[10];
    auto fnMalformed = [&](const std::string &strWhy) {
        pstResult->enSig = UPDATE_SIG_MALFORMED;
        pstResult->strDetail = strWhy;
    };
    if (pucBlock[8] != kFormatVersion)
        return fnMalformed("format version " + std::to_string(pucBlock[8]));
    if (pucBlock[9] != kAlgEcdsaP256Sha256)
        return fnMalformed("algorithm " + std::to_string(pucBlock[9]));
    if (ulSigLen < UPDATE_SIG_MIN_LEN || ulSigLen > UPDATE_SIG_MAX_LEN)
        return fnMalformed("signature length " + std::to_string(ulSigLen));
    if (!AllZero(pucBlock + 6, 2) || !AllZero(pucBlock + 11, 5) ||
        !AllZero(pucBlock + UPDATE_SIG_DATA_OFFSET + ulSigLen,
                 UPDATE_SIG_BLOCK_LEN - UPDATE_SIG_DATA_OFFSET - ulSigLen))
        return fnMalformed("bytes that must be zero are not");
    const long lSlot = OverlappingSlot(pucHead, lBlock);
    if (lSlot >= 0)
        return fnMalformed("the sub-image of slot " + std::to_string(lSlot) + " overlaps it");
    const UPDATE_SIG_KEY_S *pstKey = FindKey(stKeys, pucBlock + UPDATE_SIG_KEY_ID_OFFSET);
    if (!pstKey) {
        pstResult->enSig = UPDATE_SIG_UNKNOWN_KEY;
        return;
    }
    UPDATE_PkContext pk;
    if (mbedtls_pk_parse_public_key(pk.Get(), pstKey->aucDer.data(), pstKey->aucDer.size()) != 0) {
        pstResult->enSig = UPDATE_SIG_UNKNOWN_KEY;
        return;
    }
    const int iRet = mbedtls_pk_verify(pk.Get(), MBEDTLS_MD_SHA256, pucHash, UPDATE_SHA256_LEN,
                                       pucBlock + UPDATE_SIG_DATA_OFFSET, ulSigLen);
    if (iRet == 0) {
        pstResult->enSig = UPDATE_SIG_GOOD;
        pstResult->strKeySource = pstKey->strSource;
    } else if (iRet == MBEDTLS_ERR_ECP_VERIFY_FAILED) {
        pstResult->enSig = UPDATE_SIG_BAD;
    } else {
        fnMalformed("the signature is not a DER ECDSA signature");
    }
}

}  // namespace

void UPDATE_SigKeyId(const uint8_t *pucDer, size_t ulLen, uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]) {
    uint8_t aucHash[UPDATE_SHA256_LEN];
    UPDATE_Sha256 stSha;
    stSha.Update(pucDer, ulLen);
    stSha.Finish(aucHash);
    std::memcpy(aucKeyId, aucHash, UPDATE_SIG_KEY_ID_LEN);
}

std::string UPDATE_SigKeyIdText(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN]) {
    return UPDATE_HexText(aucKeyId, UPDATE_SIG_KEY_ID_LEN);
}

bool UPDATE_ParsePublicKeys(const uint8_t *pucData, size_t ulLen,
                            std::vector<UPDATE_SIG_KEY_S> *pastKey, std::string *pstrErr) {
    std::string strErr;
    const std::string strText(reinterpret_cast<const char *>(pucData), ulLen);
    size_t ulPos = strText.find(kPemBegin);
    if (ulPos == std::string::npos) {
        UPDATE_SIG_KEY_S stKey;
        if (!ParseOneKey(pucData, ulLen, &stKey, &strErr)) {
            if (pstrErr) *pstrErr = strErr;
            return false;
        }
        pastKey->push_back(std::move(stKey));
        return true;
    }
    std::vector<UPDATE_SIG_KEY_S> astFound;
    while (ulPos != std::string::npos) {
        const size_t ulEnd = strText.find(kPemEnd, ulPos);
        if (ulEnd == std::string::npos) {
            if (pstrErr) *pstrErr = "a PEM block without its end line";
            return false;
        }
        // mbedTLS takes PEM text with its terminating NUL counted.
        std::string strBlock = strText.substr(ulPos, ulEnd + sizeof kPemEnd - 1 - ulPos) + "\n";
        UPDATE_SIG_KEY_S stKey;
        if (!ParseOneKey(reinterpret_cast<const uint8_t *>(strBlock.c_str()), strBlock.size() + 1,
                         &stKey, &strErr)) {
            if (pstrErr) *pstrErr = strErr;
            return false;
        }
        astFound.push_back(std::move(stKey));
        ulPos = strText.find(kPemBegin, ulEnd);
    }
    for (UPDATE_SIG_KEY_S &stKey : astFound) pastKey->push_back(std::move(stKey));
    return true;
}

UPDATE_SIG_KEYRING_S UPDATE_LoadKeyring(const char *pszKeyDir) {
    UPDATE_SIG_KEYRING_S stRing;
    std::vector<std::string> astrName;
    const std::string strHostDir = PLATFORM_MapPath(pszKeyDir);
    if (DIR *pDir = ::opendir(strHostDir.c_str())) {
        // readdir64: with 32-bit offsets a 32-bit build may not see entries of a file system
        // that hands out 64-bit ones (EOVERFLOW).
        for (;;) {
            errno = 0;
            const dirent64 *pstEnt = ::readdir64(pDir);
            if (pstEnt == nullptr) break;
            const std::string strName = pstEnt->d_name;
            if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".pem") == 0)
                astrName.push_back(strName);
        }
        // A folder that cannot be listed to its end may hold keys: refuse rather than guess.
        if (errno != 0) {
            stRing.bArmed = true;
            stRing.astrError.push_back(std::string(pszKeyDir) + ": " + std::strerror(errno));
        }
        ::closedir(pDir);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // A folder that is there but cannot be read may hold keys: refuse rather than guess.
        stRing.bArmed = true;
        stRing.astrError.push_back(std::string(pszKeyDir) + ": " + std::strerror(errno));
    }
    // A fixed order, so that messages and the ring do not depend on the directory's order.
    std::sort(astrName.begin(), astrName.end());
    for (const std::string &strName : astrName) {
        stRing.bArmed = true;
        const std::string strDevPath = std::string(pszKeyDir) + "/" + strName;
        UniqueFd fd(PLATFORM_Open(strDevPath.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<uint8_t> aucBuf(kMaxKeyFile + 1);
        const ssize_t n = fd ? PLATFORM_ReadFull(fd.Get(), aucBuf.data(), aucBuf.size()) : -1;
        std::string strErr;
        std::vector<UPDATE_SIG_KEY_S> astKey;
        if (n < 0) {
            strErr = std::string("cannot be read: ") + std::strerror(errno);
        } else if (static_cast<size_t>(n) > kMaxKeyFile) {
            strErr = "larger than a key file";
        } else if (UPDATE_ParsePublicKeys(aucBuf.data(), static_cast<size_t>(n), &astKey,
                                          &strErr)) {
            AddKeys(&stRing, &astKey, strDevPath);
            continue;
        }
        stRing.astrError.push_back(strDevPath + ": " + strErr);
    }
    const size_t ulBuiltin = std::strlen(g_szUpdateBuiltinKeys);
    if (ulBuiltin > 0) {
        stRing.bArmed = true;
        std::vector<UPDATE_SIG_KEY_S> astKey;
        std::string strErr;
        if (UPDATE_ParsePublicKeys(reinterpret_cast<const uint8_t *>(g_szUpdateBuiltinKeys),
                                   ulBuiltin, &astKey, &strErr))
            AddKeys(&stRing, &astKey, "built-in");
        else stRing.astrError.push_back("built-in key: " + strErr);
    }
    return stRing;
}

bool UPDATE_SigHasMagic(const uint8_t *puc) { return std::memcmp(puc, kMagic, sizeof kMagic) == 0; }

long UPDATE_SigBlockOffset(const uint8_t *pucHead, size_t ulHeadLen) {
    if (ulHeadLen < kHeadLen) return -1;
    const uint64_t ullCount = UPDATE_Le32(pucHead + UPDATE_HEAD_LEN);
    if (UPDATE_TABLE_OFFSET + ullCount * UPDATE_FILE_INFO_LEN <= UPDATE_SIG_TAIL_OFFSET)
        return UPDATE_SIG_TAIL_OFFSET;
    for (uint64_t ullSlot = std::min<uint64_t>(ullCount, kSlotsInHead); ullSlot-- > 0;) {
        const uint8_t *pucEntry = pucHead + UPDATE_TABLE_OFFSET + ullSlot * UPDATE_FILE_INFO_LEN;
        if (AllZero(pucEntry + kEntryNameLen, UPDATE_FILE_INFO_LEN - kEntryNameLen))
            return static_cast<long>(UPDATE_TABLE_OFFSET + ullSlot * UPDATE_FILE_INFO_LEN);
    }
    return -1;
}

std::string UPDATE_SigRefusalText(const UPDATE_SIG_RESULT_S &stResult) {
    const std::string strKey = UPDATE_SigKeyIdText(stResult.aucKeyId);
    switch (stResult.enSig) {
    case UPDATE_SIG_NOT_CHECKED: return "no key to check it with";
    case UPDATE_SIG_GOOD: return "the signature is good";
    case UPDATE_SIG_MISSING: return "the package is not signed";
    case UPDATE_SIG_MALFORMED:
        return "the signature block is malformed (" + stResult.strDetail + ")";
    case UPDATE_SIG_UNKNOWN_KEY:
        return "it is signed with key " + strKey + ", which this recorder does not have";
    case UPDATE_SIG_BAD: return "the signature of key " + strKey + " does not match the package";
    }
    return "unknown";
}

UPDATE_SigCheck::UPDATE_SigCheck(const UPDATE_SIG_KEYRING_S &stKeys)
    : m_stKeys(stKeys), m_bHash(!stKeys.astKey.empty()) {}

void UPDATE_SigCheck::TakeHead() {
    m_bHeadTaken = true;
    m_lBlock = UPDATE_SigBlockOffset(m_aucHead, m_ulHead);
    if (m_bHash) HashRange(m_stSha, m_aucHead, m_ulHead, 0, m_lBlock);
}

void UPDATE_SigCheck::Feed(const uint8_t *puc, size_t ulLen) {
    if (!m_bHeadTaken) {
        const size_t ulTake = std::min(ulLen, sizeof m_aucHead - m_ulHead);
        std::memcpy(m_aucHead + m_ulHead, puc, ulTake);
        m_ulHead += ulTake;
        puc += ulTake;
        ulLen -= ulTake;
        if (m_ulHead < sizeof m_aucHead) return;
        TakeHead();
    }
    if (m_bHash && ulLen > 0) m_stSha.Update(puc, ulLen);
}

UPDATE_SIG_RESULT_S UPDATE_SigCheck::End() {
    if (!m_bHeadTaken) TakeHead();
    UPDATE_SIG_RESULT_S stResult;
    stResult.lBlockOffset = m_lBlock;
    stResult.bBlock = m_lBlock >= 0 && UPDATE_SigHasMagic(m_aucHead + m_lBlock);
    if (stResult.bBlock)
        std::memcpy(stResult.aucKeyId, m_aucHead + m_lBlock + UPDATE_SIG_KEY_ID_OFFSET,
                    UPDATE_SIG_KEY_ID_LEN);
    if (!m_stKeys.bArmed) return stResult;
    if (!stResult.bBlock) {
        stResult.enSig = UPDATE_SIG_MISSING;
        return stResult;
    }
    uint8_t aucHash[UPDATE_SHA256_LEN] = {};
    if (m_bHash) m_stSha.Finish(aucHash);
    CheckBlock(m_stKeys, m_aucHead, m_lBlock, aucHash, &stResult);
    return stResult;
}

bool UPDATE_BuildSigBlock(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], const uint8_t *pucSig,
                          size_t ulSigLen, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]) {
    if (ulSigLen < UPDATE_SIG_MIN_LEN || ulSigLen > UPDATE_SIG_MAX_LEN) return false;
    std::memset(aucBlock, 0, UPDATE_SIG_BLOCK_LEN);
    std::memcpy(aucBlock, kMagic, sizeof kMagic);
    aucBlock[8] = kFormatVersion;
    aucBlock[9] = kAlgEcdsaP256Sha256;
    aucBlock[10] = static_cast<uint8_t>(ulSigLen);
    std::memcpy(aucBlock + UPDATE_SIG_KEY_ID_OFFSET, aucKeyId, UPDATE_SIG_KEY_ID_LEN);
    std::memcpy(aucBlock + UPDATE_SIG_DATA_OFFSET, pucSig, ulSigLen);
    return true;
}

int UPDATE_HashSignedBytes(int iFd, long lBlockOffset, uint8_t aucHash[UPDATE_SHA256_LEN]) {
    UPDATE_Sha256 stSha;
    const int iRet =
        UPDATE_ReadPackagePieces(iFd, [&](uint64_t ullPos, const uint8_t *puc, size_t ulLen) {
            HashRange(stSha, puc, ulLen, ullPos, lBlockOffset);
            return true;
        });
    if (iRet != 0) return -1;
    stSha.Finish(aucHash);
    return 0;
}
