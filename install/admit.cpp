#include "install/admit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "acquire/landing.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "common/text.h"
#include "install/flash_writer.h"
#include "install/steps.h"
#include "package/package.h"
#include "package/verdict.h"
#include "platform/device.h"

namespace {

// What a pass of this run type takes from the package, added to the list once each.
void CollectPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType,
                 std::vector<UPDATE_PLAN_ITEM_S> *pvecItems) {
    UPDATE_PLAN_ITEM_S astItems[UPDATE_PLAN_MAX_ITEMS];
    const size_t ulCount = UPDATE_PlanPass(pstInstall, ulRunType, astItems);
    for (size_t i = 0; i < ulCount; ++i) {
        const bool bSeen = std::any_of(pvecItems->begin(), pvecItems->end(), [&](const auto &st) {
            return st.pstEntry == astItems[i].pstEntry && st.pszDev == astItems[i].pszDev;
        });
        if (!bSeen) pvecItems->push_back(astItems[i]);
    }
}

// Where the table entry of an item lies in the package; 0 for an entry the table does not hold
// (an absent sub-image, read as zeros by every reader).
size_t EntryAt(const UPDATE_INSTALL_S *pstInstall, const UPDATE_FILE_INFO_S *pstEntry) {
    const UPDATE_FILE_TABLE_S *pstTable = pstInstall->pstFileStruct;
    if (pstTable == nullptr || pstTable->pstFile == nullptr || pstEntry < pstTable->pstFile ||
        pstEntry >= pstTable->pstFile + pstTable->ulFileCount)
        return 0;
    return UPDATE_TABLE_OFFSET +
           static_cast<size_t>(pstEntry - pstTable->pstFile) * UPDATE_FILE_INFO_LEN;
}

// Bytes of the package's start the check keeps: the head and the entries the passes use.
size_t KeepLength(const UPDATE_INSTALL_S *pstInstall,
                  const std::vector<UPDATE_PLAN_ITEM_S> &vecItems) {
    size_t ulKeep = UPDATE_TABLE_OFFSET;
    for (const auto &stItem : vecItems) {
        const size_t ulAt = EntryAt(pstInstall, stItem.pstEntry);
        if (ulAt != 0) ulKeep = std::max(ulKeep, ulAt + UPDATE_FILE_INFO_LEN);
    }
    return ulKeep;
}

// The head and the table entries the worker parsed before the check, against the bytes the
// check read: a source that answered the first reads with other bytes is refused. Bytes past
// the package's end were read as zeros before and are not compared.
bool HeadIsTheChecked(const UPDATE_INSTALL_S *pstInstall,
                      const std::vector<UPDATE_PLAN_ITEM_S> &vecItems,
                      const UPDATE_PACKAGE_READ_S &stRead) {
    auto fnSame = [&](size_t ulAt, const void *pData, size_t ulLen) {
        const auto *puc = static_cast<const uint8_t *>(pData);
        for (size_t i = 0; i < ulLen; ++i) {
            const size_t ulPos = ulAt + i;
            if (ulPos >= stRead.ullSize) break;
            if (ulPos >= stRead.vecKept.size() || stRead.vecKept[ulPos] != puc[i]) return false;
        }
        return true;
    };
    if (pstInstall->pszVersion && !fnSame(0, pstInstall->pszVersion, UPDATE_HEAD_VERSION_LEN))
        return false;
    if (pstInstall->pszCompat &&
        !fnSame(UPDATE_HEAD_VERSION_LEN, pstInstall->pszCompat, UPDATE_HEAD_COMPAT_LEN))
        return false;
    for (const auto &stItem : vecItems) {
        const size_t ulAt = EntryAt(pstInstall, stItem.pstEntry);
        if (ulAt != 0 && !fnSame(ulAt, stItem.pstEntry, UPDATE_FILE_INFO_LEN)) return false;
    }
    return true;
}

