#include "package/verdict.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "package/crc.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/ver_cmp.h"
#include "platform/device.h"
#include "platform/fault.h"

namespace {

// One check of the package's content: started before the read, given every piece of the
// package in file order, and asked for its verdict after the last one (0, or the refusal code;
// the check logs what it found).
struct PackageCheck {
    const char *pszName;
    void (*pfnBegin)(UPDATE_PACKAGE_READ_S *pstRead);
    void (*pfnFeed)(UPDATE_PACKAGE_READ_S *pstRead, uint64_t ullOffset,
                    const unsigned char *pucData, size_t ulLen);
    int (*pfnEnd)(UPDATE_PACKAGE_READ_S *pstRead);
};

void CrcBegin(UPDATE_PACKAGE_READ_S *pstRead) { pstRead->ulCrc = 0xFFFFFFFFu; }

// The package checksum carried on over the piece at ullOffset: the checksummed area starts at
// offset 4096; the head and the table before it are not covered.
uint32_t BodyCrc(uint32_t ulCrc, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen) {
    if (ullOffset + ulLen <= UPDATE_CRC_START) return ulCrc;
    size_t ulSkip = ullOffset < UPDATE_CRC_START ? static_cast<size_t>(UPDATE_CRC_START - ullOffset)
                                                 : 0;
    return UPDATE_CountCrc(pucData + ulSkip, ulLen - ulSkip, ulCrc);
}

void CrcFeed(UPDATE_PACKAGE_READ_S *pstRead, uint64_t ullOffset, const unsigned char *pucData,
             size_t ulLen) {
    pstRead->ulCrc = BodyCrc(pstRead->ulCrc, ullOffset, pucData, ulLen);
}

int CrcEnd(UPDATE_PACKAGE_READ_S *pstRead) {
    UPDATE_LogFileOnly("Read head crc: %u, count file crc: %u.\n", pstRead->ulExpectedCrc,
                       pstRead->ulCrc);
    pstRead->bCrcFailed = pstRead->ulCrc != pstRead->ulExpectedCrc;
    return pstRead->bCrcFailed ? -4 : 0;
}

}  // namespace

struct UPDATE_SIG_READ_S {
    explicit UPDATE_SIG_READ_S(UPDATE_SIG_KEYRING_S &&stRing)
        : stKeys(std::move(stRing)), stCheck(stKeys) {}
    UPDATE_SIG_KEYRING_S stKeys;
    UPDATE_SigCheck stCheck;  // holds a reference to stKeys
    std::string strKeys;      // which keys: their ids and sources
    bool bEarlier = false;    // the verdict of an earlier read of this run stands (nothing hashed)
};

namespace {

// The last good signature of this run: the file it was found in, the keys, the checksum then.
struct EarlierGood {
    bool bValid = false;
    UPDATE_FILE_ID_S stFile{};
    std::string strKeys;
    uint64_t ullSize = 0;
    uint32_t ulCrc = 0;
    UPDATE_SIG_RESULT_S stSig;
};
std::mutex g_stEarlierLock;
EarlierGood g_stEarlier;

// Keeps a good signature for the next verdict on the same file (bGood), or forgets the one kept;
// the caller holds g_stEarlierLock.
void KeepEarlier(bool bGood, const UPDATE_FILE_ID_S &stFile, const std::string &strKeys,
                 uint64_t ullSize, uint32_t ulCrc, const UPDATE_SIG_RESULT_S &stSig) {
    g_stEarlier.bValid = bGood && stFile.ullIno != 0;
    if (!g_stEarlier.bValid) return;
    g_stEarlier.stFile = stFile;
    g_stEarlier.strKeys = strKeys;
    g_stEarlier.ullSize = ullSize;
    g_stEarlier.ulCrc = ulCrc;
    g_stEarlier.stSig = stSig;
}

std::string KeysText(const UPDATE_SIG_KEYRING_S &stKeys) {
    std::string str = stKeys.bArmed ? "armed" : "none";
    for (const auto &stKey : stKeys.astKey) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a chain of temporaries.
        str.append(" ").append(UPDATE_SigKeyIdText(stKey.aucKeyId)).append("=");
        str.append(stKey.strSource);
    }
    return str;
}

