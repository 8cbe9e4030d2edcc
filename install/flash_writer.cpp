#include "install/flash_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/types.h"
#include "common/profiles.h"
#include "package/identity.h"
#include "platform/device.h"
#include "platform/nvram.h"

namespace {

constexpr const char *kPkgToolHost = "/tmp/busybox";
constexpr const char *kSysToolHost = "/bin/busybox";
constexpr const char *kWholeFlash = "/dev/mtd0";
constexpr const char *kNandWrite = "/usr/sbin/nandwrite";
constexpr const char *kNandWriteMboot = "/usr/sbin/nandwrite_mboot";
constexpr const char *kUbiUpdateVol = "/usr/sbin/ubiupdatevol";
constexpr const char *kUbiVolume = "/dev/ubi0_0";
constexpr const char *kNvramDev = "/dev/hal_nvram";
constexpr int kAttempts = 10;

// A tool command: its words, handed to the tool one by one (a package path with blanks or shell
// characters stays one argument), and the command line shown in the log.
struct ToolCmd {
    std::vector<std::string> astrWords;
    std::string strText;
};

// The log shows the words as they are, one blank apart.
ToolCmd MakeCmd(std::vector<std::string> astrWords) {
    ToolCmd stCmd;
    stCmd.strText = FUNC_CommandText(astrWords, false);
    stCmd.astrWords = std::move(astrWords);
    return stCmd;
}

std::string Num(uint32_t ulValue) { return std::to_string(static_cast<unsigned long>(ulValue)); }

// Runs the tool and returns its exit status; a command beyond the runner's limits is refused
// with the runner's messages and -1, never cut short.
int RunTool(const ToolCmd &stCmd) { return FUNC_RunWords(stCmd.astrWords, stCmd.strText.size()); }

enum class AttemptKind { NOR, NAND };

// Up to ten attempts with a pause of one second after each failed one but the last.
// pfnOnSuccess runs once after the attempt that succeeded.
template <typename F>
int RunAttempts(const ToolCmd &stCmd, AttemptKind enKind, F pfnOnSuccess) {
    for (int iAttempt = 0; iAttempt < kAttempts; ++iAttempt) {
        int iRet = RunTool(stCmd);
        if (iRet == 0) {
            pfnOnSuccess();
            return 0;
        }
        if (enKind == AttemptKind::NOR) UPDATE_Log("NOR flash write failed[%d] error [%d]\n", iAttempt, iRet);
        else UPDATE_Log("NAND flash write failed[%d].\n", iAttempt);
        if (iAttempt == kAttempts - 1) {
            UPDATE_Log(enKind == AttemptKind::NOR ? "NOR flash write final failed.\n"
                                                  : "NAND flash write final failed.\n");
            return -1;
        }
        PLATFORM_Sleep(1);
    }
    return -1;
}

bool IsRole(unsigned uiRole, const char *pszDev) {
    return UPDATE_IsRoleDevice(g_pstPlatformInfo, uiRole, pszDev);
}

void SetSyncMmap() {
    NVRAM_ENV_S stEnv {};
    FUNC_CopyText(stEnv.szName, "sync_mmap");
    FUNC_CopyText(stEnv.szValue, "1");
    (void)SetEnvToFlash(&stEnv);
}

// What differs between the package writer and the image writer.
struct WriterKind {
    const char *pszToolHost;
    bool bRootTests;  // the kernel command line decides the special NAND paths
    bool bImage;      // NOR copies into the target device itself, not the whole flash
};

int Write(const WriterKind &stKind, const char *pszDev, const char *pszFile, uint32_t ulFlashType,
          uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    const char *pszDevText = pszDev ? pszDev : "";
    const char *pszFileText = pszFile ? pszFile : "";
    bool bYaffs2 = false;
    bool bPlainRoot = false;
    if (stKind.bRootTests) {
        bYaffs2 = UPDATE_CmdlineHasYaffs2() == 0;
        bool bJffs2 = UPDATE_CmdlineHasJffs2() == 0;
        bool bSquashfs = UPDATE_CmdlineHasSquashfs() == 0;
        bPlainRoot = !bYaffs2 && !bJffs2 && !bSquashfs;
    }
    bool bProgramRole = IsRole(PLATFORM_PART_PROGRAM, pszDev) || IsRole(PLATFORM_PART_WEB, pszDev);
    bool bProgramClass = stKind.bRootTests ? bYaffs2 && bProgramRole : bProgramRole;
    bool bUboot = IsRole(PLATFORM_PART_UBOOT, pszDev);
    bool bTvConfig = IsRole(PLATFORM_PART_TVCONFIG, pszDev);
    bool bSpecialNand = bPlainRoot && (bUboot || bTvConfig);
    bool bConfig = IsRole(PLATFORM_PART_CONFIG, pszDev);

    UPDATE_Log("Begin write flash, mtd:%s\n", pszDevText);

    // An image of no bytes would leave its partition erased and empty: a kernel or program
    // partition so written no longer boots. Only the configuration partition is meant to be
    // left erased.
    if (!bConfig && ulFileLength == 0) {
        UPDATE_Log("No image for %s, nothing erased or written.\n", pszDevText);
        return -1;
    }

    if (ulFlashType == PLATFORM_FLASH_NOR) {
        ToolCmd stCmd = bConfig ? MakeCmd({stKind.pszToolHost, "flash_eraseall", pszDevText})
                                : MakeCmd({stKind.pszToolHost, "flashcp", "-g", Num(ulFileOffset),
                                           "-l", Num(ulFileLength), "-o", Num(ulFlashOffset),
                                           pszFileText, stKind.bImage ? pszDevText : kWholeFlash});
        UPDATE_Log("%s\n", stCmd.strText.c_str());
        if (RunAttempts(stCmd, AttemptKind::NOR, [] {}) != 0) return -1;
        UPDATE_Log("Write flash over.\n");
        return 0;
    }

    if (bConfig && bPlainRoot) {
        // The configuration partition of a plain root is left alone; its runtime copy goes.
        std::string strRm = "rm -rf " + PLATFORM_ShellPath("/var/runtime") + "/*";
        (void)FUNC_RunShellCmd(strRm.c_str());
        UPDATE_Log("rm -rf /var/runtime/*.\n");
        return 0;
    }

    ToolCmd stErase = MakeCmd({stKind.pszToolHost, "flash_eraseall", pszDevText});
    UPDATE_Log("%s\n", stErase.strText.c_str());
    int iRet = RunTool(stErase);
    if (iRet != 0) {
        UPDATE_LogFileOnly("Erase flash failed, err=%d\n", iRet);
        UPDATE_Log("Erase flash failed.\n");
        return iRet;
    }

    if (!bConfig) {
        ToolCmd stCmd;
        if (bSpecialNand && bUboot) {
            stCmd = MakeCmd({kNandWriteMboot, "-g", Num(ulFileOffset), "-l", Num(ulFileLength), "-m",
                             pszFileText});
            std::printf("MTD_BOOTLOAD\n");
        } else if (bSpecialNand && bTvConfig) {
            stCmd = MakeCmd({kUbiUpdateVol, kUbiVolume, "--skip", Num(ulFileOffset), "-s",
                             Num(ulFileLength), pszFileText});
            std::printf("MTD_BOOTLOAD\n");
        } else {
            stCmd = MakeCmd({kNandWrite, bProgramClass ? "-o" : "-p", pszDevText, "-g",
                             Num(ulFileOffset), "-l", Num(ulFileLength), "-m", pszFileText});
            if (bProgramClass && stKind.bRootTests) std::printf("MTD_PROGRAM\n");
        }
        std::fflush(stdout);
        UPDATE_Log("%s\n", stCmd.strText.c_str());
        bool bSync = bPlainRoot && bTvConfig;
        if (RunAttempts(stCmd, AttemptKind::NAND, [bSync] {
                if (bSync) SetSyncMmap();
            }) != 0) {
            return -1;
        }
    }
    UPDATE_Log("Write flash over.\n");
    return 0;
}

}  // namespace

