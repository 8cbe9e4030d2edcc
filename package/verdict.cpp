/*
 * Computes the accept or refuse verdict on a package file from a single pass over its bytes.
 * UPDATE_CheckPackage opens the file, loads the keys, then either takes over a record made during
 * the download or streams the file through an UPDATE_PackageSum; both ways end in Judge, which
 * sets the refusal flags and picks 0 or -4. Such a record comes from UPDATE_PackageFollow, whose
 * thread reads the growing file, or from UPDATE_PackageFeed, which is handed the bytes as they are
 * written. Both give out an invalid record until Finish(true) has run. FollowedStanding then
 * compares file identity and key text, so FileId and KeysText must be used alike on both sides.
 */
#include "package/verdict.h"

#include <fcntl.h>
#include <pthread.h>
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
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/ver_cmp.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"
#include "platform/thread.h"

namespace {

// The text serves as a fingerprint: it is stored with a follow result and later compared as one
// string. Armed state, key ids, sources and their order all count, so a change in any of them
// makes the check read the package again.
std::string KeysText(const UPDATE_SIG_KEYRING_S &stKeys) {
    std::string str = stKeys.bArmed ? "armed" : "none";
    for (const auto &stKey : stKeys.astKey) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a chain of temporaries.
        str.append(" ").append(UPDATE_SigKeyIdText(stKey.aucKeyId)).append("=");
        str.append(stKey.strSource);
    }
    return str;
}

// What the key ring says is logged once per run, not once per check.
void LogKeysOnce(const UPDATE_SIG_KEYRING_S &stKeys) {
    // The exchange sets the flag and returns its old value in one step, so when several threads
    // arrive together just one of them sees false and logs.
    static std::atomic<bool> s_bKeysLogged{false};
    if (s_bKeysLogged.exchange(true)) return;
    for (const std::string &strErr : stKeys.astrError)
        UPDATE_Log("package key %s: not used\n", strErr.c_str());
    if (!stKeys.bArmed)
        UPDATE_Log("no package key in %s: packages are not authenticated.\n", UPDATE_SIG_KEY_DIR);
}

// The identity of an open file; all zero when it cannot be had.
UPDATE_FILE_ID_S FileId(int iFd) {
    struct stat stStat {};
    // Callers take an inode of 0 as "no identity", so a failed fstat must give the zeroed struct
    // and not a half-filled one.
    if (::fstat(iFd, &stStat) != 0) return {};
    // Times become one count of nanoseconds: 2 s and 5 ns give 2000000005. The seconds are widened
    // to 64 bits before the multiplication, which would overflow a 32-bit type.
    return {static_cast<uint64_t>(stStat.st_dev), static_cast<uint64_t>(stStat.st_ino),
            static_cast<uint64_t>(stStat.st_size),
            int64_t{stStat.st_mtim.tv_sec} * 1000000000 + stStat.st_mtim.tv_nsec,
            int64_t{stStat.st_ctim.tv_sec} * 1000000000 + stStat.st_ctim.tv_nsec};
}

// The follower's result when it stands for the file opened now (see UPDATE_PACKAGE_CHECK_S);
// null otherwise.
const UPDATE_FOLLOW_RESULT_S *FollowedStanding(const UPDATE_PACKAGE_CHECK_S &stAsk,
                                               const UPDATE_FILE_ID_S &stNow,
                                               const std::string &strKeys) {
    const UPDATE_FOLLOW_RESULT_S *pst = stAsk.pstFollowed;
    // The inode test comes first because two failed lookups would both be all zero and compare
    // equal. The head must cover what the caller wants kept, capped at the file size: with ulKeep
    // 100000 and a file of 80000 bytes, 80000 are needed, more than the 65536 a follower keeps, so
    // the file is read again. Ranges and a copy need the bytes themselves, which a record cannot
    // supply.
    const bool bStands = pst != nullptr && pst->bValid && stNow.ullIno != 0 &&
                         pst->stFile.ullDev == stNow.ullDev && pst->stFile.ullIno == stNow.ullIno &&
                         pst->stFile.ullSize == stNow.ullSize &&
                         pst->stFile.llMtimeNs == stNow.llMtimeNs &&
                         pst->ullSize == stNow.ullSize && pst->strKeys == strKeys &&
                         pst->vecHead.size() >= std::min<uint64_t>(stAsk.ulKeep, stNow.ullSize) &&
                         stAsk.vecRanges.empty() && stAsk.pszCopyTo == nullptr;
    return bStands ? pst : nullptr;
}