// The signature row: the key ring of the recorder (key folder and built-in keys) is read at the
// start; what it says is logged once per run, not once per pass.
void SigBegin(UPDATE_PACKAGE_READ_S *pstRead) {
    pstRead->pstSigRead = std::make_shared<UPDATE_SIG_READ_S>(UPDATE_LoadKeyring());
    const UPDATE_SIG_KEYRING_S &stKeys = pstRead->pstSigRead->stKeys;
    pstRead->pstSigRead->strKeys = KeysText(stKeys);
    {
        std::lock_guard<std::mutex> stLock(g_stEarlierLock);
        // A kept verdict is a good signature (keys) or a good digest (no key); the keys' text
        // tells which.
        pstRead->pstSigRead->bEarlier = g_stEarlier.bValid &&
                                        g_stEarlier.stFile == pstRead->stFile &&
                                        g_stEarlier.strKeys == pstRead->pstSigRead->strKeys;
    }
    static std::atomic<bool> s_bKeysLogged{false};
    if (!s_bKeysLogged.exchange(true)) {
        for (const std::string &strErr : stKeys.astrError)
            UPDATE_Log("package key %s: not used\n", strErr.c_str());
        if (!stKeys.bArmed)
            UPDATE_Log("no package key in %s: packages are not authenticated.\n",
                       UPDATE_SIG_KEY_DIR);
    }
}

void SigFeed(UPDATE_PACKAGE_READ_S *pstRead, uint64_t, const unsigned char *pucData, size_t ulLen) {
    if (!pstRead->pstSigRead->bEarlier) pstRead->pstSigRead->stCheck.Feed(pucData, ulLen);
}

int SigEnd(UPDATE_PACKAGE_READ_S *pstRead) {
    const std::shared_ptr<UPDATE_SIG_READ_S> pstSigRead = std::move(pstRead->pstSigRead);
    const bool bArmed = pstSigRead->stKeys.bArmed;
    std::lock_guard<std::mutex> stLock(g_stEarlierLock);
    if (pstSigRead->bEarlier) {
        if (g_stEarlier.ulCrc == pstRead->ulCrc && g_stEarlier.ullSize == pstRead->ullSize &&
            !pstRead->bChangedWhileRead) {
            pstRead->stSig = g_stEarlier.stSig;
            if (!bArmed) {
                UPDATE_LogFileOnly(
                    "package digest good, found before in this run; the file is unchanged\n");
                return 0;
            }
            UPDATE_LogFileOnly(
                "package signature good: key %s (%s), found before in this run; the file is "
                "unchanged\n",
                UPDATE_SigKeyIdText(pstRead->stSig.aucKeyId).c_str(),
                pstRead->stSig.strKeySource.c_str());
            return 0;
        }
        g_stEarlier.bValid = false;
        if (!bArmed) {
            UPDATE_Log(
                "update check digest failed: the package changed after its digest was checked.\n");
            pstRead->bDigestRefused = true;
            return -4;
        }
        UPDATE_Log(
            "update check signature failed: the package changed after its signature was checked.\n");
        pstRead->bSigRefused = true;
        return -4;
    }
    pstRead->stSig = pstSigRead->stCheck.End();
    const UPDATE_SIG_RESULT_S &stSig = pstRead->stSig;
    const bool bGood = bArmed ? stSig.enSig == UPDATE_SIG_GOOD
                              : stSig.enDigest == UPDATE_DIGEST_GOOD;
    KeepEarlier(bGood && !pstRead->bChangedWhileRead, pstRead->stFile, pstSigRead->strKeys,
                pstRead->ullSize, pstRead->ulCrc, stSig);
    if (!bArmed && stSig.enDigest == UPDATE_DIGEST_GOOD)
        UPDATE_LogFileOnly("package digest good (SHA-256 of every byte but the block's)\n");
    if (stSig.enSig == UPDATE_SIG_GOOD) {
        UPDATE_LogFileOnly("package signature good: key %s (%s)\n",
                           UPDATE_SigKeyIdText(stSig.aucKeyId).c_str(), stSig.strKeySource.c_str());
        return 0;
    }
    if (!bArmed) return 0;
    UPDATE_Log("update check signature failed: %s.\n", UPDATE_SigRefusalText(stSig).c_str());
    pstRead->bSigRefused = true;
    return -4;
}

void NoBegin(UPDATE_PACKAGE_READ_S *) {}
void NoFeed(UPDATE_PACKAGE_READ_S *, uint64_t, const unsigned char *, size_t) {}

