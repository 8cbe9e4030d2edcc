#include "install/handover.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "acquire/landing.h"
#include "acquire/progress.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/profiles.h"
#include "common/relaunch.h"
#include "common/text.h"
#include "common/types.h"
#include "install/admit.h"
#include "install/steps.h"
#include "install/unpack.h"
#include "package/package.h"
#include "package/verdict.h"
#include "platform/device.h"

namespace {

// Keeps the launching watch from counting a stall while a launched updater writes the flash.
class StallSuspension {
public:
    StallSuspension() { UPDATE_SuspendStallCount(); }
    // A copy would resume the count a second time from its own destructor, so suspend and resume
    // stay paired.
    StallSuspension(const StallSuspension &) = delete;
    StallSuspension &operator=(const StallSuspension &) = delete;
    ~StallSuspension() { UPDATE_ResumeStallCount(); }
};

// Copies the package to "/tmp/Program.bin" with the paths as separate arguments (no shell).
int RelocatePackage(const char *pszBinFile) {
    std::string strFrom = PLATFORM_MapPath(pszBinFile);
    std::string strTo = PLATFORM_MapPath(UPDATE_LOCAL_BIN);
    char szCp[] = "/bin/cp";
    char szForce[] = "-f";
    char *apszArgv[] = {szCp, szForce, strFrom.data(), strTo.data(), nullptr};
    int iRet = FUNC_ExecArgv(apszArgv);
    if (iRet != 0) {
        // The copy cut short (a full /tmp) is removed at once: it holds no package.
        PLATFORM_Unlink(UPDATE_LOCAL_BIN);
        UPDATE_LogFileOnly("relocate cmd %s -f %s %s failed.\n", szCp, pszBinFile,
                           UPDATE_LOCAL_BIN);
    }
    return iRet;
}

}  // namespace

