/*
 * Locates, checks and builds the block in a package's head that carries an ECDSA P-256 signature
 * or a bare SHA-256 digest, and loads the public keys for the check. UPDATE_LoadKeyring collects
 * keys from a folder and the built-in text into a ring. UPDATE_SigCheck takes the package through
 * Feed, holds the head back until the block's place is known, hashes everything but the block, and
 * judges the result in End. Feed must get the bytes in file order from offset 0, with End called
 * once after the last of them. The block builders and UPDATE_HashSignedBytes follow the same
 * layout and leave out the same bytes.
 */
#include "package/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
#include "package/pieces.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

// The public keys compiled in by the build setting UPDATE_BUILTIN_KEY (PEM text; empty when the
// build has none). Defined in a source the build generates.
extern const char g_szUpdateBuiltinKeys[];

namespace {

// Six characters without a terminating NUL, so sizeof gives exactly the bytes to compare and copy.
// The two block bytes behind them must be zero.
constexpr char kMagic[6] = {'U', 'P', 'D', 'S', 'I', 'G'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kHeadLen = UPDATE_CRC_START;
// A table entry starts with its name; behind it come the sub-image's length at 128 and its offset
// at 132, both 32-bit little-endian.
constexpr size_t kEntryNameLen = 128;
// Entries that lie wholly below 4096: slots 0 to 13.
constexpr unsigned kSlotsInHead = (kHeadLen - UPDATE_TABLE_OFFSET) / UPDATE_FILE_INFO_LEN;
// A key file larger than this is not a key file.
constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr const char kPemEnd[] = "-----END PUBLIC KEY-----";

// An empty range counts as zero, so data that leaves no room behind it in the block passes the
// check of the remainder.
bool AllZero(const uint8_t *puc, size_t ulLen) {
    return std::all_of(puc, puc + ulLen, [](uint8_t uc) { return uc == 0; });
}

// Feeds the bytes [ullPos, ullPos + ulLen) of the file into the hash, leaving out the block.
void HashRange(UPDATE_Sha256 &stSha, const uint8_t *puc, size_t ulLen, unsigned long long ullPos,
               long lBlock) {
    // Positions are file offsets, so a block split between two pieces is still cut out whole. With
    // the block at 1000 to 1128 and a piece from 900 to 1200, the first 100 bytes are hashed, 128
    // are skipped, and the last 72 are hashed from puc + 228.
    const unsigned long long ullEnd = ullPos + ulLen;
    // A negative offset means the package has no place for a block, so nothing is left out.
    if (lBlock < 0) {
        stSha.Update(puc, ulLen);
        return;
    }
    const unsigned long long ullBlockBeg = static_cast<unsigned long long>(lBlock);
    const unsigned long long ullBlockEnd = ullBlockBeg + UPDATE_SIG_BLOCK_LEN;
    // The ends are exclusive: a piece that stops at the block's first byte or starts right behind
    // its last one does not touch it.
    if (ullEnd <= ullBlockBeg || ullPos >= ullBlockEnd) {
        stSha.Update(puc, ulLen);
        return;
    }
    // Both conditions can hold for one piece; a piece wholly inside the block meets neither and
    // adds nothing to the hash.
    if (ullPos < ullBlockBeg) stSha.Update(puc, static_cast<size_t>(ullBlockBeg - ullPos));
    if (ullEnd > ullBlockEnd)
        stSha.Update(puc + (ullBlockEnd - ullPos), static_cast<size_t>(ullEnd - ullBlockEnd));
}

// The pointer goes into the ring itself, so it holds only as long as the ring lives and no key is
// added to it.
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
    // mbedTLS also parses RSA keys and other curves; the block format has no algorithm for them,
    // so they are refused here and not at the first package.
    if (!pk.IsP256()) {
        *pstrErr = "not an ECDSA P-256 key";
        return false;
    }
    // The id is taken from the key encoded anew, not from the input bytes, so the same key gets
    // the same id from a PEM file and from a DER file.
    pstKey->aucDer = pk.PublicDer();
    if (pstKey->aucDer.empty()) {
        *pstrErr = "cannot encode the key";
        return false;
    }
    UPDATE_SigKeyId(pstKey->aucDer.data(), pstKey->aucDer.size(), pstKey->aucKeyId);
    return true;
}

// The first source of a key wins: a later copy with the same id is dropped, also within one batch,
// because the ring grows while the loop runs. The keys taken are moved out of pastKey, which
// should not be used afterwards.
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
    // The count comes from the package and may be any 32-bit number; the loop caps it at the slots
    // that fit in the head, or it would read past the buffer.
    const uint32_t ulCount = UPDATE_Le32(pucHead + UPDATE_HEAD_LEN);
    const uint64_t ullBeg = static_cast<uint64_t>(lBlock);
    const uint64_t ullEnd = ullBeg + UPDATE_SIG_BLOCK_LEN;
    for (uint32_t i = 0; i < std::min<uint32_t>(ulCount, kSlotsInHead); ++i) {
        const uint8_t *pucEntry = pucHead + UPDATE_TABLE_OFFSET + i * UPDATE_FILE_INFO_LEN;
        // Widened to 64 bits because the sum of two 32-bit values can wrap: offset 0xFFFFFFF0 plus
        // length 0x20 would become 0x10 and miss an overlap.
        const uint64_t ullLen = UPDATE_Le32(pucEntry + kEntryNameLen);
        const uint64_t ullOff = UPDATE_Le32(pucEntry + kEntryNameLen + 4);
        // For a block at 3000 to 3128, a sub-image starting at 3128 is accepted and one starting
        // at 3127 is reported. Entries of length zero hold no bytes and are skipped, which
        // includes the slot a block may itself occupy.
        if (ullLen != 0 && ullOff < ullEnd && ullOff + ullLen > ullBeg) return static_cast<long>(i);
    }
    return -1;
}

