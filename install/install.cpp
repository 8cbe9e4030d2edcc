#include "install/install.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "acquire/progress.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/text.h"
#include "install/flash_writer.h"
#include "install/handover.h"
#include "common/profiles.h"
#include "oem/language.h"
#include "oem/oem.h"
#include "package/identity.h"
#include "platform/device.h"

namespace {

constexpr const char *kCustomZip = "/tmp/custom.zip";
constexpr const char *kUpdaterCopy = "/tmp/update";
// Bits visited one by one after the whole-system pass: the eleven kinds of the request word and
// the TV configuration (bit 11), which only the platforms that have its partition accept.
constexpr unsigned kPassBitCount = 12;

const PLATFORM_INFO_S &Info() { return *g_pstPlatformInfo; }

uint32_t LayoutSize(unsigned uiRecord) {
    const FLASH_LAYOUT_S *pstLayout = Info().pstLayout;
    return pstLayout ? pstLayout->astPart[uiRecord].ulSize : 0;
}

const UPDATE_FILE_INFO_S &RoleEntry(const UPDATE_INSTALL_S *pstInstall, unsigned uiRole) {
    return *UPDATE_GetFileInfo(pstInstall->pstFileStruct, Info().astPart[uiRole].ulSlot);
}

void LogEntry(const UPDATE_FILE_INFO_S &stEntry, bool bConsole) {
    char szName[sizeof(stEntry.szFileName) + 1];
    FUNC_CopyText(szName, sizeof(szName), stEntry.szFileName);
    UPDATE_LogAt(__FILE__, __LINE__, bConsole,
                 "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", szName,
                 static_cast<int>(stEntry.ulFileLength), static_cast<int>(stEntry.ulFileOffset),
                 static_cast<int>(stEntry.ulFlashOffset));
}

// Writes the sub-image of a role into the role's device (the device of another role when given).
int WriteRole(const UPDATE_INSTALL_S *pstInstall, unsigned uiRole, bool bLogEntry,
              unsigned uiDeviceRole) {
    const UPDATE_FILE_INFO_S &stEntry = RoleEntry(pstInstall, uiRole);
    LogEntry(stEntry, bLogEntry);
    return UPDATE_WriteFlash(Info().astPart[uiDeviceRole].pszDevPath, pstInstall->pszBinFile,
                             Info().ulFlashType, stEntry.ulFileOffset, stEntry.ulFileLength,
                             stEntry.ulFlashOffset);
}
int WriteRole(const UPDATE_INSTALL_S *pstInstall, unsigned uiRole, bool bLogEntry = false) {
    return WriteRole(pstInstall, uiRole, bLogEntry, uiRole);
}

// Remounts the running configuration file system read-only and erases the configuration
// partition. Nothing of it decides the pass's result.
void InstallConfig(const UPDATE_INSTALL_S *pstInstall) {
    UPDATE_Log("remount config mtd as read-only\n");
    const std::string strDev = PLATFORM_ShellPath("/dev/mtdblock3");
    const std::string strDir = PLATFORM_ShellPath("/var/runtime");
    if (UPDATE_CmdlineHasYaffs2() == 0) {
        std::string strCmd = "mount -o remount,ro -t yaffs2 " + strDev + " " + strDir;
        PLATFORM_System(strCmd.c_str());
    } else if (UPDATE_CmdlineHasJffs2() == 0 || UPDATE_CmdlineHasSquashfs() == 0) {
        std::string strCmd = "mount -o remount,ro -t jffs2 " + strDev + " " + strDir;
        PLATFORM_System(strCmd.c_str());
    } else {
        UPDATE_Log("remount nothing\n");
    }
    UPDATE_Log("loading config....\n");
    WriteRole(pstInstall, PLATFORM_PART_CONFIG);
}

// Unpacks and loads the OEM customisation archive of the package, when it has one.
int InstallOem(const UPDATE_INSTALL_S *pstInstall, uint32_t ulType) {
    const UPDATE_FILE_INFO_S *pstOem =
        UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_OemSlot(g_pstPlatformInfo));
    UPDATE_LogFileOnly("customization length: %d.\n", static_cast<int>(pstOem->ulFileLength));
    if (pstOem->ulFileLength == 0 || (ulType & UPDATE_TYPE_UBOOT)) return 0;