// The digest row: a package built without a key carries a digest block, which every recorder
// checks; on a recorder without a key a digest that does not match refuses the package (on one
// with a key the signature row has refused it already: a digest is no signature). The hash is
// the signature row's, from the same read.
int DigestEnd(UPDATE_PACKAGE_READ_S *pstRead) {
    const UPDATE_SIG_RESULT_S &stSig = pstRead->stSig;
    if (stSig.enSig != UPDATE_SIG_NOT_CHECKED || pstRead->bSigRefused || pstRead->bDigestRefused)
        return 0;
    if (stSig.enDigest != UPDATE_DIGEST_BAD && stSig.enDigest != UPDATE_DIGEST_MALFORMED) return 0;
    UPDATE_Log("update check digest failed: %s.\n", UPDATE_DigestRefusalText(stSig).c_str());
    pstRead->bDigestRefused = true;
    return -4;
}

// The floor row: keeps the version text from the read itself (the floor judges the bytes that
// were checked, not a later read of the head), and on a recorder with a key orders the package's
// public version against the floor.
void FloorFeed(UPDATE_PACKAGE_READ_S *pstRead, uint64_t ullOffset, const unsigned char *pucData,
               size_t ulLen) {
    if (ullOffset >= sizeof pstRead->acVersion) return;
    const size_t ulTake =
        std::min(ulLen, static_cast<size_t>(sizeof pstRead->acVersion - ullOffset));
    std::memcpy(pstRead->acVersion + ullOffset, pucData, ulTake);
}

// A version without its trailing 'T' (a test version is ordered by its number).
std::string WithoutTestMark(std::string str) {
    if (!str.empty() && str.back() == 'T') str.pop_back();
    return str;
}

int FloorRefuses(UPDATE_PACKAGE_READ_S *pstRead, const std::string &strWhy) {
    UPDATE_Log("update check version failed: %s.\n", strWhy.c_str());
    pstRead->bFloorRefused = true;
    return -4;
}

int FloorEnd(UPDATE_PACKAGE_READ_S *pstRead) {
    // Without a key nothing changes; a package refused already needs no second reason.
    if (pstRead->stSig.enSig == UPDATE_SIG_NOT_CHECKED || pstRead->bSigRefused) return 0;
    std::vector<uint8_t> aucFloor;
    std::string strErr;
    struct stat stFloor {};
    if (PLATFORM_Lstat(UPDATE_FLOOR_FILE, &stFloor) != 0 && errno == ENOENT) return 0;
    if (UPDATE_ReadConfigFile(UPDATE_FLOOR_FILE, &aucFloor, &strErr) != 0)
        return FloorRefuses(pstRead,
                            std::string("the version floor ") + UPDATE_FLOOR_FILE + " " + strErr);
    std::string strFloor(aucFloor.begin(), aucFloor.end());
    strFloor = strFloor.substr(0, strFloor.find_first_of("\r\n"));
    while (!strFloor.empty() && (strFloor.back() == ' ' || strFloor.back() == '\t'))
        strFloor.pop_back();
    VERSION_INFO_S stFloorVer{};
    if (aucFloor.size() > UPDATE_IDENT_LEN ||
        !UPDATE_ParseVersion(WithoutTestMark(strFloor).c_str(), &stFloorVer))
        return FloorRefuses(pstRead, std::string("the version floor ") + UPDATE_FLOOR_FILE +
                                         " holds no version (\"" + strFloor.substr(0, 64) + "\")");
    char szText[UPDATE_HEAD_VERSION_LEN + 1] = {};
    std::memcpy(szText, pstRead->acVersion, sizeof pstRead->acVersion);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szText, &stFields);
    const std::string strPub = stFields.szPub;
    VERSION_INFO_S stPkgVer{};
    if (stFields.uiFieldCount < 3 ||
        !UPDATE_ParseVersion(WithoutTestMark(strPub).c_str(), &stPkgVer))
        return FloorRefuses(pstRead, "the package's version \"" + strPub +
                                         "\" cannot be ordered against the floor " + strFloor +
                                         " of this recorder");
    if (UPDATE_CompareParsedVersions(&stPkgVer, &stFloorVer) < 0)
        return FloorRefuses(pstRead, "the package's version " + strPub + " is below the floor " +
                                         strFloor + " of this recorder (" + UPDATE_FLOOR_FILE +
                                         ")");
    UPDATE_LogFileOnly("package version %s is not below the floor %s\n", strPub.c_str(),
                       strFloor.c_str());
    return 0;
}