// A version without its trailing 'T' (a test version is ordered by its number).
std::string WithoutTestMark(std::string str) {
    // Takes off one mark at most: "B3105P01T" becomes "B3105P01". The empty test is needed since
    // back() on an empty string is undefined.
    if (!str.empty() && str.back() == 'T') str.pop_back();
    return str;
}

// Logs, flags and returns the refusal code together, so that each caller can refuse in one return
// statement and no refusal goes without its reason in the log.
int FloorRefuses(UPDATE_PACKAGE_READ_S *pstRead, const std::string &strWhy) {
    UPDATE_Log("update check version failed: %s.\n", strWhy.c_str());
    pstRead->bFloorRefused = true;
    return -4;
}

// The version floor: on a recorder with a key, the package's public version (of the version text
// the check read itself: the floor judges the bytes that were checked, not a later read of the
// head) ordered against the floor.
int JudgeFloor(UPDATE_PACKAGE_READ_S *pstRead) {
    // Without a key nothing changes; a package refused already needs no second reason.
    if (!pstRead->bArmed || pstRead->bSigRefused) return 0;
    std::vector<uint8_t> aucFloor;
    std::string strErr;
    struct stat stFloor {};
    // Only a floor file that does not exist means "no floor". Any other lookup error falls through
    // to the read below, and a read that fails refuses the package, so an unreadable floor does
    // not count as an absent one.
    if (PLATFORM_Lstat(UPDATE_FLOOR_FILE, &stFloor) != 0 && errno == ENOENT) return 0;
    if (UPDATE_ReadConfigFile(UPDATE_FLOOR_FILE, &aucFloor, &strErr) != 0)
        return FloorRefuses(pstRead,
                            std::string("the version floor ") + UPDATE_FLOOR_FILE + " " + strErr);
    std::string strFloor(aucFloor.begin(), aucFloor.end());
    // Only the first line counts, ended by CR or LF; without either, the whole text is taken.
    // Blanks at its end go too, so "B3105P01 \r\n" yields "B3105P01". An empty file yields an
    // empty string, which does not parse and so refuses.
    strFloor = strFloor.substr(0, strFloor.find_first_of("\r\n"));
    while (!strFloor.empty() && (strFloor.back() == ' ' || strFloor.back() == '\t'))
        strFloor.pop_back();
    VERSION_INFO_S stFloorVer{};
    // The length limit is on the whole file, before trimming, so extra lines can refuse a package
    // even when the first line is a good version. The log quotes at most 64 characters of it.
    if (aucFloor.size() > UPDATE_IDENT_LEN ||
        !UPDATE_ParseVersion(WithoutTestMark(strFloor).c_str(), &stFloorVer))
        return FloorRefuses(pstRead, std::string("the version floor ") + UPDATE_FLOOR_FILE +
                                         " holds no version (\"" + strFloor.substr(0, 64) + "\")");
    // One byte longer than the stored version text and zeroed, so the string is terminated even
    // when the text fills all of acVersion.
    char szText[UPDATE_HEAD_VERSION_LEN + 1] = {};
    std::memcpy(szText, pstRead->acVersion, sizeof pstRead->acVersion);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szText, &stFields);
    const std::string strPub = stFields.szPub;
    VERSION_INFO_S stPkgVer{};
    // A version text with fewer than three fields, or a public version that does not parse,
    // refuses: what cannot be ordered must not pass as being above the floor.
    if (stFields.uiFieldCount < 3 ||
        !UPDATE_ParseVersion(WithoutTestMark(strPub).c_str(), &stPkgVer))
        return FloorRefuses(pstRead, "the package's version \"" + strPub +
                                         "\" cannot be ordered against the floor " + strFloor +
                                         " of this recorder");
    // Only a negative order refuses, so a package at the floor itself passes. With the floor
    // B3105P02, a package B3105P02T is parsed from the same text once its mark is gone and is
    // therefore not below it.
    if (UPDATE_CompareParsedVersions(&stPkgVer, &stFloorVer) < 0)
        return FloorRefuses(pstRead, "the package's version " + strPub + " is below the floor " +
                                         strFloor + " of this recorder (" + UPDATE_FLOOR_FILE +
                                         ")");
    UPDATE_LogFileOnly("package version %s is not below the floor %s\n", strPub.c_str(),
                       strFloor.c_str());
    return 0;
}