// What the run still puts into /tmp after the check besides a copy of the package: the sub-images
// it unpacks (the packaged updater, the OEM archive) and, when "/tmp/busybox" is not there yet,
// the tool host, a copy of this very executable.
uint64_t LaterTmpUse(const std::vector<UPDATE_PLAN_ITEM_S> &vecItems) {
    uint64_t ullUse = 0;
    for (const auto &stItem : vecItems) {
        if (stItem.pszDev == nullptr) ullUse += stItem.pstEntry->ulFileLength;
    }
    char szSelf[UPDATE_PATH_LEN] = {0};
    struct stat st {};
    if (PLATFORM_Access(UPDATE_PKG_UPDATER, X_OK) != 0 &&
        PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) >= 0 && PLATFORM_Stat(szSelf, &st) == 0)
        ullUse += static_cast<uint64_t>(st.st_size);
    return ullUse;
}

// The one read of the package before anything is erased. Where the package lies where only
// this user can change it (the run's folder), it is read there; a package elsewhere is copied
// into the run's folder by the same read when /tmp has room for it, and otherwise stays where it
// is, with the digest of every range the passes take. 0, or -4 (logged).
int CheckSource(UPDATE_INSTALL_S *pstInstall, const std::vector<UPDATE_PLAN_ITEM_S> &vecItems,
                UPDATE_PACKAGE_READ_S *pstRead) {
    UPDATE_CHECKED_S *pstChecked = pstInstall->pstChecked;
    UPDATE_PACKAGE_CHECK_S stAsk;
    stAsk.ulExpectedCrc = pstInstall->ulCrc;
    stAsk.ulKeep = KeepLength(pstInstall, vecItems);
    stAsk.pstFollowed = pstInstall->pstFollowed;
    char szCopy[UPDATE_PATH_LEN] = {0};
    bool bInPlace = pstChecked == nullptr || UPDATE_PackageIsPrivate(pstInstall->pszBinFile);
    if (!bInPlace) {
        struct stat st {};
        const uint64_t ullSize =
            PLATFORM_Stat(pstInstall->pszBinFile, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (UPDATE_TmpHasRoomFor(ullSize + LaterTmpUse(vecItems)) &&
            UPDATE_RunPath(UPDATE_PACKAGE_NAME, szCopy, sizeof(szCopy)) == 0) {
            PLATFORM_Unlink(szCopy);
            stAsk.pszCopyTo = szCopy;
            UPDATE_LogFileOnly("package copied to %s while it is checked\n", szCopy);
        } else {
            UPDATE_LogFileOnly(
                "no room in /tmp for a copy of %s (%llu bytes): its sub-images are compared with "
                "their digests\n",
                pstInstall->pszBinFile, static_cast<unsigned long long>(ullSize));
            for (const auto &stItem : vecItems) {
                stAsk.vecRanges.push_back(
                    {stItem.pstEntry->ulFileOffset, stItem.pstEntry->ulFileLength, {}});
            }
        }
    }
    const int iVerdict = UPDATE_CheckPackage(pstInstall->pszBinFile, stAsk, pstRead);
    // A refused package takes the run's folder with it.
    if (iVerdict != 0) {
        UPDATE_EndRunDir(false);
        return UPDATE_RefusePackage(iVerdict, pstRead);
    }
    if (!HeadIsTheChecked(pstInstall, vecItems, *pstRead)) {
        UPDATE_EndRunDir(false);
        return UPDATE_RefusePackage(iVerdict, pstRead,
                                    "update check crc failed: the package's head or table differs "
                                    "from the one read before.\n");
    }
    if (pstChecked == nullptr) return 0;
    pstChecked->bChecked = true;
    pstChecked->bArmed = pstRead->bArmed;
    pstChecked->ullSize = pstRead->ullSize;
    pstChecked->bDigests = !stAsk.vecRanges.empty() || (!bInPlace && stAsk.pszCopyTo == nullptr);
    pstChecked->vecRanges = pstRead->vecRanges;
    FUNC_CopyText(pstChecked->szSource, sizeof(pstChecked->szSource),
                  stAsk.pszCopyTo ? stAsk.pszCopyTo : pstInstall->pszBinFile);
    pstInstall->pszBinFile = pstChecked->szSource;
    return 0;
}

int Admit(UPDATE_INSTALL_S *pstInstall, const std::vector<UPDATE_PLAN_ITEM_S> &vecItems) {
    UPDATE_PACKAGE_READ_S stRead{};
    const UPDATE_CHECKED_S *pstChecked = pstInstall->pstChecked;
    if (pstChecked == nullptr || !pstChecked->bChecked) {
        const int iRet = CheckSource(pstInstall, vecItems, &stRead);
        if (iRet != 0) return iRet;
    } else {
        // The request's admission read the package; what it checked is what the passes use.
        stRead.ullSize = pstChecked->ullSize;
    }
    int iRet = 0;
    for (const auto &stItem : vecItems) {
        const UPDATE_FILE_INFO_S &stEntry = *stItem.pstEntry;
        // A package without the image of a step the pass goes on after (the web resources) leaves
        // that partition as it is; the image is named as not written at the end. Without the image
        // of any other step the pass would stop half done: the room check refuses it, in the
        // writer's own words.
        if (stEntry.ulFileLength == 0 && !stItem.bStopsPass) continue;
        if (stItem.pszDev != nullptr &&
            UPDATE_CheckFlashRoom(stItem.pszName, stItem.pszDev, g_pstPlatformInfo->ulFlashType,
                                  false, stEntry.ulFileLength, stEntry.ulFlashOffset) != 0) {
            iRet = -1;
            continue;
        }
        if (UPDATE_CheckPackageRange(&stRead, stItem.pszName, stEntry.ulFileOffset,
                                     stEntry.ulFileLength) != 0) {
            iRet = -1;
        }
    }
    return iRet;
}

// A digest no read gives: a consumer asked for a range the check did not hash fails.
constexpr uint8_t kNoDigest[UPDATE_SHA256_LEN] = {};

}  // namespace