// The identity of an open file; all zero when it cannot be had (no verdict is then kept).
UPDATE_FILE_ID_S FileId(int iFd) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return {};
    return {static_cast<uint64_t>(stStat.st_dev), static_cast<uint64_t>(stStat.st_ino),
            static_cast<uint64_t>(stStat.st_size),
            int64_t{stStat.st_mtim.tv_sec} * 1000000000 + stStat.st_mtim.tv_nsec,
            int64_t{stStat.st_ctim.tv_sec} * 1000000000 + stStat.st_ctim.tv_nsec};
}

constexpr PackageCheck g_astChecks[] = {
    {"checksum", CrcBegin, CrcFeed, CrcEnd},
    {"signature", SigBegin, SigFeed, SigEnd},
    {"digest", NoBegin, NoFeed, DigestEnd},
    {"floor", NoBegin, FloorFeed, FloorEnd},
};

}  // namespace

int UPDATE_ReadPackageVerdict(const char *pszBinFile, uint32_t ulExpectedCrc,
                              UPDATE_PACKAGE_READ_S *pstRead) {
    UPDATE_PACKAGE_READ_S stRead{};
    stRead.ulExpectedCrc = ulExpectedCrc;
    if (pstRead) *pstRead = stRead;

    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LogFileOnly("open file %s failed!\n", pszBinFile ? pszBinFile : "");
        return -1;
    }
    stRead.stFile = FileId(fd.Get());
    for (const auto &stCheck : g_astChecks) stCheck.pfnBegin(&stRead);
    for (;;) {
        ssize_t lRead = PLATFORM_Read(fd.Get(), pucBuf.get(), UPDATE_COPY_BUF_LEN);
        if (lRead < 0 && errno == EINTR) continue;
        if (lRead < 0) {
            UPDATE_LogFileOnly("read package %s failed: %s\n", pszBinFile, std::strerror(errno));
            return -1;
        }
        if (lRead == 0) break;
        for (const auto &stCheck : g_astChecks) {
            stCheck.pfnFeed(&stRead, stRead.ullSize, pucBuf.get(), static_cast<size_t>(lRead));
        }
        stRead.ullSize += static_cast<uint64_t>(lRead);
    }
    // A writer that got in between the open and the end changed the times (or the size).
    stRead.bChangedWhileRead = !(FileId(fd.Get()) == stRead.stFile);
    int iResult = 0;
    for (const auto &stCheck : g_astChecks) {
        int iRet = stCheck.pfnEnd(&stRead);
        if (iRet != 0 && iResult == 0) iResult = iRet;
    }
    if (pstRead) *pstRead = stRead;
    return iResult;
}

int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName,
                             uint32_t ulFileOffset, uint32_t ulFileLength) {
    const uint64_t ullSize = pstRead ? pstRead->ullSize : 0;
    if (static_cast<uint64_t>(ulFileOffset) + ulFileLength <= ullSize) return 0;
    const uint64_t ullRoom = ulFileOffset < ullSize ? ullSize - ulFileOffset : 0;
    UPDATE_Log(
        "image %s: %lu bytes at offset %lu, but the package has only %llu bytes from there; "
        "nothing erased.\n",
        pszName ? pszName : "", static_cast<unsigned long>(ulFileLength),
        static_cast<unsigned long>(ulFileOffset), static_cast<unsigned long long>(ullRoom));
    return -1;
}

struct UPDATE_PackageFollow::State {
    std::string strFile;
    UPDATE_SIG_KEYRING_S stKeys;
    std::atomic<bool> bWriterDone{false};
    std::mutex stWakeLock;  // with stWake: Finish wakes a follower that waits for more bytes
    std::condition_variable stWake;
    std::atomic<bool> bWriterOk{false};
    bool bFinished = false;
    std::thread stThread;
};