// The verdicts of a read, in the order of their checks: the checksum, the signature (a recorder
// with a key), the digest block (a recorder without: a digest is no signature), the version
// floor. 0 or -4 (the first refusal's).
int Judge(UPDATE_PACKAGE_READ_S *pstRead, const char *pszFrom) {
    UPDATE_LogFileOnly("Read head crc: %u, count file crc: %u.\n", pstRead->ulExpectedCrc,
                       pstRead->ulCrc);
    // A wrong checksum sets the result but does not return. The later checks still run, so the
    // record can carry several refusal flags at once and the log names each reason.
    pstRead->bCrcFailed = pstRead->ulCrc != pstRead->ulExpectedCrc;
    int iResult = pstRead->bCrcFailed ? -4 : 0;
    const UPDATE_SIG_RESULT_S &stSig = pstRead->stSig;
    // The order of the branches matters. On an armed recorder everything other than a good
    // signature ends in the next branch, so a matching digest can never stand in for a signature
    // there.
    if (stSig.enSig == UPDATE_SIG_GOOD) {
        UPDATE_LogFileOnly("package signature good: key %s (%s)%s\n",
                           UPDATE_SigKeyIdText(stSig.aucKeyId).c_str(), stSig.strKeySource.c_str(),
                           pszFrom);
    } else if (pstRead->bArmed) {
        UPDATE_Log("update check signature failed: %s.\n", UPDATE_SigRefusalText(stSig).c_str());
        pstRead->bSigRefused = true;
        iResult = -4;
    } else if (stSig.enDigest == UPDATE_DIGEST_GOOD) {
        UPDATE_LogFileOnly("package digest good (SHA-256 of every byte but the block's)%s\n",
                           pszFrom);
    } else if (stSig.enDigest == UPDATE_DIGEST_BAD || stSig.enDigest == UPDATE_DIGEST_MALFORMED) {
        // Reached only without a key. A package whose digest state is none of good, bad or
        // malformed passes through this chain with no refusal.
        UPDATE_Log("update check digest failed: %s.\n", UPDATE_DigestRefusalText(stSig).c_str());
        pstRead->bDigestRefused = true;
        iResult = -4;
    }
    // Must come after the signature branch, because JudgeFloor reads bSigRefused to skip a package
    // that is refused already. It still runs after a checksum failure, so bFloorRefused may be set
    // together with bCrcFailed.
    const int iFloor = JudgeFloor(pstRead);
    return iResult != 0 ? iResult : iFloor;
}

}  // namespace