// What breaks the layout of the block at lBlock (its magic present), or an empty text: the
// format version, the algorithm, the length for it, the bytes that must be zero, a sub-image
// over the block.
std::string BlockLayoutError(const uint8_t *pucHead, long lBlock) {
    // Fixed bytes of the block: magic at 0 to 5, zeros at 6 and 7, version at 8, algorithm at 9,
    // data length at 10, zeros at 11 to 15. The key id and the data follow at their own offsets.
    const uint8_t *pucBlock = pucHead + lBlock;
    const size_t ulSigLen = pucBlock[10];
    const uint8_t ucAlg = pucBlock[9];
    if (pucBlock[8] != kFormatVersion) return "format version " + std::to_string(pucBlock[8]);
    if (ucAlg != UPDATE_SIG_ALG_ECDSA_P256 && ucAlg != UPDATE_SIG_ALG_SHA256_DIGEST)
        return "algorithm " + std::to_string(ucAlg);
    if (ucAlg == UPDATE_SIG_ALG_SHA256_DIGEST && ulSigLen != UPDATE_SHA256_LEN)
        return "digest length " + std::to_string(ulSigLen);
    // This must come before the zero check below, which subtracts the length from the block size:
    // a length byte of 255 would wrap the size_t and send AllZero far past the block.
    if (ulSigLen < UPDATE_SIG_MIN_LEN || ulSigLen > UPDATE_SIG_MAX_LEN)
        return "signature length " + std::to_string(ulSigLen);
    // The hash leaves the block out, so a change to its spare bytes would go unnoticed without
    // this check. A digest block names no key, so its key id must be zero as well.
    if (!AllZero(pucBlock + 6, 2) || !AllZero(pucBlock + 11, 5) ||
        !AllZero(pucBlock + UPDATE_SIG_DATA_OFFSET + ulSigLen,
                 UPDATE_SIG_BLOCK_LEN - UPDATE_SIG_DATA_OFFSET - ulSigLen) ||
        (ucAlg == UPDATE_SIG_ALG_SHA256_DIGEST &&
         !AllZero(pucBlock + UPDATE_SIG_KEY_ID_OFFSET, UPDATE_SIG_KEY_ID_LEN)))
        return "bytes that must be zero are not";
    // A sub-image reaching into the block would have bytes that the hash does not cover, so such a
    // package is refused even if its signature matches.
    const long lSlot = OverlappingSlot(pucHead, lBlock);
    if (lSlot >= 0) return "the sub-image of slot " + std::to_string(lSlot) + " overlaps it";
    return {};
}

