#include "install/install.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "acquire/landing.h"
#include "acquire/progress.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/package_types.h"
#include "common/text.h"
#include "common/profiles.h"
#include "install/admit.h"
#include "install/flash_writer.h"
#include "install/handover.h"
#include "install/steps.h"
#include "install/unpack.h"
#include "oem/language.h"
#include "oem/oem.h"
#include "package/identity.h"
#include "platform/device.h"

namespace {

constexpr const char *kCustomZip = "/tmp/custom.zip";

const PLATFORM_INFO_S &Info() { return *g_pstPlatformInfo; }

void LogEntry(const UPDATE_FILE_INFO_S &stEntry, bool bConsole) {
    char szName[sizeof(stEntry.szFileName) + 1];
    FUNC_CopyText(szName, sizeof(szName), stEntry.szFileName);
    UPDATE_LogAt(__FILE__, __LINE__, bConsole,
                 "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", szName,
                 static_cast<int>(stEntry.ulFileLength), static_cast<int>(stEntry.ulFileOffset),
                 static_cast<int>(stEntry.ulFlashOffset));
}

// Writes the sub-image of a step into the step's device, from the checked source (compared
// with its checked digest when the source may change).
int WriteStep(const UPDATE_INSTALL_S *pstInstall, const UPDATE_INSTALL_STEP_S &stStep) {
    const UPDATE_FILE_INFO_S &stEntry = *UPDATE_StepEntry(pstInstall, &stStep);
    LogEntry(stEntry, stStep.bEntryOnConsole);
    const UPDATE_WRITE_CHECK_S stCheck{UPDATE_CheckedDigest(pstInstall, &stEntry),
                                       pstInstall->pstChecked != nullptr &&
                                           pstInstall->pstChecked->bArmed};
    return UPDATE_WriteFlash(UPDATE_StepDevice(&stStep), pstInstall->pszBinFile, Info().ulFlashType,
                             stEntry.ulFileOffset, stEntry.ulFileLength, stEntry.ulFlashOffset,
                             stCheck.pucSha256 ? &stCheck : nullptr);
}

// Remounts the running configuration file system read-only and erases the configuration
// partition; the writer's result.
int InstallConfig(const UPDATE_INSTALL_S *pstInstall, const UPDATE_INSTALL_STEP_S &stStep) {
    UPDATE_Log("remount config mtd as read-only\n");
    const std::string strDev = PLATFORM_ShellPath("/dev/mtdblock3");
    const std::string strDir = PLATFORM_ShellPath("/var/runtime");
    if (UPDATE_CmdlineHasYaffs2() == 0) {
        std::string strCmd = "mount -o remount,ro -t yaffs2 " + strDev + " " + strDir;
        FUNC_RunShellCmd(strCmd.c_str());
    } else if (UPDATE_CmdlineHasJffs2() == 0 || UPDATE_CmdlineHasSquashfs() == 0) {
        std::string strCmd = "mount -o remount,ro -t jffs2 " + strDev + " " + strDir;
        FUNC_RunShellCmd(strCmd.c_str());
    } else {
        UPDATE_Log("remount nothing\n");
    }
    UPDATE_Log("loading config....\n");
    return WriteStep(pstInstall, stStep);
}

// Unpacks and loads the OEM customisation archive of the package, when it has one.
// The archive is unpacked from the checked source (compared with its checked digest when the
// source may change) by UPDATE_UnpackChecked.
int InstallOem(const UPDATE_INSTALL_S *pstInstall, uint32_t ulType) {
    const UPDATE_FILE_INFO_S *pstOem = UPDATE_OemEntry(pstInstall);
    UPDATE_LogFileOnly("customization length: %d.\n", static_cast<int>(pstOem->ulFileLength));
    if (!UPDATE_PassTakesOem(pstInstall, ulType)) return 0;

    UPDATE_LogFileOnly("update custom file.\n");
    int iRet = UPDATE_UnpackChecked(pstInstall->pszBinFile, pstOem,
                                    UPDATE_CheckedDigest(pstInstall, pstOem), kCustomZip, 0600);
    if (iRet != 0) {
        UPDATE_LogFileOnly("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LogFileOnly("update UPDATE_LoadCustom.\n");
    if (UPDATE_LoadCustom(kCustomZip) != 0) {
        UPDATE_LogFileOnly("load custom failed.\n");
        // The firmware is installed all the same; the image that was not is named.
        UPDATE_Log(
            "image %s not written (its archive was not loaded); the update goes on without "
            "it.\n",
            g_apszFileName[7] /* "Oem.bin" */);
    }
    return 0;
}

// Records a requested image that was not written, and the first failing write's result.
void NoteNotWritten(UPDATE_INSTALL_S *pstInstall, uint32_t ulImages, int iRet) {
    if (ulImages == 0) return;
    pstInstall->ulNotWritten |= ulImages;
    if (pstInstall->iNotWrittenRet == 0) pstInstall->iNotWrittenRet = iRet != 0 ? iRet : -1;
}

// Runs the rows from uiFirst to uiEnd (exclusive) for the pass's type. A failing row whose
// failure stops the pass ends it with the writer's result; the images of that row and of the
// rows it kept from running are recorded as not written. A failing row that lets the pass go
// on is recorded too, and the pass goes on.
int RunSteps(UPDATE_INSTALL_S *pstInstall, unsigned uiFirst, unsigned uiEnd) {
    const uint32_t ulType = pstInstall->ulType;
    for (unsigned i = uiFirst; i < uiEnd; ++i) {
        const UPDATE_INSTALL_STEP_S &stStep = g_astInstallSteps[i];
        if (UPDATE_StepRuns(&stStep, ulType)) {
            int iRet;
            if (stStep.bConfig) {
                iRet = InstallConfig(pstInstall, stStep);
            } else {
                UPDATE_Log("%s", stStep.pszStart);
                iRet = WriteStep(pstInstall, stStep);
            }
            if (iRet != 0) {
                if (stStep.pszFail) UPDATE_LogFileOnly("%s", stStep.pszFail);
                uint32_t ulImages = 1u << stStep.uiNameBit;
                if (stStep.bStopsPass) {
                    for (unsigned j = i + 1; j < uiEnd; ++j) {
                        if (UPDATE_StepRuns(&g_astInstallSteps[j], ulType)) {
                            ulImages |= 1u << g_astInstallSteps[j].uiNameBit;
                        }
                    }
                    NoteNotWritten(pstInstall, ulImages, iRet);
                    return iRet;
                }
                NoteNotWritten(pstInstall, ulImages, iRet);
            }
        }
        for (unsigned uiRate : stStep.auiProgress) {
            if (uiRate != 0) UPDATE_SetUpdateRate(uiRate);
        }
    }
    return 0;
}

// Names every requested image that was not written.
void NameNotWritten(const UPDATE_INSTALL_S *pstInstall) {
    for (unsigned uiBit = 0; uiBit < UPDATE_FILE_NAME_COUNT; ++uiBit) {
        if (pstInstall->ulNotWritten & (1u << uiBit))
            UPDATE_Log("image %s not written.\n", g_apszFileName[uiBit]);
    }
}

}  // namespace

int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall) {
    pstInstall->ulNotWritten = 0;
    pstInstall->iNotWrittenRet = 0;
    UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
    const size_t ulPasses = UPDATE_ListPasses(pstInstall->pstParam, astPasses);
    for (size_t i = 0; i < ulPasses; ++i) {
        pstInstall->ulType = astPasses[i].ulType;
        pstInstall->pszName = astPasses[i].pszName;
        const uint32_t ulNotBefore = pstInstall->ulNotWritten;
        int iRet = UPDATE_InstallPass(pstInstall);
        if (iRet != 0) {
            UPDATE_Log("update %s failed! ulRet=%d\n", astPasses[i].pszName, iRet);
            // A pass that ended early wrote nothing after its failure, and the passes after it
            // do not run: their images are not written either. (A handed-over pass's images are
            // the launched updater's to name.)
            if (pstInstall->ulNotWritten == ulNotBefore &&
                !UPDATE_IsHandOverPass(pstInstall, pstInstall->ulType)) {
                NoteNotWritten(pstInstall, UPDATE_PassImages(pstInstall->ulType), iRet);
            }
            for (size_t j = i + 1; j < ulPasses; ++j) {
                uint32_t ulRunType = UPDATE_PassRunType(pstInstall->pstParam, astPasses[j].ulType);
                if (!UPDATE_IsHandOverPass(pstInstall, ulRunType)) {
                    NoteNotWritten(pstInstall, UPDATE_PassImages(ulRunType), iRet);
                }
            }
            NameNotWritten(pstInstall);
            return iRet;
        }
    }
    if (pstInstall->ulNotWritten != 0) {
        NameNotWritten(pstInstall);
        return pstInstall->iNotWrittenRet;
    }
    return 0;
}

int UPDATE_InstallPass(UPDATE_INSTALL_S *pstInstall) {
    UPDATE_LINK_S stLink{};
    pstInstall->ulType = UPDATE_PassRunType(pstInstall->pstParam, pstInstall->ulType);

    int iRet = UPDATE_InstallImages(pstInstall, &stLink);
    if (stLink.iLinked == 1) {
        // When the launched updater left the package in place, both names are links to the one
        // file and rename() does nothing: drop the second name then, or it stays behind.
        struct stat stLinkStat {};
        struct stat stTargetStat {};
        if (PLATFORM_Stat(stLink.szLinkPath, &stLinkStat) == 0 &&
            PLATFORM_Stat(stLink.szTargetPath, &stTargetStat) == 0 &&
            stLinkStat.st_dev == stTargetStat.st_dev && stLinkStat.st_ino == stTargetStat.st_ino) {
            PLATFORM_Unlink(stLink.szLinkPath);
        } else if (PLATFORM_Rename(stLink.szLinkPath, stLink.szTargetPath) != 0) {
            UPDATE_LogFileOnly("failed to rename %s to %s, error: %s\n", stLink.szLinkPath,
                               stLink.szTargetPath, std::strerror(errno));
        }
    }
    return iRet;
}

int UPDATE_InstallImages(UPDATE_INSTALL_S *pstInstall, UPDATE_LINK_S *pstLink) {
    pstLink->iLinked = 0;
    const uint32_t ulType = pstInstall->ulType;
    const bool bHandOver = UPDATE_IsHandOverPass(pstInstall, ulType);

    // Nothing is erased before the pass is admitted: the package's checksum and signature (forced
    // request or not), and every sub-image the pass takes inside the package and fitting its
    // partition.
    int iRet = UPDATE_AdmitPass(pstInstall, ulType);
    if (iRet != 0) return iRet;

    UPDATE_LogFileOnly("rm oem \n");
    {
        std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_OEM_DIR);
        iRet = FUNC_RunShellCmd(strCmd.c_str());
        if (iRet != 0) {
            UPDATE_LogFileOnly("rm oem : rm -rf %s failed.\n", UPDATE_OEM_DIR);
            return iRet;
        }
    }