int UPDATE_CheckPackage(const char *pszBinFile, const UPDATE_PACKAGE_CHECK_S &stAsk,
                        UPDATE_PACKAGE_READ_S *pstRead) {
    UPDATE_PACKAGE_READ_S stRead{};
    stRead.ulExpectedCrc = stAsk.ulExpectedCrc;
    // The caller's record is reset before anything can fail. On a return of -1 it therefore holds
    // just the expected checksum and defaults, not values left from an earlier check.
    if (pstRead) *pstRead = stRead;

    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LogFileOnly("open file %s failed!\n", pszBinFile ? pszBinFile : "");
        return -1;
    }
    // Loaded anew for each check and kept in this frame, since the accumulator made further down
    // works with this key ring until the function ends.
    const UPDATE_SIG_KEYRING_S stKeys = UPDATE_LoadKeyring();
    LogKeysOnce(stKeys);
    stRead.bArmed = stKeys.bArmed;
    // Taken before the first byte is read, as the baseline both for matching a follower's record
    // and for noticing a change during the read.
    stRead.stFile = FileId(fd.Get());
    const std::string strKeys = KeysText(stKeys);
    if (!stKeys.strBroken.empty()) {
        // Keys that cannot be read refuse every package at once: nothing is read or copied.
        stRead.stSig = UPDATE_SigCheck(stKeys).End();
        UPDATE_Log("update check signature failed: %s.\n",
                   UPDATE_SigRefusalText(stRead.stSig).c_str());
        // This path returns before Judge, so bCrcFailed stays false and ulCrc stays 0 although no
        // checksum was taken. Callers have to tell this -4 by bSigRefused.
        stRead.bSigRefused = true;
        if (pstRead) *pstRead = std::move(stRead);
        return -4;
    }

    if (const UPDATE_FOLLOW_RESULT_S *pstFollowed =
            FollowedStanding(stAsk, stRead.stFile, strKeys)) {
        const UPDATE_FOLLOW_RESULT_S &stFollowed = *pstFollowed;
        stRead.bFollowed = true;
        stRead.ullSize = stFollowed.ullSize;
        stRead.ulCrc = stFollowed.ulCrc;
        stRead.stSig = stFollowed.stSig;
        // Copies the smaller of ulKeep and the file size. The iterator arithmetic stays inside
        // vecHead because FollowedStanding has already required at least that many bytes.
        stRead.vecKept.assign(stFollowed.vecHead.begin(),
                              stFollowed.vecHead.begin() +
                                  static_cast<std::ptrdiff_t>(
                                      std::min<uint64_t>(stAsk.ulKeep, stRead.ullSize)));
        // The version floor judges the version text the follower read.
        if (!stFollowed.vecHead.empty())
            std::memcpy(stRead.acVersion, stFollowed.vecHead.data(),
                        std::min(stFollowed.vecHead.size(), sizeof stRead.acVersion));
        // Judging is done afresh on the recorded values: the expected checksum comes from this
        // request and the floor file is read now, so a record that matches the file can still end
        // in a refusal.
        const int iResult =
            Judge(&stRead, ", found while it was downloaded; the file is unchanged");
        if (pstRead) *pstRead = std::move(stRead);
        return iResult;
    }

    UniqueFd fdCopy;
    if (stAsk.pszCopyTo != nullptr) {
        // O_EXCL makes the open fail when the name exists. The removals further down thus concern
        // a file this call created, and a failed open returns without removing anything.
        fdCopy.Reset(PLATFORM_Open(stAsk.pszCopyTo, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fdCopy) {
            UPDATE_Log("copy of the package to %s failed: %s\n", stAsk.pszCopyTo,
                       std::strerror(errno));
            return -1;
        }
    }
    // At least the version text is kept, even when the caller asks for nothing, because the floor
    // check needs it. The surplus is cut off again after it has been copied to acVersion.
    UPDATE_PackageSum stSum(stKeys, std::max<size_t>(stAsk.ulKeep, UPDATE_HEAD_VERSION_LEN),
                            stAsk.vecRanges);
    int iCopyErrno = 0;
    const int iRead =
        UPDATE_ReadPackagePieces(fd.Get(), [&](uint64_t, const uint8_t *puc, size_t ulLen) {
            stSum.Feed(puc, ulLen);
            // The write follows the hash on the same buffer, so the copy gets exactly the bytes
            // that were judged. Returning false stops the read at the first failed write.
            if (fdCopy && !PLATFORM_WriteFull(fdCopy.Get(), puc, ulLen)) {
                // Saved at once, because calls made before the message is logged can overwrite
                // errno. A nonzero value also marks the failure as one of the copy and not of the
                // read.
                iCopyErrno = errno;
                return false;
            }
            return true;
        });
    // Some file systems report a write error only at close, so the copy counts as complete only
    // after a close that succeeded. After a failed read the close is left to the destructor, as
    // the file is removed anyway.
    if (iRead == 0 && fdCopy && fdCopy.Close() != 0) iCopyErrno = errno;
    if (iRead != 0 || iCopyErrno != 0) {
        // Kept before the unlink, which may set errno itself.
        const int iErrno = errno;
        if (stAsk.pszCopyTo != nullptr) PLATFORM_Unlink(stAsk.pszCopyTo);
        // A result of -2 is reported as a failed allocation. The copy is looked at before the
        // general read failure, since a failed write also ends the read early and would otherwise
        // be logged as a read error.
        if (iRead == -2) {
            std::printf("malloc head memery failed!\n");
            std::fflush(stdout);
        } else if (iCopyErrno != 0) {
            UPDATE_Log("copy of the package to %s failed: %s\n", stAsk.pszCopyTo,
                       std::strerror(iCopyErrno));
        } else {
            UPDATE_LogFileOnly("read package %s failed: %s\n", pszBinFile, std::strerror(iErrno));
        }
        return -1;
    }
    // A writer that got in between the open and the end changed the times (or the size).
    stRead.bChangedWhileRead = !(FileId(fd.Get()) == stRead.stFile);
    stRead.bCopied = stAsk.pszCopyTo != nullptr;
    const UPDATE_PKG_VERDICT_S stVerdict = stSum.End();
    stRead.ullSize = stVerdict.ullSize;
    stRead.ulCrc = stVerdict.ulCrc;
    stRead.stSig = stVerdict.stSig;
    stRead.vecKept = stSum.Kept();
    stRead.vecRanges = stSum.Ranges();
    // A package shorter than the version field fills only the front of acVersion; the rest keeps
    // its zeros from the initialisation.
    if (!stRead.vecKept.empty())
        std::memcpy(stRead.acVersion, stRead.vecKept.data(),
                    std::min(stRead.vecKept.size(), sizeof stRead.acVersion));
    // Has to follow the copy to acVersion. With ulKeep 0 the version bytes were kept for the floor
    // only, and vecKept ends up empty as the caller asked.
    if (stRead.vecKept.size() > stAsk.ulKeep) stRead.vecKept.resize(stAsk.ulKeep);
    const int iResult = Judge(&stRead, "");
    // A refused package leaves no copy behind, so a file at that path after the call is one that
    // passed the checks.
    if (iResult != 0 && stAsk.pszCopyTo != nullptr) PLATFORM_Unlink(stAsk.pszCopyTo);
    if (pstRead) *pstRead = std::move(stRead);
    return iResult;
}

