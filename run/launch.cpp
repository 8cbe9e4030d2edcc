// The staging path for requests this updater does not know: the packaged updater is extracted and
// run with the words instead.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquire/address.h"
#include "acquire/fetch.h"
#include "acquire/landing.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/profiles.h"
#include "common/relaunch.h"
#include "common/text.h"
#include "common/types.h"
#include "install/admit.h"
#include "install/handover.h"
#include "install/install.h"
#include "install/steps.h"
#include "package/package.h"
#include "platform/device.h"
#include "run/runlock.h"
#include "run/staging.h"
#include "run/worker.h"

namespace {

struct FileTableDeleter {
    void operator()(UPDATE_FILE_TABLE_S *pstTable) const { UPDATE_FreeFileTable(pstTable); }
};
using FileTablePtr = std::unique_ptr<UPDATE_FILE_TABLE_S, FileTableDeleter>;

}  // namespace

int UPDATE_StageUpdate(UPDATE_PARAM_S *pstParam, const char *pszExtraPara) {
    int iRet = UPDATE_CheckRemoteAddr(pstParam);
    if (iRet != 0) {
        if (UPDATE_LogIsOpen()) UPDATE_CloseLog();
        return iRet;
    }

    // Staging fetches into /tmp and launches an updater that writes the flash: only while no other
    // update runs. The launched updater inherits the lock.
    const UPDATE_RUN_LOCK_E enLock = UPDATE_TakeRunLock();
    if (enLock == UPDATE_RUN_LOCK_E::BUSY) {
        UPDATE_PrintRunning();
        return -1;
    }
    if (enLock == UPDATE_RUN_LOCK_E::TAKEN) UPDATE_RemoveLeftRunDirs();

    // The packaged updater itself does not know the words: launching it again would only repeat
    // this step, without end.
    char szSelf[64] = {0};
    if (PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) >= 0 &&
        std::strcmp(szSelf, UPDATE_PKG_UPDATER) == 0) {
        return UPDATE_FailRequest(0, "RelocateUpdate failed.\n");
    }

    char szRemoteFile[UPDATE_PATH_LEN] = {0};
    char szBinFile[UPDATE_PATH_LEN] = {0};
    UPDATE_GetFilePath(pstParam, szRemoteFile, szBinFile);

    iRet = UPDATE_GetRemoteFile(pstParam->TransType, pstParam->remote, pstParam->user,
                                pstParam->password, szRemoteFile, pstParam->url);
    if (iRet != 0) return UPDATE_FailRequest(iRet, "Get File failed.\n");
    // A fetched package is moved into the run's folder before anything reads it.
    if (UPDATE_LandFetched(pstParam->TransType, szBinFile) != 0)
        return UPDATE_FailRequest(-1, "update failed! please try again!\n");

    FileTablePtr pstTable(UPDATE_ReadFileTable(szBinFile));
    if (!pstTable) return UPDATE_FailRequest(-1, "update failed! please try again!\n");

    UPDATE_CHECKED_S stChecked;
    UPDATE_INSTALL_S stInstall{};
    stInstall.pstParam = pstParam;
    stInstall.pszBinFile = szBinFile;
    stInstall.pstFileStruct = pstTable.get();
    stInstall.pstChecked = &stChecked;
    const UPDATE_FILE_INFO_S *pstUpdater = UPDATE_UpdaterEntry(&stInstall);
    if (pstUpdater->ulFileLength == 0) return UPDATE_FailRequest(0, "RelocateUpdate failed.\n");

    // The packaged updater is only started from a package whose checksum matches its head (and
    // whose signature is good, on a recorder with a package key), and only with the bytes that
    // were checked.
    if (UPDATE_ReadHeadCrc(szBinFile, &stInstall.ulCrc) != 0) {
        // A refused package takes the run's folder with it, as the admission's refusal does.
        UPDATE_EndRunDir(false);
        return UPDATE_FailRequest(UPDATE_RefusePackage(-1, nullptr));
    }
    iRet = UPDATE_AdmitUpdater(&stInstall);
    if (iRet == -4) return UPDATE_FailRequest(iRet);
    if (iRet != 0) return UPDATE_FailRequest(iRet, "RelocateUpdate failed.\n");

    iRet = UPDATE_ReplaceUpdater(pstUpdater, stInstall.pszBinFile,
                                 UPDATE_CheckedDigest(&stInstall, pstUpdater));
    if (iRet != 0) return UPDATE_FailRequest(iRet, "RelocateUpdate failed.\n");

    char szDir[UPDATE_PATH_LEN] = {0};
    iRet = UPDATE_GetPackageDir(stInstall.pszBinFile, szDir, sizeof(szDir));
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_PATH_LEN] = {0};
    UPDATE_EncodePara(pstParam, pszExtraPara, szUpdatePara);

    iRet = UPDATE_LaunchUpdate(szDir, szUpdatePara);
    return iRet;
}