int UPDATE_HandOver(UPDATE_INSTALL_S *pstInstall, uint32_t ulType, UPDATE_LINK_S *pstLink) {
    char szUpdatePara[UPDATE_PATH_LEN] = {0};

    const UPDATE_FILE_INFO_S *pstUpdater = UPDATE_UpdaterEntry(pstInstall);
    int iRet = UPDATE_ReplaceUpdater(pstUpdater, pstInstall->pszBinFile,
                                     UPDATE_CheckedDigest(pstInstall, pstUpdater));
    if (iRet != 0) return iRet;

    UPDATE_EncodeType(ulType, 0, szUpdatePara);
    UPDATE_EncodeFlags(pstInstall->pstParam->ForceFlag, 0, szUpdatePara);
    UPDATE_Log("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szDir[UPDATE_PATH_LEN] = {0};
    if (UPDATE_NeedRelocate(pstInstall->pszBinFile) == 1) {
        UPDATE_Log("update relocate %s -> %s\n", pstInstall->pszBinFile, UPDATE_LOCAL_BIN);
        iRet = RelocatePackage(pstInstall->pszBinFile);
        if (iRet != 0) return iRet;
        FUNC_CopyText(szDir, UPDATE_TMP_DIR);
    } else {
        iRet = UPDATE_GetPackageDir(pstInstall->pszBinFile, szDir, sizeof(szDir));
        if (iRet != 0) return iRet;
    }

    FUNC_FormatText(pstLink->szLinkPath, sizeof(pstLink->szLinkPath), "%s/ln%s", szDir,
                    pstInstall->pszName);
    FUNC_FormatText(pstLink->szTargetPath, sizeof(pstLink->szTargetPath), "%s/%s", szDir,
                    UPDATE_PACKAGE_NAME);

    struct stat stStat {};
    if (PLATFORM_Lstat(pstLink->szLinkPath, &stStat) != 0) {
        if (UPDATE_CreateHardLink(pstLink) != 0) return -1;
        pstLink->iLinked = 1;
    }

    UPDATE_SetUpdateRate(20);

    StallSuspension stSuspend;
    return UPDATE_LaunchUpdate(szDir, szUpdatePara);
}

int UPDATE_ReplaceUpdater(const UPDATE_FILE_INFO_S *pstFileInfo, const char *pszBinFile,
                          const uint8_t *pucChecked) {
    char szName[sizeof(pstFileInfo->szFileName) + 1];
    FUNC_CopyText(szName, sizeof(szName), pstFileInfo->szFileName);
    UPDATE_LogFileOnly("replace update ......\n");
    UPDATE_LogFileOnly("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", szName,
                       static_cast<int>(pstFileInfo->ulFileLength),
                       static_cast<int>(pstFileInfo->ulFileOffset), pszBinFile);
    // Whatever lies at the path is a leftover: it is removed, and the checked bytes are moved
    // there by a rename from the run's folder.
    if (UPDATE_RemoveLeftover(UPDATE_PKG_UPDATER) != 0) {
        UPDATE_LogFileOnly("unpack update to %s failed: cannot remove what is there: %s\n",
                           UPDATE_PKG_UPDATER, std::strerror(errno));
        return -1;
    }
    int iRet = UPDATE_UnpackChecked(pszBinFile, pstFileInfo, pucChecked, UPDATE_PKG_UPDATER, 0755);
    if (iRet != 0) {
        PLATFORM_Unlink(UPDATE_PKG_UPDATER);
        UPDATE_LogFileOnly("unpack update to %s failed.\n", UPDATE_PKG_UPDATER);
        return iRet;
    }
    UPDATE_NotePlaced(UPDATE_PKG_UPDATER);
    return 0;
}

int UPDATE_NeedRelocate(const char *pszBinFile) {
    if (std::strcmp(pszBinFile, UPDATE_LOCAL_BIN) == 0) return 0;
    // The run's folder is in /tmp, the recorder's RAM.
    const char *pszRunDir = UPDATE_RunDir();
    const size_t ulRunDir = pszRunDir ? std::strlen(pszRunDir) : 0;
    if (ulRunDir != 0 && std::strncmp(pszBinFile, pszRunDir, ulRunDir) == 0 &&
        pszBinFile[ulRunDir] == '/')
        return 0;
    return UPDATE_IsRamFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_IsRamFs(const char *pszPath) {
    struct statfs stFs {};
    // A failed query counts as not on RAM, which makes UPDATE_NeedRelocate ask for a copy.
    if (PLATFORM_Statfs(pszPath, &stFs) != 0) {
        UPDATE_Log("update check fs of file %s error %s.\n", pszPath, std::strerror(errno));
        return 0;
    }
    // Where f_type is a signed 32-bit value, the ramfs number widens to 0xFFFFFFFF858458F6; the
    // mask brings it back to 0x858458F6 for the comparison.
    const unsigned long ulType = static_cast<unsigned long>(stFs.f_type) & 0xFFFFFFFFUL;
    if (ulType == UPDATE_TMPFS_MAGIC || ulType == UPDATE_RAMFS_MAGIC) return 1;
    UPDATE_Log("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath, ulType,
               UPDATE_TMPFS_MAGIC, UPDATE_RAMFS_MAGIC);
    return 0;
}

int UPDATE_CreateHardLink(UPDATE_LINK_S *pstLink) {
    if (PLATFORM_Link(pstLink->szTargetPath, pstLink->szLinkPath) != 0) {
        UPDATE_Log("failed to create hard link %s for %s, error %s\n", pstLink->szLinkPath,
                   pstLink->szTargetPath, std::strerror(errno));
        return -1;
    }
    UPDATE_LogFileOnly("create hard link %s success\n", pstLink->szLinkPath);
    return 0;
}

int UPDATE_VerifyPackageCrc(const char *pszBinFile, uint32_t ulCrc) {
    // The package verdict: the checksum and every further check of the package's content.
    UPDATE_PACKAGE_READ_S stRead{};
    const int iVerdict = UPDATE_ReadPackageVerdict(pszBinFile, ulCrc, &stRead);
    if (iVerdict == 0) return 0;
    return UPDATE_RefusePackage(iVerdict, &stRead);
}