int UPDATE_ReadPackageVerdict(const char *pszBinFile, uint32_t ulExpectedCrc,
                              UPDATE_PACKAGE_READ_S *pstRead) {
    // The defaults ask for no ranges, no copy and no follower's record, so this path reads the
    // file itself, unless it cannot be opened or the keys are broken.
    UPDATE_PACKAGE_CHECK_S stAsk;
    stAsk.ulExpectedCrc = ulExpectedCrc;
    return UPDATE_CheckPackage(pszBinFile, stAsk, pstRead);
}

int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName,
                             uint32_t ulFileOffset, uint32_t ulFileLength) {
    // A null record counts as an empty package, so every range is refused but an empty one at
    // offset 0.
    const uint64_t ullSize = pstRead ? pstRead->ullSize : 0;
    // The sum is made in 64 bits: offset 4294967295 plus length 1 would wrap to 0 in 32 bits and
    // pass. With a package of 1000 bytes, offset 900 and length 200 give 1100 and fail, and the
    // message names 100 bytes of room.
    if (static_cast<uint64_t>(ulFileOffset) + ulFileLength <= ullSize) return 0;
    // An offset past the end has no room; without the test the unsigned subtraction would wrap to
    // a huge number.
    const uint64_t ullRoom = ulFileOffset < ullSize ? ullSize - ulFileOffset : 0;
    UPDATE_Log(
        "image %s: %lu bytes at offset %lu, but the package has only %llu bytes from there; "
        "nothing erased.\n",
        pszName ? pszName : "", static_cast<unsigned long>(ulFileLength),
        static_cast<unsigned long>(ulFileOffset), static_cast<unsigned long long>(ullRoom));
    return -1;
}