// Judges a signature block against the hash of the signed bytes.
void CheckBlock(const UPDATE_SIG_KEYRING_S &stKeys, const uint8_t *pucHead, long lBlock,
                const uint8_t *pucHash, UPDATE_SIG_RESULT_S *pstResult) {
    // The steps run from cheap to costly, and each relies on the one before: the layout check
    // bounds ulSigLen, the key id selects the key, the encoding is checked, and only then is the
    // signature verified.
    const uint8_t *pucBlock = pucHead + lBlock;
    const size_t ulSigLen = pucBlock[10];
    auto fnMalformed = [&](const std::string &strWhy) {
        pstResult->enSig = UPDATE_SIG_MALFORMED;
        pstResult->strDetail = strWhy;
    };
    const std::string strLayout = BlockLayoutError(pucHead, lBlock);
    if (!strLayout.empty()) return fnMalformed(strLayout);
    // The key id only selects a key. It lies outside the hashed bytes, so the verdict rests on the
    // verification below and not on the id.
    const UPDATE_SIG_KEY_S *pstKey = FindKey(stKeys, pucBlock + UPDATE_SIG_KEY_ID_OFFSET);
    if (!pstKey) {
        pstResult->enSig = UPDATE_SIG_UNKNOWN_KEY;
        return;
    }
    // mbedTLS takes some encodings that are not DER (a long-form length, a padded integer);
    // the documented peer, `openssl dgst -verify`, does not. Both judge the same byte strings.
    std::string strWhy;
    if (!UPDATE_SigIsStrictDer(pucBlock + UPDATE_SIG_DATA_OFFSET, ulSigLen, &strWhy))
        return fnMalformed("the signature is not strict DER: " + strWhy);
    UPDATE_PkContext pk;
    if (mbedtls_pk_parse_public_key(pk.Get(), pstKey->aucDer.data(), pstKey->aucDer.size()) != 0) {
        pstResult->enSig = UPDATE_SIG_UNKNOWN_KEY;
        return;
    }
    // mbedTLS gets the finished hash and does not hash again, so pucHash must be the SHA-256 of
    // the package without this block.
    const int iRet = mbedtls_pk_verify(pk.Get(), MBEDTLS_MD_SHA256, pucHash, UPDATE_SHA256_LEN,
                                       pucBlock + UPDATE_SIG_DATA_OFFSET, ulSigLen);
    if (iRet == 0) {
        pstResult->enSig = UPDATE_SIG_GOOD;
        pstResult->strKeySource = pstKey->strSource;
    } else if (iRet == MBEDTLS_ERR_ECP_VERIFY_FAILED) {
        // This error means a readable signature that does not fit the hash or the key; other
        // errors are reported as malformed, so only a return of 0 ever gives UPDATE_SIG_GOOD.
        pstResult->enSig = UPDATE_SIG_BAD;
    } else {
        fnMalformed("the signature is not a DER ECDSA signature");
    }
}

// Judges a digest block against the hash of the signed bytes.
void CheckDigest(const uint8_t *pucHead, long lBlock, const uint8_t *pucHash,
                 UPDATE_SIG_RESULT_S *pstResult) {
    // The layout check has already fixed the data length at 32, so the comparison stays inside the
    // block. No key is involved: a match shows that the bytes are intact, not who made them.
    const std::string strLayout = BlockLayoutError(pucHead, lBlock);
    if (!strLayout.empty()) {
        pstResult->enDigest = UPDATE_DIGEST_MALFORMED;
        pstResult->strDetail = strLayout;
        return;
    }
    pstResult->enDigest =
        std::memcmp(pucHead + lBlock + UPDATE_SIG_DATA_OFFSET, pucHash, UPDATE_SHA256_LEN) == 0
            ? UPDATE_DIGEST_GOOD
            : UPDATE_DIGEST_BAD;
}