int UPDATE_WriteFlash(const char *pszDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    return Write({kPkgToolHost, true, false}, pszDev, pszBinFile, ulFlashType, ulFileOffset,
                 ulFileLength, ulFlashOffset);
}

int UPDATE_WriteFlashImage(const char *pszDev, const char *pszImageFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    return Write({kSysToolHost, false, true}, pszDev, pszImageFile, ulFlashType, ulFileOffset,
                 ulFileLength, ulFlashOffset);
}

int UPDATE_CountMtd() {
    UniqueFile fileMtd(PLATFORM_Fopen("/proc/mtd", "r"));
    if (!fileMtd) {
        UPDATE_Log("Failed to open %s\n", std::strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    while (std::fgets(szLine, sizeof(szLine), fileMtd.Get()) != nullptr) {
        if (std::strncmp(szLine, "mtd", 3) == 0) ++iCount;
    }
    return iCount;
}

void UPDATE_KillJffs2Gc() {
    int iCount = UPDATE_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[UPDATE_CMD_LEN];
        FUNC_FormatText(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_Log("kill cmd %s\n", szCmd);
        (void)FUNC_RunShellCmd(szCmd);
    }
}

int SetEnvToFlash(NVRAM_ENV_S *pstEnv) {
    UniqueFd fdNvram(PLATFORM_Open(kNvramDev, O_RDWR));
    if (!fdNvram) {
        std::printf("open %s failed in %s at line %d\n", kNvramDev, "SetEnvToFlash", __LINE__);
        std::fflush(stdout);
        return -1;
    }
    if (pstEnv == nullptr || PLATFORM_NvramIoctl(fdNvram.Get(), PLATFORM_NVRAM_SET, pstEnv) < 0) {
        if (pstEnv == nullptr) errno = EFAULT;
        std::printf("Failed to set nvram value(%s) of %s, errno(%s)\n", pstEnv ? pstEnv->szValue : "",
                    pstEnv ? pstEnv->szName : "", std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    return 0;
}