// Shared by the owner and the follower thread. The path and keys are set before the thread starts
// and not changed afterwards, the two atomics carry the writer's end across, and bFinished and
// bThread are touched by the owner alone.
struct UPDATE_PackageFollow::State {
    std::string strFile;
    UPDATE_SIG_KEYRING_S stKeys;
    std::atomic<bool> bWriterDone{false};
    std::mutex stWakeLock;  // with stWake: Finish wakes a follower that waits for more bytes
    std::condition_variable stWake;
    std::atomic<bool> bWriterOk{false};
    bool bFinished = false;
    bool bThread = false;
    pthread_t stThread{};
    UPDATE_FOLLOW_RESULT_S stResult;  // written by the thread, read after the join
};

namespace {

// The writer does not signal new bytes, so this is also the longest planned wait before the
// follower looks for more.
constexpr auto kFollowPause = std::chrono::milliseconds(5);

// Waits a moment for the writer to add bytes, or less when the writer ends.
void Pause(UPDATE_PackageFollow::State *pstState) {
    std::unique_lock<std::mutex> stLock(pstState->stWakeLock);
    // The predicate is tested before sleeping and after each wake, so a writer that has already
    // ended costs no wait and a spurious wake does not cut the pause short.
    pstState->stWake.wait_for(stLock, kFollowPause, [pstState] {
        return pstState->bWriterDone.load(std::memory_order_acquire);
    });
}

// What following one file came to.
enum class FollowEnd { WHOLE, REPLACED, GIVE_UP };

// Reads one file of the writer from its start while it grows, into the accumulator, until the
// writer has ended and the end is read (WHOLE), the path names another file or none (REPLACED:
// a new attempt of the writer), or the file shrinks or cannot be read (GIVE_UP).
FollowEnd FollowFile(UPDATE_PackageFollow::State *pstState, int iFd, uint8_t *pucBuf,
                     UPDATE_PackageSum *pstSum) {
    // The identity of the open file, kept so that the path can be compared with it later. Device
    // and inode stay the same while the file grows.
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
        // As long as bytes come, the loop reads on without a pause; the checks below run only when
        // it has caught up with the writer.
        if (lRead > 0) {
            pstSum->Feed(pucBuf, static_cast<size_t>(lRead));
            continue;
        }
        const UPDATE_FILE_ID_S stNow = FileId(iFd);
        // Fewer bytes than were hashed means the file was cut, for example 1000 now after 4096
        // were fed. The hash cannot take bytes back, so the follow ends here.
        if (stNow.ullIno == 0 || stNow.ullSize < pstSum->Size()) return FollowEnd::GIVE_UP;
        struct stat stPath {};
        // The open descriptor still reads the old file after its name was removed or reused, so
        // the path has to be looked up again. This comes before the test for the end, or an
        // abandoned attempt could be reported as whole.
        if (PLATFORM_Stat(pstState->strFile.c_str(), &stPath) != 0 ||
            static_cast<uint64_t>(stPath.st_dev) != stOpen.ullDev ||
            static_cast<uint64_t>(stPath.st_ino) != stOpen.ullIno)
            return FollowEnd::REPLACED;
        if (bEnded) return FollowEnd::WHOLE;
        Pause(pstState);
    }
}