// One DER length in short form (below 128: every length of a P-256 signature); -1 otherwise.
long ShortLength(const uint8_t *puc, size_t ulLen, size_t *pulPos, std::string *pstrWhy) {
    if (*pulPos >= ulLen) {
        *pstrWhy = "it ends inside a length";
        return -1;
    }
    // The position moves past the length byte, so the caller continues at the contents.
    const uint8_t uc = puc[(*pulPos)++];
    // The byte 0x46 is a length of 70. The pair 0x81 0x46 says the same in long form, which DER
    // forbids for lengths below 128.
    if (uc & 0x80) {
        *pstrWhy = "a length in long form";
        return -1;
    }
    return uc;
}

// One positive INTEGER in its minimal form at *pulPos.
bool StrictInteger(const uint8_t *puc, size_t ulLen, size_t *pulPos, std::string *pstrWhy) {
    if (*pulPos >= ulLen || puc[*pulPos] != 0x02) {
        *pstrWhy = "an INTEGER is missing";
        return false;
    }
    ++*pulPos;
    const long lLen = ShortLength(puc, ulLen, pulPos, pstrWhy);
    if (lLen < 0) return false;
    // The length is at most 127 here, so the addition cannot overflow, and the check keeps the
    // reads of pucInt[0] and pucInt[1] below inside the signature.
    if (lLen == 0 || *pulPos + static_cast<size_t>(lLen) > ulLen) {
        *pstrWhy = lLen == 0 ? "an empty INTEGER" : "an INTEGER runs past the end";
        return false;
    }
    const uint8_t *pucInt = puc + *pulPos;
    // DER integers are signed: a positive value whose top bit is set needs a zero byte in front,
    // or it reads as negative.
    if (pucInt[0] & 0x80) {
        *pstrWhy = "a negative INTEGER";
        return false;
    }
    // A leading zero is allowed only where it keeps the sign: 00 80 passes, 00 7F is refused, and
    // the single byte 00 passes. Whether r and s lie in the curve's range is left to mbedTLS.
    if (lLen > 1 && pucInt[0] == 0 && !(pucInt[1] & 0x80)) {
        *pstrWhy = "an INTEGER with a redundant leading zero";
        return false;
    }
    *pulPos += static_cast<size_t>(lLen);
    return true;
}

// The first symbolic link on a device path (the path itself or a folder above it) that names
// nothing, or an empty text.
std::string DanglingLinkOnPath(const char *pszDevPath) {
    std::string strPath = pszDevPath;
    // Prefixes are tried from the top down: /a/b/c gives /a, then /a/b, then /a/b/c. Starting at 1
    // keeps the leading slash from giving an empty prefix.
    for (size_t ulPos = 1; ulPos <= strPath.size(); ++ulPos) {
        if (ulPos != strPath.size() && strPath[ulPos] != '/') continue;
        std::string strPrefix = strPath.substr(0, ulPos);
        struct stat stLink {};
        struct stat stTarget {};
        // The name itself does not exist, so the path is plainly missing and no link is to blame.
        if (PLATFORM_Lstat(strPrefix.c_str(), &stLink) != 0) return {};
        // lstat looks at the link and stat follows it, so a link that lstat finds and stat cannot
        // resolve leads nowhere.
        if (S_ISLNK(stLink.st_mode) && PLATFORM_Stat(strPrefix.c_str(), &stTarget) != 0)
            return strPrefix;
    }
    return {};
}

const char *FileKindText(mode_t uiMode) {
    if (S_ISFIFO(uiMode)) return "a FIFO";
    if (S_ISCHR(uiMode) || S_ISBLK(uiMode)) return "a device";
    if (S_ISSOCK(uiMode)) return "a socket";
    if (S_ISDIR(uiMode)) return "a folder";
    return "another kind of file";
}

}  // namespace