int UPDATE_RefusePackage(int iVerdict, const UPDATE_PACKAGE_READ_S *pstRead, const char *pszWhy) {
    if (pszWhy != nullptr) {
        UPDATE_Log("%s", pszWhy);
    } else if (iVerdict == -1 || pstRead == nullptr || pstRead->bCrcFailed) {
        // A refused signature has said so itself; the checksum line is for the checksum.
        UPDATE_Log("update check crc failed.\n");
    }
    UPDATE_CleanAll();
    return -4;
}

int UPDATE_AdmitPass(UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType) {
    std::vector<UPDATE_PLAN_ITEM_S> vecItems;
    CollectPass(pstInstall, ulRunType, &vecItems);
    return Admit(pstInstall, vecItems);
}

int UPDATE_AdmitInstall(UPDATE_INSTALL_S *pstInstall) {
    std::vector<UPDATE_PLAN_ITEM_S> vecItems;
    UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
    size_t ulPasses = UPDATE_ListPasses(pstInstall->pstParam, astPasses);
    for (size_t i = 0; i < ulPasses; ++i) {
        CollectPass(pstInstall, UPDATE_PassRunType(pstInstall->pstParam, astPasses[i].ulType),
                    &vecItems);
    }
    return Admit(pstInstall, vecItems);
}

int UPDATE_AdmitUpdater(UPDATE_INSTALL_S *pstInstall) {
    const std::vector<UPDATE_PLAN_ITEM_S> vecItems = {
        {"update", UPDATE_UpdaterEntry(pstInstall), nullptr, true, -1}};
    return Admit(pstInstall, vecItems);
}

const uint8_t *UPDATE_CheckedDigest(const UPDATE_INSTALL_S *pstInstall,
                                    const UPDATE_FILE_INFO_S *pstEntry) {
    const UPDATE_CHECKED_S *pstChecked = pstInstall->pstChecked;
    if (pstChecked == nullptr || !pstChecked->bDigests) return nullptr;
    for (const auto &stRange : pstChecked->vecRanges) {
        if (stRange.ullOffset == pstEntry->ulFileOffset &&
            stRange.ullLength == pstEntry->ulFileLength)
            return stRange.aucSha;
    }
    return kNoDigest;
}