void Follow(UPDATE_PackageFollow::State *pstState) {
    // An exception that leaves a thread's start function ends the process, so the allocation
    // reports failure by null. The result then simply stays invalid.
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) return;
    for (;;) {
        UniqueFd fd(PLATFORM_Open(pstState->strFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // The writer may not have created the file yet, or may be between two attempts.
            // Waiting stops once it has ended, since no file will come after that.
            if (pstState->bWriterDone.load(std::memory_order_acquire)) return;
            Pause(pstState);
            continue;
        }
        // Made anew for each file opened, so that bytes of a replaced attempt never enter the hash
        // of the next one.
        UPDATE_PackageSum stSum(pstState->stKeys, UPDATE_FOLLOW_HEAD_LEN);
        const FollowEnd enEnd = FollowFile(pstState, fd.Get(), pucBuf.get(), &stSum);
        if (enEnd == FollowEnd::REPLACED) continue;
        if (enEnd == FollowEnd::GIVE_UP || !pstState->bWriterOk.load(std::memory_order_acquire))
            return;
        const UPDATE_PKG_VERDICT_S stVerdict = stSum.End();
        UPDATE_FOLLOW_RESULT_S &stResult = pstState->stResult;
        // Taken after the last read, because the check compares it with the file as the writer
        // left it, not as it was when the follower opened it.
        stResult.stFile = FileId(fd.Get());
        stResult.strKeys = KeysText(pstState->stKeys);
        stResult.ullSize = stVerdict.ullSize;
        stResult.ulCrc = stVerdict.ulCrc;
        stResult.stSig = stVerdict.stSig;
        stResult.vecHead = stSum.Kept();
        // A file size other than the count of hashed bytes means that something was added or cut
        // after the last read, so the record must not stand for the file.
        stResult.bValid = stResult.stFile.ullIno != 0 && stResult.stFile.ullSize == stSum.Size();
        if (stResult.bValid && stVerdict.stSig.enSig == UPDATE_SIG_GOOD) {
            UPDATE_LogFileOnly("package signature good while it was downloaded: key %s (%s)\n",
                               UPDATE_SigKeyIdText(stVerdict.stSig.aucKeyId).c_str(),
                               stVerdict.stSig.strKeySource.c_str());
        }
        return;
    }
}

void *FollowThread(void *pArg) {
    Follow(static_cast<UPDATE_PackageFollow::State *>(pArg));
    return nullptr;
}

}  // namespace

UPDATE_PackageFollow::UPDATE_PackageFollow(const char *pszBinFile)
    : m_pstState(std::make_unique<State>()) {
    m_pstState->strFile = pszBinFile ? pszBinFile : "";
    m_pstState->stKeys = UPDATE_LoadKeyring();
    // Without a thread the object stays usable: Finish has nothing to join, and Result gives a
    // record whose bValid is false.
    if (!m_pstState->stKeys.bArmed || m_pstState->strFile.empty()) return;
    // No thread: the download goes on, and the check after it reads the package itself.
    m_pstState->bThread =
        PLATFORM_StartThread(&m_pstState->stThread, nullptr, FollowThread, m_pstState.get()) == 0;
    if (!m_pstState->bThread)
        UPDATE_LogFileOnly("no thread to hash the package while it is downloaded\n");
}

void UPDATE_PackageFollow::Finish(bool bWriterOk) {
    // Makes a second call harmless, which the destructor relies on: after Finish(true) its
    // Finish(false) returns here and the outcome is kept.
    if (m_pstState->bFinished) return;
    m_pstState->bFinished = true;
    // Stored before bWriterDone. The follower reads bWriterDone first and then this flag, so in
    // the other order it could see the end of a successful writer and take it for a failed one.
    m_pstState->bWriterOk.store(bWriterOk, std::memory_order_release);
    {
        // The flag changes under the lock that Pause holds while testing it, so the notify cannot
        // fall between that test and the sleep and get lost.
        std::lock_guard<std::mutex> stLock(m_pstState->stWakeLock);
        m_pstState->bWriterDone.store(true, std::memory_order_release);
    }
    m_pstState->stWake.notify_all();
    // The join orders the thread's writes to stResult before any later read by the owner, which is
    // why that struct needs no lock.
    if (m_pstState->bThread) {
        ::pthread_join(m_pstState->stThread, nullptr);
        m_pstState->bThread = false;
    }
}

UPDATE_FOLLOW_RESULT_S UPDATE_PackageFollow::Result() const {
    // Before Finish the thread may still be writing stResult, so an empty record is returned
    // without looking at it.
    if (!m_pstState->bFinished || !m_pstState->bWriterOk.load()) return {};
    return m_pstState->stResult;
}

// The thread works on the State through a plain pointer, so it has to be joined before the member
// that owns the State is destroyed.
UPDATE_PackageFollow::~UPDATE_PackageFollow() { Finish(false); }