    if (bHandOver) {
        return UPDATE_HandOver(pstInstall, ulType & ~static_cast<uint32_t>(UPDATE_FLAG_HANDOVER),
                               pstLink);
    }

    UPDATE_SetLanguageCfg();

    iRet = UPDATE_PrepareToolHost();
    if (iRet != 0) return iRet;

    iRet = InstallOem(pstInstall, ulType);
    if (iRet != 0) return iRet;

    if (ulType & 0x003F) UPDATE_KillJffs2Gc();

    iRet = RunSteps(pstInstall, 0, UPDATE_FIRST_SLAVE_STEP);
    if (iRet != 0) return iRet;
    return UPDATE_InstallSlaves(pstInstall);
}

int UPDATE_InstallSlaves(UPDATE_INSTALL_S *pstInstall) {
    return RunSteps(pstInstall, UPDATE_FIRST_SLAVE_STEP, UPDATE_INSTALL_STEP_COUNT);
}

int UPDATE_PrepareToolHost() {
    // The tool host runs as root with the flash open: only one this run placed there (the
    // packaged updater it extracted, a copy of itself, or the file it runs from) is taken. A
    // leftover — a file of another run or of anybody, a link (to /tmp/update or elsewhere) — is
    // removed and replaced by a copy of the running executable, never run.
    if (UPDATE_IsPlaced(UPDATE_PKG_UPDATER) &&
        PLATFORM_Access(UPDATE_PKG_UPDATER, R_OK | X_OK) == 0)
        return 0;
    struct stat stLeft {};
    if (PLATFORM_Lstat(UPDATE_PKG_UPDATER, &stLeft) == 0)
        UPDATE_LogFileOnly("%s was not placed by this run: removed, not run\n", UPDATE_PKG_UPDATER);
    char szSelf[64] = {0};
    if (PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) < 0) {
        UPDATE_Log("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    UPDATE_LogFileOnly("copy %s to %s\n", szSelf, UPDATE_PKG_UPDATER);
    if (UPDATE_PlaceOwnCopy(UPDATE_PKG_UPDATER) != 0) {
        UPDATE_Log("copy %s to %s failed: %s\n", szSelf, UPDATE_PKG_UPDATER, std::strerror(errno));
        return -1;
    }
    return 0;
}