    UPDATE_LogFileOnly("update custom file.\n");
    int iRet = UPDATE_UnpackFile(pstInstall->pszBinFile, pstOem->ulFileOffset,
                                 pstOem->ulFileLength, kCustomZip);
    if (iRet != 0) {
        UPDATE_LogFileOnly("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LogFileOnly("update UPDATE_LoadCustom.\n");
    if (UPDATE_LoadCustom(kCustomZip) != 0) UPDATE_LogFileOnly("load custom failed.\n");
    return 0;
}

// True when this pass goes to the updater carried in the package. A TV-configuration pass is
// never handed over: the relaunch has no word for it, and the updater would read it as "all".
bool IsHandOverPass(const UPDATE_INSTALL_S *pstInstall, uint32_t ulType) {
    if (!(ulType & UPDATE_FLAG_HANDOVER) || (ulType & UPDATE_TYPE_TVCONFIG)) return false;
    return UPDATE_GetFileInfo(pstInstall->pstFileStruct, UPDATE_UpdaterSlot(g_pstPlatformInfo))
               ->ulFileLength != 0;
}

}  // namespace

int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall) {
    uint32_t ulRest = pstInstall->pstParam->UpdateType & ~static_cast<uint32_t>(UPDATE_FLAG_HANDOVER);
    const uint32_t ulMask = Info().ulUpdateMask;

    if (((ulRest ^ ulMask) & UPDATE_TYPE_ALL) == 0) {
        ulRest &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        pstInstall->ulType = UPDATE_TYPE_ALL;
        pstInstall->pszName = UPDATE_ALL_FILE_NAME;
        int iRet = UPDATE_InstallPass(pstInstall);
        if (iRet != 0) {
            UPDATE_Log("update %s failed! ulRet=%d\n", UPDATE_ALL_FILE_NAME, iRet);
            return iRet;
        }
    }
    for (unsigned uiBit = 0; uiBit < kPassBitCount; ++uiBit) {
        const uint32_t ulBit = 1u << uiBit;
        if (!(ulRest & ulBit)) continue;
        pstInstall->ulType = ulBit;
        pstInstall->pszName = g_apszFileName[uiBit];
        int iRet = UPDATE_InstallPass(pstInstall);
        if (iRet != 0) {
            UPDATE_Log("update %s failed! ulRet=%d\n", g_apszFileName[uiBit], iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_InstallPass(UPDATE_INSTALL_S *pstInstall) {
    UPDATE_LINK_S stLink{};
    uint32_t ulType = pstInstall->ulType;
    if (ulType == UPDATE_TYPE_ALL) ulType = Info().ulUpdateMask & UPDATE_TYPE_ALL;
    if (pstInstall->pstParam->UpdateType & UPDATE_FLAG_HANDOVER) ulType |= UPDATE_FLAG_HANDOVER;
    pstInstall->ulType = ulType;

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
    const bool bHandOver = IsHandOverPass(pstInstall, ulType);

    // A forced request skips the checksum for what this updater writes itself; code carried in
    // the package is only started from a package whose checksum matched.
    if (pstInstall->pstParam->ForceFlag != 1 || bHandOver) {
        int iRet = UPDATE_VerifyPackageCrc(pstInstall->pszBinFile, pstInstall->ulCrc);
        if (iRet != 0) return iRet;
    }

    UPDATE_LogFileOnly("rm oem \n");
    {
        std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_OEM_DIR);
        int iRet = FUNC_RunShellCmd(strCmd.c_str());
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

    int iRet = UPDATE_PrepareToolHost();
    if (iRet != 0) return iRet;

    iRet = InstallOem(pstInstall, ulType);
    if (iRet != 0) return iRet;

    if (ulType & 0x003F) UPDATE_KillJffs2Gc();

    if (ulType & UPDATE_TYPE_KERNEL) {
        UPDATE_Log("update uImage......\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_KERNEL, true);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update uImage failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(60);

    if (ulType & UPDATE_TYPE_PROGRAM) {
        UPDATE_Log("update program......\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_PROGRAM);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update program failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(65);

    // The TV configuration goes to its own role's device (the writer's volume-update path).
    if ((ulType & UPDATE_TYPE_TVCONFIG) && LayoutSize(FLASH_PART_TVCONFIG) != 0) {
        UPDATE_Log("update tvconfig......\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_TVCONFIG);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update tvconfig failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(70);

    if (ulType & UPDATE_TYPE_ACTIVEX) {
        UPDATE_Log("update web oem activex & logo......\n");
        WriteRole(pstInstall, PLATFORM_PART_WEB);
    }
    UPDATE_SetUpdateRate(80);

    if (ulType & UPDATE_TYPE_UBOOT) {
        UPDATE_Log("loading u-boot.bin....\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_UBOOT);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update uboot failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(85);

    if (ulType & UPDATE_TYPE_CONFIG) InstallConfig(pstInstall);

    return UPDATE_InstallSlaves(pstInstall);
}

int UPDATE_InstallSlaves(UPDATE_INSTALL_S *pstInstall) {
    const uint32_t ulType = pstInstall->ulType;
    int iRet = 0;

    if ((ulType & (UPDATE_TYPE_KERNEL | UPDATE_TYPE_SLAVE_KERNEL)) &&
        LayoutSize(FLASH_PART_SLAVE_KERNEL) != 0) {
        UPDATE_Log("update slave uImage......\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_SLAVE_KERNEL);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update slave uImage failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(90);

    if ((ulType & (UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM)) &&
        LayoutSize(FLASH_PART_SLAVE_PROGRAM) != 0) {
        UPDATE_Log("update slave program......\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_SLAVE_PROGRAM);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update slave program failed.\n");
            return iRet;
        }
    }
    UPDATE_SetUpdateRate(95);

    if ((ulType & (UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT)) &&
        LayoutSize(FLASH_PART_SLAVE_UBOOT) != 0) {
        UPDATE_Log("loading slave u-boot.bin....\n");
        iRet = WriteRole(pstInstall, PLATFORM_PART_SLAVE_UBOOT);
        if (iRet != 0) {
            UPDATE_LogFileOnly("update uboot failed.\n");
            return iRet;
        }
    }
    return 0;
}

int UPDATE_PrepareToolHost() {
    if (PLATFORM_Access(UPDATE_PKG_UPDATER, R_OK | X_OK) == 0) return 0;

    std::string strShow;
    std::string strCmd;
    if (PLATFORM_Access(kUpdaterCopy, R_OK | X_OK) == 0) {
        strShow = std::string("ln -s ") + kUpdaterCopy + " " + UPDATE_PKG_UPDATER;
        strCmd = "ln -s " + PLATFORM_ShellPath(kUpdaterCopy) + " " +
                 PLATFORM_ShellPath(UPDATE_PKG_UPDATER);
    } else {
        char szSelf[64] = {0};
        if (PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) < 0) {
            UPDATE_Log("read update link failed, error: %s\n", std::strerror(errno));
            return -1;
        }
        strShow = std::string("cp -f ") + szSelf + " " + UPDATE_PKG_UPDATER;
        strCmd = "cp -f " + PLATFORM_ShellPath(szSelf) + " " + PLATFORM_ShellPath(UPDATE_PKG_UPDATER);
    }
    int iRet = FUNC_RunShellCmd(strCmd.c_str());
    if (iRet != 0) {
        UPDATE_Log("exec cmd %s failed\n", strShow.c_str());
        return iRet;
    }
    return 0;
}