// Has no lock or atomic: all the work is done inside the caller's own calls, so calls from several
// threads would need locking outside.
struct UPDATE_PackageFeed::State {
    std::string strFile;
    UPDATE_SIG_KEYRING_S stKeys;
    // Declared after stKeys on purpose: members are destroyed in reverse order, so the accumulator
    // goes before the keys it refers to.
    std::unique_ptr<UPDATE_PackageSum> pstSum;  // holds a reference to stKeys
    bool bValid = false;  // every byte from offset 0 to the sum's size was fed, in order
    bool bFinished = false;
    bool bWriterOk = false;
    UPDATE_FOLLOW_RESULT_S stResult;
};

UPDATE_PackageFeed::UPDATE_PackageFeed(const char *pszBinFile)
    : m_pstState(std::make_unique<State>()) {
    m_pstState->strFile = pszBinFile ? pszBinFile : "";
    m_pstState->stKeys = UPDATE_LoadKeyring();
}

UPDATE_PackageFeed::~UPDATE_PackageFeed() { Finish(false); }

void UPDATE_PackageFeed::Begin(uint64_t ullAt) {
    State &st = *m_pstState;
    if (!st.stKeys.bArmed || st.bFinished) return;
    if (ullAt == 0) {
        st.pstSum = std::make_unique<UPDATE_PackageSum>(st.stKeys, UPDATE_FOLLOW_HEAD_LEN);
        st.bValid = true;
    } else if (!st.pstSum || ullAt != st.pstSum->Size()) {
        // Only a start at offset 0 makes the feed valid again. After 1000 bytes, Begin(1000)
        // leaves the state as it is, while Begin(500) spoils it, and a later Begin(1000) does not
        // repair it.
        st.bValid = false;
    }
}

void UPDATE_PackageFeed::Data(uint64_t ullAt, const unsigned char *pucData, size_t ulLen) {
    State &st = *m_pstState;
    // bValid is set only where pstSum is created, so passing this test also means that the pointer
    // used below is not null.
    if (!st.bValid || st.bFinished) return;
    // With 1000 bytes fed, a block at 1000 is taken. One at 1300 leaves a gap and one at 900
    // overlaps; both end the feed, since the hash depends on every byte coming once and in order.
    if (ullAt != st.pstSum->Size()) {
        st.bValid = false;
        return;
    }
    st.pstSum->Feed(pucData, ulLen);
}

void UPDATE_PackageFeed::Finish(bool bWriterOk) {
    State &st = *m_pstState;
    if (st.bFinished) return;
    st.bFinished = true;
    st.bWriterOk = bWriterOk;
    if (!bWriterOk || !st.bValid || !st.pstSum || st.strFile.empty()) return;
    // Opened for its identity and size alone; the content is not read again.
    UniqueFd fd(PLATFORM_Open(st.strFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    const UPDATE_PKG_VERDICT_S stVerdict = st.pstSum->End();
    UPDATE_FOLLOW_RESULT_S &stResult = st.stResult;
    stResult.stFile = FileId(fd.Get());
    stResult.strKeys = KeysText(st.stKeys);
    stResult.ullSize = stVerdict.ullSize;
    stResult.ulCrc = stVerdict.ulCrc;
    stResult.stSig = stVerdict.stSig;
    stResult.vecHead = st.pstSum->Kept();
    // Bytes in the file that were never fed show up here: if 5000 were fed and the file holds
    // 6000, the record is invalid and the check reads the package itself.
    stResult.bValid = stResult.stFile.ullIno != 0 && stResult.stFile.ullSize == stVerdict.ullSize;
    if (stResult.bValid && stVerdict.stSig.enSig == UPDATE_SIG_GOOD) {
        UPDATE_LogFileOnly("package signature good while it was downloaded: key %s (%s)\n",
                           UPDATE_SigKeyIdText(stVerdict.stSig.aucKeyId).c_str(),
                           stVerdict.stSig.strKeySource.c_str());
    }
}

UPDATE_FOLLOW_RESULT_S UPDATE_PackageFeed::Result() const {
    if (!m_pstState->bFinished || !m_pstState->bWriterOk) return {};
    return m_pstState->stResult;
}
