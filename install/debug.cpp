// Single-image debug mode (one raw image onto the partition of its role) and the NOR flash unlock.
#include "install/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "acquire/fetch.h"
#include "acquire/progress.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/mtd_fd.h"
#include "common/text.h"
#include "install/flash_writer.h"
#include "package/signature.h"
#include "common/profiles.h"
#include "platform/device.h"
#include "platform/mtd.h"

namespace {

struct DEBUG_IMAGE_S {
    uint16_t usBit;
    unsigned uiRole;
    const char *pszName;
    const char *pszLocal;
};

// Tested in this order; the first bit present decides.
constexpr DEBUG_IMAGE_S g_astDebugImages[] = {
    {UPDATE_TYPE_KERNEL, PLATFORM_PART_KERNEL, "uImage", "/tmp/uImage"},
    {UPDATE_TYPE_PROGRAM, PLATFORM_PART_PROGRAM, "program.img", "/tmp/program.img"},
    {UPDATE_TYPE_ACTIVEX, PLATFORM_PART_WEB, "activex.img", "/tmp/activex.img"},
    {UPDATE_TYPE_UBOOT, PLATFORM_PART_UBOOT, "u-boot.bin", "/tmp/u-boot.bin"},
    {UPDATE_TYPE_SLAVE_UBOOT, PLATFORM_PART_SLAVE_UBOOT, "u-boot_slave.bin",
     "/tmp/u-boot_slave.bin"},
    {UPDATE_TYPE_SLAVE_KERNEL, PLATFORM_PART_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave"},
    {UPDATE_TYPE_SLAVE_PROGRAM, PLATFORM_PART_SLAVE_PROGRAM, "program_slave.img",
     "/tmp/program_slave.img"},
};

constexpr unsigned kFetchAttempts = 3;

bool IsTftpKind(uint16_t usTrans) {
    return usTrans == UPDATE_TRANS_TFTP || usTrans == UPDATE_TRANS_TFTP_ALT;
}
bool IsFetchKind(uint16_t usTrans) { return IsTftpKind(usTrans) || usTrans == UPDATE_TRANS_FTP; }

}  // namespace

long long UPDATE_GetFileSize(const char *pszPath) {
    struct stat stStat {};
    if (pszPath == nullptr || PLATFORM_Stat(pszPath, &stStat) != 0) return -1;
    return static_cast<long long>(stStat.st_size);
}

int UPDATE_DebugUpdate(const UPDATE_PARAM_S *pstParam) {
    const DEBUG_IMAGE_S *pstImage = nullptr;
    for (const auto &stImage : g_astDebugImages) {
        if (pstParam && (pstParam->UpdateType & stImage.usBit)) {
            pstImage = &stImage;
            break;
        }
    }
    const char *pszDev = pstImage && g_pstPlatformInfo
                             ? g_pstPlatformInfo->astPart[pstImage->uiRole].pszDevPath
                             : nullptr;
    // A kind whose partition the platform lacks is refused like an unknown one, before any fetch.
    if (pstImage == nullptr || pszDev == nullptr) {
        UPDATE_Log("not support this type, please check you param!\n");
        return -1;
    }

    // A raw image carries no signature: a recorder that takes signed packages only takes no raw
    // image either, unless the build allows it (UPDATE_DEBUG_RAW_WITH_KEY).
    if (UPDATE_LoadKeyring().bArmed) {
#ifdef UPDATE_DEBUG_RAW_WITH_KEY
        UPDATE_Log(
            "debug mode: %s carries no signature; this build writes it although the recorder has a "
            "package key.\n",
            pstImage->pszName);
#else
        UPDATE_Log(
            "debug mode refused: this recorder has a package key and takes signed packages only; the "
            "raw image %s carries no signature. Nothing written.\n",
            pstImage->pszName);
        return -4;
#endif
    }

    bool bFetch = IsFetchKind(pstParam->TransType);
    char szRemote[UPDATE_PATH_LEN] = {0};
    char szImageFile[UPDATE_PATH_LEN] = {0};
    if (pstParam->PathFlag == 1 && bFetch) {
        FUNC_FormatText(szRemote, sizeof(szRemote), "%s/%s", pstParam->path, pstImage->pszName);
        FUNC_CopyText(szImageFile, pstImage->pszLocal);
    } else if (pstParam->PathFlag == 1) {
        FUNC_FormatText(szImageFile, sizeof(szImageFile), "%s/%s", pstParam->path,
                        pstImage->pszName);
    } else {
        FUNC_CopyText(szRemote, pstImage->pszName);
        FUNC_CopyText(szImageFile, pstImage->pszLocal);
    }

    // The fetch command: every value is one argument of its own, never seen by a shell.
    UPDATE_LOAD_CMD_S stCmd{};
    if (bFetch) {
        UPDATE_BuildFetchCmd(UPDATE_FETCH_FORM_E::IMAGE,
                             IsTftpKind(pstParam->TransType) ? UPDATE_TRANS_TFTP : UPDATE_TRANS_FTP,
                             pstParam->remote, pstParam->user, pstParam->password, szRemote,
                             szImageFile, &stCmd);
    }

    UPDATE_SetUpdateRate(5);
    if (g_bDaemonStopped == 0) UPDATE_StopDaemons();
    UPDATE_SetUpdateRate(10);

    if (bFetch) {
        UPDATE_LogFileOnly("loadinging....\n");
        UPDATE_LogFileOnly("loading cmd: %s\n", stCmd.szLine);
        std::printf("\n");
        std::fflush(stdout);
        if (UPDATE_RunFetchCmd(stCmd, kFetchAttempts, false) != 0) {
            UPDATE_Log("load image file failed! please try again!\n");
            return -1;
        }
        UPDATE_LogFileOnly("loading done!\n");
    }
    UPDATE_SetUpdateRate(40);

    // No write without a known length: a missing or unreadable image, an empty one or one
    // beyond the tools' 32-bit lengths would erase the partition and leave it empty or cut.
    long long llSize = UPDATE_GetFileSize(szImageFile);
    if (llSize <= 0 || llSize > static_cast<long long>(UINT32_MAX)) {
        if (llSize < 0) {
            UPDATE_Log("can not get the size of image file %s (%s), nothing written!\n",
                       szImageFile, std::strerror(errno));
        } else {
            UPDATE_Log("image file %s has an unusable size %lld, nothing written!\n", szImageFile,
                       llSize);
        }
        return -1;
    }
    // The image must fit its partition (counting its bad blocks) before the partition is erased.
    if (UPDATE_CheckFlashRoom(pstImage->pszName, pszDev, g_pstPlatformInfo->ulFlashType, true,
                              static_cast<uint32_t>(llSize), 0) != 0) {
        return -1;
    }
    int iRet = UPDATE_WriteFlashImage(pszDev, szImageFile, g_pstPlatformInfo->ulFlashType, 0,
                                      static_cast<uint32_t>(llSize), 0);
    if (iRet != 0) {
        UPDATE_Log("update uImage failed.\n");
        return iRet;
    }
    return 0;
}

void UPDATE_UnlockFlash() {
    if (g_pstPlatformInfo == nullptr || g_pstPlatformInfo->ulFlashType != PLATFORM_FLASH_NOR)
        return;
    UniqueMtdFd fdFlash(PLATFORM_MtdOpen("/dev/mtd0", O_RDWR));
    if (!fdFlash) {
        UPDATE_Log("failed to open %s, error %s!\n", "/dev/mtd0", std::strerror(errno));
        return;
    }
    mtd_info_user stInfo{};
    if (PLATFORM_MtdIoctl(fdFlash.Get(), MEMGETINFO, &stInfo) < 0) {
        UPDATE_Log("failed to get mtd info, error %s\n", std::strerror(errno));
        return;
    }
    erase_info_user stRange{0, stInfo.size};
    if (PLATFORM_MtdIoctl(fdFlash.Get(), MEMUNLOCK, &stRange) < 0) {
        UPDATE_Log("failed to unlock flash, error %s\n", std::strerror(errno));
        return;
    }
    UPDATE_Log("unlock flash success!\n");
}