int UPDATE_ReadConfigFile(const char *pszDevPath, std::vector<uint8_t> *paucData,
                          std::string *pstrErr) {
    struct stat stStat {};
    if (PLATFORM_Stat(pszDevPath, &stStat) != 0) {
        // Saved at once, because the lstat below may overwrite errno before the message is made.
        const int iErr = errno;
        struct stat stLink {};
        *pstrErr = iErr == ENOENT && PLATFORM_Lstat(pszDevPath, &stLink) == 0
                       ? "a link to nothing"
                       : std::string("cannot be read: ") + std::strerror(iErr);
        return -1;
    }
    // Checked before opening, since merely opening a device can have effects of its own.
    if (!S_ISREG(stStat.st_mode)) {
        *pstrErr = std::string(FileKindText(stStat.st_mode)) + ", not a regular file";
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place
    // since the stat, and O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(PLATFORM_Open(pszDevPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *pstrErr = std::string("cannot be read: ") + std::strerror(errno);
        return -1;
    }
    // The path may name another file by now, so the kind is checked again on the descriptor that
    // is actually read.
    if (::fstat(fd.Get(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
        *pstrErr = "not a regular file";
        return -1;
    }
    // One byte more than the limit is asked for, so the caller can tell a file that is too large:
    // 65536 bytes are still accepted, while 65537 in the buffer mean the file exceeds the limit.
    paucData->resize(kMaxKeyFile + 1);
    const ssize_t n = PLATFORM_ReadFull(fd.Get(), paucData->data(), paucData->size());
    if (n < 0) {
        *pstrErr = std::string("cannot be read: ") + std::strerror(errno);
        return -1;
    }
    paucData->resize(static_cast<size_t>(n));
    return 0;
}

bool UPDATE_SigIsStrictDer(const uint8_t *pucSig, size_t ulLen, std::string *pstrWhy) {
    std::string strWhy;
    size_t ulPos = 0;
    // A null text means that a helper has already put the reason into strWhy. Callers that do not
    // need the reason may pass a null pstrWhy.
    auto fnFail = [&](const char *pszWhy) {
        if (pstrWhy) *pstrWhy = pszWhy ? pszWhy : strWhy;
        return false;
    };
    if (ulLen < 2 || pucSig[0] != 0x30) return fnFail("no SEQUENCE");
    ulPos = 1;
    const long lSeq = ShortLength(pucSig, ulLen, &ulPos, &strWhy);
    if (lSeq < 0) return fnFail(nullptr);
    // The SEQUENCE must fill the signature exactly: for 70 bytes in all the length byte must be
    // 68, which leaves no room for bytes appended behind it.
    if (ulPos + static_cast<size_t>(lSeq) != ulLen)
        return fnFail("the SEQUENCE length is not the signature's");
    // r, then s.
    for (int i = 0; i < 2; ++i)
        if (!StrictInteger(pucSig, ulLen, &ulPos, &strWhy)) return fnFail(nullptr);
    // The outer length can be right while extra bytes hide inside the SEQUENCE after s, so the end
    // is checked once more.
    if (ulPos != ulLen) return fnFail("bytes after the two INTEGERs");
    return true;
}

// The id is the start of the SHA-256 of the key's DER form, cut to UPDATE_SIG_KEY_ID_LEN bytes.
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
    // Without a PEM begin line the whole input is taken as one DER key. With one, text outside the
    // blocks is ignored, and several keys may follow each other.
    if (ulPos == std::string::npos) {
        UPDATE_SIG_KEY_S stKey;
        if (!ParseOneKey(pucData, ulLen, &stKey, &strErr)) {
            if (pstrErr) *pstrErr = strErr;
            return false;
        }
        pastKey->push_back(std::move(stKey));
        return true;
    }
    // Keys are collected here first, so a bad block anywhere leaves pastKey as it was: the caller
    // gets all keys of a text or none.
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

// An armed ring demands a signature, and a broken one refuses every package. A key file that is
// read but does not parse only adds an error text: the other keys stay usable, and if there are
// none, the armed ring still accepts no package.
UPDATE_SIG_KEYRING_S UPDATE_LoadKeyring(const char *pszKeyDir) {
    UPDATE_SIG_KEYRING_S stRing;
    std::vector<std::string> astrName;
    // Anything but a missing folder may hide keys: the ring is armed and refuses every package.
    auto fnBroken = [&stRing](const std::string &strWhat) {
        stRing.bArmed = true;
        stRing.astrError.push_back(strWhat);
        if (stRing.strBroken.empty()) stRing.strBroken = strWhat;
    };
    // The folder is opened through the seam (O_NONBLOCK: a FIFO in its place does not stall the
    // run; O_DIRECTORY: a file in its place is ENOTDIR).
    UniqueFd dirFd(PLATFORM_Open(pszKeyDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dirFd) {
        const int iErr = errno;
        // A missing folder is the one quiet case and leaves the ring unarmed, unless a link on the
        // path points to nothing: then a key folder was set up but cannot be reached.
        if (iErr != ENOENT) {
            fnBroken(std::string(pszKeyDir) + ": " + std::strerror(iErr));
        } else if (const std::string strLink = DanglingLinkOnPath(pszKeyDir); !strLink.empty()) {
            fnBroken(strLink + ": a link to nothing");
        }
    } else if (DIR *pDir = ::fdopendir(dirFd.Get())) {
        // After fdopendir succeeds the stream owns the descriptor and closedir closes it; without
        // the release it would be closed twice.
        dirFd.Release();
        // readdir64: with 32-bit offsets a 32-bit build may not see entries of a file system
        // that hands out 64-bit ones (EOVERFLOW).
        for (;;) {
            // readdir64 returns null both at the end and on an error, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            const dirent64 *pstEnt = ::readdir64(pDir);
            if (pstEnt == nullptr) break;
            const std::string strName = pstEnt->d_name;
            // The name needs something before the ending: a.pem counts, a file called just .pem
            // does not.
            if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".pem") == 0)
                astrName.push_back(strName);
        }
        // A folder that cannot be listed to its end may hold keys: refuse rather than guess.
        if (errno != 0) fnBroken(std::string(pszKeyDir) + ": " + std::strerror(errno));
        ::closedir(pDir);
    } else {
        fnBroken(std::string(pszKeyDir) + ": " + std::strerror(errno));
    }
    // A fixed order, so that messages and the ring do not depend on the directory's order.
    std::sort(astrName.begin(), astrName.end());
    for (const std::string &strName : astrName) {
        // The mere presence of a .pem name arms the ring, before the file is read, so a damaged
        // key file cannot switch the check off.
        stRing.bArmed = true;
        const std::string strDevPath = std::string(pszKeyDir) + "/" + strName;
        std::string strErr;
        std::vector<uint8_t> aucBuf;
        if (UPDATE_ReadConfigFile(strDevPath.c_str(), &aucBuf, &strErr) != 0) {
            fnBroken(strDevPath + ": " + strErr);
            continue;
        }
        std::vector<UPDATE_SIG_KEY_S> astKey;
        if (aucBuf.size() > kMaxKeyFile) {
            strErr = "larger than a key file";
        } else if (UPDATE_ParsePublicKeys(aucBuf.data(), aucBuf.size(), &astKey, &strErr)) {
            AddKeys(&stRing, &astKey, strDevPath);
            continue;
        }
        stRing.astrError.push_back(strDevPath + ": " + strErr);
    }
    // Built-in keys come after the folder's, so a key present in both keeps the file's path as its
    // source.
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

// The choice depends only on the count and on the entry fields behind the names. A 128-byte block
// placed at a slot covers just the 128-byte name, so the same place is found before and after the
// block is written.
long UPDATE_SigBlockOffset(const uint8_t *pucHead, size_t ulHeadLen) {
    if (ulHeadLen < kHeadLen) return -1;
    // Held in 64 bits so that a huge count times the entry length cannot wrap and make the table
    // look short enough for the tail position.
    const uint64_t ullCount = UPDATE_Le32(pucHead + UPDATE_HEAD_LEN);
    if (UPDATE_TABLE_OFFSET + ullCount * UPDATE_FILE_INFO_LEN <= UPDATE_SIG_TAIL_OFFSET)
        return UPDATE_SIG_TAIL_OFFSET;
    // Runs from the last slot in the head down to slot 0; a count of 14 tries 13 first, and a
    // count of 0 tries none.
    for (uint64_t ullSlot = std::min<uint64_t>(ullCount, kSlotsInHead); ullSlot-- > 0;) {
        const uint8_t *pucEntry = pucHead + UPDATE_TABLE_OFFSET + ullSlot * UPDATE_FILE_INFO_LEN;
        if (AllZero(pucEntry + kEntryNameLen, UPDATE_FILE_INFO_LEN - kEntryNameLen))
            return static_cast<long>(UPDATE_TABLE_OFFSET + ullSlot * UPDATE_FILE_INFO_LEN);
    }
    return -1;
}

// The meaning of strDetail depends on enSig, so it is used only in the cases that set it. With no
// default label, a compiler can warn when an enumerator is added without a text here.
std::string UPDATE_SigRefusalText(const UPDATE_SIG_RESULT_S &stResult) {
    const std::string strKey = UPDATE_SigKeyIdText(stResult.aucKeyId);
    switch (stResult.enSig) {
    case UPDATE_SIG_NOT_CHECKED: return "no key to check it with";
    case UPDATE_SIG_GOOD: return "the signature is good";
    case UPDATE_SIG_MISSING:
        return stResult.strDetail.empty()
                   ? "the package is not signed"
                   : "the package is not signed (" + stResult.strDetail + ")";
    case UPDATE_SIG_MALFORMED:
        return "the signature block is malformed (" + stResult.strDetail + ")";
    case UPDATE_SIG_UNKNOWN_KEY:
        return "it is signed with key " + strKey + ", which this recorder does not have";
    case UPDATE_SIG_BAD: return "the signature of key " + strKey + " does not match the package";
    case UPDATE_SIG_KEYS_BROKEN:
        return "the recorder's package keys cannot be read (" + stResult.strDetail + ")";
    }
    return "unknown";
}

std::string UPDATE_DigestRefusalText(const UPDATE_SIG_RESULT_S &stResult) {
    if (stResult.enDigest == UPDATE_DIGEST_MALFORMED)
        return "the digest block is malformed (" + stResult.strDetail + ")";
    if (stResult.enDigest == UPDATE_DIGEST_BAD)
        return "the SHA-256 digest does not match the package";
    return "the digest is good";
}

// Hashing starts switched off when the ring has no usable keys, as no signature could be judged
// then; TakeHead switches it on again for a digest block.
UPDATE_SigCheck::UPDATE_SigCheck(const UPDATE_SIG_KEYRING_S &stKeys)
    : m_stKeys(stKeys), m_bHash(!stKeys.astKey.empty() && stKeys.strBroken.empty()) {}

// Runs once, before any byte behind the head is hashed. A package shorter than the head gets here
// from End; it has no block position, and all its bytes count.
void UPDATE_SigCheck::TakeHead() {
    m_bHeadTaken = true;
    m_lBlock = UPDATE_SigBlockOffset(m_aucHead, m_ulHead);
    // A digest block is checked on every recorder: the hash runs without keys too.
    m_bDigest = m_lBlock >= 0 && UPDATE_SigHasMagic(m_aucHead + m_lBlock) &&
                m_aucHead[m_lBlock + 9] == UPDATE_SIG_ALG_SHA256_DIGEST;
    if (m_bDigest) m_bHash = true;
    // The block lies wholly inside the head, so this is the only place where bytes are left out;
    // Feed passes the rest to the hash unchanged.
    if (m_bHash) HashRange(m_stSha, m_aucHead, m_ulHead, 0, m_lBlock);
}

void UPDATE_SigCheck::Feed(const uint8_t *puc, size_t ulLen) {
    if (!m_bHeadTaken) {
        // A piece may straddle the end of the head. With a 4096-byte head and two pieces of 3000,
        // the second gives 1096 bytes to the head and 1904 straight to the hash.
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
    // Copied before any verdict, so that a refusal can name the key even when the ring does not
    // have it.
    if (stResult.bBlock)
        std::memcpy(stResult.aucKeyId, m_aucHead + m_lBlock + UPDATE_SIG_KEY_ID_OFFSET,
                    UPDATE_SIG_KEY_ID_LEN);
    uint8_t aucHash[UPDATE_SHA256_LEN] = {};
    // When no hash ran the zeros are never compared: a broken ring returns early, and an empty one
    // ends in CheckBlock as an unknown key.
    if (m_bHash) m_stSha.Finish(aucHash);
    // Judged before the ring is looked at, so a damaged package is noticed on a recorder without
    // keys too.
    if (m_bDigest) CheckDigest(m_aucHead, m_lBlock, aucHash, &stResult);
    if (!m_stKeys.bArmed) return stResult;
    if (!m_stKeys.strBroken.empty()) {
        stResult.enSig = UPDATE_SIG_KEYS_BROKEN;
        stResult.strDetail = m_stKeys.strBroken;
        return stResult;
    }
    // Anyone can compute a digest, so on an armed ring a digest block counts as unsigned, even
    // when it matches.
    if (!stResult.bBlock || m_bDigest) {
        stResult.enSig = UPDATE_SIG_MISSING;
        if (m_bDigest) stResult.strDetail = "it carries a SHA-256 digest, no signature";
        return stResult;
    }
    CheckBlock(m_stKeys, m_aucHead, m_lBlock, aucHash, &stResult);
    return stResult;
}

namespace {

// A block of the format: magic, version, algorithm, data length, the data; zeros elsewhere.
void FillBlock(uint8_t ucAlg, const uint8_t *pucData, size_t ulLen,
               uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]) {
    // Clearing first provides the zeros that BlockLayoutError demands. The caller must make sure
    // that ulLen fits the data area and the single length byte.
    std::memset(aucBlock, 0, UPDATE_SIG_BLOCK_LEN);
    std::memcpy(aucBlock, kMagic, sizeof kMagic);
    aucBlock[8] = kFormatVersion;
    aucBlock[9] = ucAlg;
    aucBlock[10] = static_cast<uint8_t>(ulLen);
    std::memcpy(aucBlock + UPDATE_SIG_DATA_OFFSET, pucData, ulLen);
}

}  // namespace

bool UPDATE_BuildSigBlock(const uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], const uint8_t *pucSig,
                          size_t ulSigLen, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]) {
    // Only the length is checked, not the DER form; on false the block is left untouched.
    if (ulSigLen < UPDATE_SIG_MIN_LEN || ulSigLen > UPDATE_SIG_MAX_LEN) return false;
    FillBlock(UPDATE_SIG_ALG_ECDSA_P256, pucSig, ulSigLen, aucBlock);
    // Must follow FillBlock, which clears the whole block and would wipe the id.
    std::memcpy(aucBlock + UPDATE_SIG_KEY_ID_OFFSET, aucKeyId, UPDATE_SIG_KEY_ID_LEN);
    return true;
}

void UPDATE_BuildDigestBlock(const uint8_t aucHash[UPDATE_SHA256_LEN],
                             uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]) {
    // The key id stays zero, as the layout check requires of a digest block.
    FillBlock(UPDATE_SIG_ALG_SHA256_DIGEST, aucHash, UPDATE_SHA256_LEN, aucBlock);
}

// A negative lBlockOffset hashes the whole file. On a failed read the result is -1 and aucHash is
// not written.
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