namespace {

constexpr auto kFollowPause = std::chrono::milliseconds(5);

// Waits a moment for the writer to add bytes, or less when the writer ends.
void Pause(UPDATE_PackageFollow::State *pstState) {
    std::unique_lock<std::mutex> stLock(pstState->stWakeLock);
    pstState->stWake.wait_for(stLock, kFollowPause, [pstState] {
        return pstState->bWriterDone.load(std::memory_order_acquire);
    });
}

// What following one file came to.
enum class FollowEnd { WHOLE, REPLACED, GIVE_UP };

// Reads one file of the writer from its start while it grows, into the checksum and pstCheck,
// until the writer has ended and the end is read (WHOLE), the path names another file or none
// (REPLACED: a new attempt of the writer), or the file shrinks or cannot be read (GIVE_UP).
FollowEnd FollowFile(UPDATE_PackageFollow::State *pstState, int iFd, unsigned char *pucBuf,
                     UPDATE_SigCheck *pstCheck, uint64_t *pullSize, uint32_t *pulCrc) {
    const UPDATE_FILE_ID_S stOpen = FileId(iFd);
    if (stOpen.ullIno == 0) return FollowEnd::GIVE_UP;
    for (;;) {
        // The writer's end is taken before the read: a read that then finds no more bytes has
        // found the end of the file.
        const bool bEnded = pstState->bWriterDone.load(std::memory_order_acquire);
        // A writer that failed leaves nothing worth hashing.
        if (bEnded && !pstState->bWriterOk.load(std::memory_order_acquire))
            return FollowEnd::GIVE_UP;
        ssize_t lRead = PLATFORM_Read(iFd, pucBuf, UPDATE_COPY_BUF_LEN);
        if (lRead < 0 && errno == EINTR) continue;
        if (lRead < 0) return FollowEnd::GIVE_UP;
        if (lRead > 0) {
            const size_t ulLen = static_cast<size_t>(lRead);
            *pulCrc = BodyCrc(*pulCrc, *pullSize, pucBuf, ulLen);
            pstCheck->Feed(pucBuf, ulLen);
            *pullSize += ulLen;
            continue;
        }
        const UPDATE_FILE_ID_S stNow = FileId(iFd);
        if (stNow.ullIno == 0 || stNow.ullSize < *pullSize) return FollowEnd::GIVE_UP;
        struct stat stPath {};
        if (PLATFORM_Stat(pstState->strFile.c_str(), &stPath) != 0 ||
            static_cast<uint64_t>(stPath.st_dev) != stOpen.ullDev ||
            static_cast<uint64_t>(stPath.st_ino) != stOpen.ullIno)
            return FollowEnd::REPLACED;
        if (bEnded) return FollowEnd::WHOLE;
        Pause(pstState);
    }
}

void Follow(UPDATE_PackageFollow::State *pstState) {
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) return;
    for (;;) {
        UniqueFd fd(PLATFORM_Open(pstState->strFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (pstState->bWriterDone.load(std::memory_order_acquire)) return;
            Pause(pstState);
            continue;
        }
        UPDATE_SigCheck stCheck(pstState->stKeys);
        uint64_t ullSize = 0;
        uint32_t ulCrc = 0xFFFFFFFFu;
        const FollowEnd enEnd =
            FollowFile(pstState, fd.Get(), pucBuf.get(), &stCheck, &ullSize, &ulCrc);
        if (enEnd == FollowEnd::REPLACED) continue;
        if (enEnd == FollowEnd::GIVE_UP || !pstState->bWriterOk.load(std::memory_order_acquire))
            return;
        const UPDATE_SIG_RESULT_S stSig = stCheck.End();
        const bool bGood = stSig.enSig == UPDATE_SIG_GOOD;
        {
            std::lock_guard<std::mutex> stLock(g_stEarlierLock);
            KeepEarlier(bGood, FileId(fd.Get()), KeysText(pstState->stKeys), ullSize, ulCrc, stSig);
        }
        if (bGood) {
            UPDATE_LogFileOnly("package signature good while it was downloaded: key %s (%s)\n",
                               UPDATE_SigKeyIdText(stSig.aucKeyId).c_str(),
                               stSig.strKeySource.c_str());
        }
        return;
    }
}

}  // namespace

UPDATE_PackageFollow::UPDATE_PackageFollow(const char *pszBinFile)
    : m_pstState(std::make_unique<State>()) {
    m_pstState->strFile = pszBinFile ? pszBinFile : "";
    m_pstState->stKeys = UPDATE_LoadKeyring();
    if (!m_pstState->stKeys.bArmed || m_pstState->strFile.empty()) return;
    m_pstState->stThread = std::thread(Follow, m_pstState.get());
}

void UPDATE_PackageFollow::Finish(bool bWriterOk) {
    if (m_pstState->bFinished) return;
    m_pstState->bFinished = true;
    m_pstState->bWriterOk.store(bWriterOk, std::memory_order_release);
    {
        std::lock_guard<std::mutex> stLock(m_pstState->stWakeLock);
        m_pstState->bWriterDone.store(true, std::memory_order_release);
    }
    m_pstState->stWake.notify_all();
    if (m_pstState->stThread.joinable()) m_pstState->stThread.join();
}

UPDATE_PackageFollow::~UPDATE_PackageFollow() { Finish(false); }
