#include "install/admit.h"

#include <vector>

#include "common/exec.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "install/flash_writer.h"
#include "install/steps.h"
#include "package/package.h"
#include "package/verdict.h"

namespace {

// Something the installation takes from the package: a sub-image written to a device, or (with
// no device) an archive or executable unpacked from it.
struct AdmitItem {
    const char *pszName;
    const UPDATE_FILE_INFO_S *pstEntry;
    const char *pszDev;
    bool bStopsPass;  // its write's failure ends the pass
};

constexpr unsigned kUpdaterNameBit = 6;
constexpr unsigned kOemNameBit = 7;

// What a pass of this run type takes from the package, added to the list once each.
void CollectPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType,
                 std::vector<AdmitItem> *pvecItems, std::vector<bool> *pvecSeen) {
    const PLATFORM_INFO_S &stInfo = *g_pstPlatformInfo;
    auto fnAdd = [&](size_t ulKey, AdmitItem stItem) {
        if ((*pvecSeen)[ulKey]) return;
        (*pvecSeen)[ulKey] = true;
        pvecItems->push_back(stItem);
    };
    // A handed-over pass takes only the packaged updater from the package here; what that
    // updater writes it admits itself, with its own knowledge of the flash.
    if (UPDATE_IsHandOverPass(pstInstall, ulRunType)) {
        fnAdd(UPDATE_INSTALL_STEP_COUNT,
              {g_apszFileName[kUpdaterNameBit],
               UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_UpdaterSlot(&stInfo)), nullptr,
               true});
        return;
    }
    const UPDATE_FILE_INFO_S *pstOem =
        UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_OemSlot(&stInfo));
    if (pstOem->ulFileLength != 0 && !(ulRunType & UPDATE_TYPE_UBOOT)) {
        fnAdd(UPDATE_INSTALL_STEP_COUNT + 1, {g_apszFileName[kOemNameBit], pstOem, nullptr, true});
    }
    for (unsigned i = 0; i < UPDATE_INSTALL_STEP_COUNT; ++i) {
        const UPDATE_INSTALL_STEP_S &stStep = g_astInstallSteps[i];
        if (stStep.bConfig || !UPDATE_StepRuns(&stStep, ulRunType)) continue;
        fnAdd(i,
              {g_apszFileName[stStep.uiNameBit],
               UPDATE_GetFileInfo(pstInstall->pstFileStruct, stInfo.astPart[stStep.uiRole].ulSlot),
               stInfo.astPart[stStep.uiRole].pszDevPath, stStep.bStopsPass});
    }
}

int Admit(const UPDATE_INSTALL_S *pstInstall, const std::vector<AdmitItem> &vecItems) {
    UPDATE_PACKAGE_READ_S stRead{};
    const int iVerdict =
        UPDATE_ReadPackageVerdict(pstInstall->pszBinFile, pstInstall->ulCrc, &stRead);
    if (iVerdict != 0) return UPDATE_RefusePackage(iVerdict, &stRead);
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

}  // namespace

int UPDATE_RefusePackage(int iVerdict, const UPDATE_PACKAGE_READ_S *pstRead) {
    // A refused signature has said so itself; the checksum line is for the checksum.
    if (iVerdict == -1 || pstRead == nullptr || pstRead->bCrcFailed) {
        UPDATE_Log("update check crc failed.\n");
    }
    UPDATE_CleanAll();
    return -4;
}

int UPDATE_AdmitPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType) {
    std::vector<AdmitItem> vecItems;
    std::vector<bool> vecSeen(UPDATE_INSTALL_STEP_COUNT + 2, false);
    CollectPass(pstInstall, ulRunType, &vecItems, &vecSeen);
    return Admit(pstInstall, vecItems);
}

int UPDATE_AdmitInstall(const UPDATE_INSTALL_S *pstInstall) {
    std::vector<AdmitItem> vecItems;
    std::vector<bool> vecSeen(UPDATE_INSTALL_STEP_COUNT + 2, false);
    UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
    size_t ulPasses = UPDATE_ListPasses(pstInstall->pstParam, astPasses);
    for (size_t i = 0; i < ulPasses; ++i) {
        CollectPass(pstInstall, UPDATE_PassRunType(pstInstall->pstParam, astPasses[i].ulType),
                    &vecItems, &vecSeen);
    }
    return Admit(pstInstall, vecItems);
}
