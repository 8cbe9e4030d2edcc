#include "install/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "common/log.h"
#include "package/crc.h"
#include "package/identity.h"
#include "platform/mtd.h"

namespace {

constexpr uint32_t kOldEnvSize = 0x80000;  // images before the threshold
constexpr uint32_t kNewEnvSize = 0x20000;  // images at or after it
constexpr uint32_t kBufferSize = 0x80000;
constexpr size_t kWriteChunk = 0x10000;

// Two characters of a text from position ulPos, compared as strncmp would: a text that ends
// earlier yields its terminator.
int CompareField(const char *pszText, size_t ulPos, const char *pszWith) {
    size_t ulLen = strnlen(pszText, 256);
    char szField[3] = {0, 0, 0};
    if (ulPos < ulLen) szField[0] = pszText[ulPos];
    if (szField[0] != '\0' && ulPos + 1 < ulLen) szField[1] = pszText[ulPos + 1];
    return std::strcmp(szField, pszWith);
}

// The package image is before the threshold: version field A below "22", or "22" with B below "15".
bool ImageBeforeThreshold() {
    int iA = CompareField(g_szImagePubVersion, 3, "22");
    return iA < 0 || (iA == 0 && CompareField(g_szImagePubVersion, 6, "15") < 0);
}

// Reads up to ulLen bytes from the start position; -1 when the first read fails.
ssize_t ReadEnv(int iFd, unsigned char *pucBuf, size_t ulLen) {
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t iLen = PLATFORM_MtdRead(iFd, pucBuf + ulDone, ulLen - ulDone);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return ulDone ? static_cast<ssize_t>(ulDone) : -1;
        if (iLen == 0) break;
        ulDone += static_cast<size_t>(iLen);
    }
    return static_cast<ssize_t>(ulDone);
}

// Writes the whole copy; the failing call's result, -1 for a short write, or 0.
int WriteEnv(int iFd, const unsigned char *pucBuf, size_t ulLen) {
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        size_t ulChunk = ulLen - ulDone < kWriteChunk ? ulLen - ulDone : kWriteChunk;
        ssize_t iLen = PLATFORM_MtdWrite(iFd, pucBuf + ulDone, ulChunk);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return ulDone ? -1 : static_cast<int>(iLen);
        if (iLen == 0) return -1;
        ulDone += static_cast<size_t>(iLen);
    }
    return 0;
}

// Seeks to 0; 0 on success, otherwise the seek's result (never 0).
int SeekStart(int iFd) {
    off_t llRet = PLATFORM_MtdLseek(iFd, 0, SEEK_SET);
    if (llRet == 0) return 0;
    UPDATE_Log("Failed to opt file postion\n");
    return llRet < 0 ? static_cast<int>(llRet) : -1;
}

void StoreCrc(unsigned char *pucEnv, uint32_t ulSize) {
    uint32_t ulCrc = FUNC_Crc32(0, pucEnv + 4, ulSize - 4);
    for (int i = 0; i < 4; ++i) pucEnv[i] = static_cast<unsigned char>(ulCrc >> (8 * i));
}

}  // namespace

int UPDATE_NeedUpdateEnv() {
    char szUboot[UPDATE_IDENT_LEN] = {0};
    char szBoard[UPDATE_IDENT_LEN] = {0};
    UPDATE_GetUbootVersion(szUboot);
    UPDATE_GetBoardType(szBoard);
    if (std::strncmp(g_szLocalInnerVersion, "QMXTK518L204D07", 15) != 0 &&
        std::strncmp(g_szLocalInnerVersion, "WPLZK518L102D19", 15) != 0) {
        return 0;
    }
    if (std::strcmp(szBoard, "HXQ-T514-M27@32-C") == 0 || std::strcmp(szBoard, "HXQ-T514-M27@64-C") == 0) {
        return 0;
    }
    if (ImageBeforeThreshold()) {
        UPDATE_Log("Image need to update env\n");
        return 1;
    }
    if (CompareField(szUboot, 2, "58") < 0) {
        UPDATE_Log("Local need to update env\n");
        return 1;
    }
    return 0;
}

int UPDATE_UpdateEnvCrc() {
    uint32_t ulSize = ImageBeforeThreshold() ? kOldEnvSize : kNewEnvSize;

    std::unique_ptr<unsigned char[]> pucEnv(new (std::nothrow) unsigned char[kBufferSize]);
    if (!pucEnv) {
        UPDATE_Log("malloc environment failed.\n");
        return -1;
    }
    std::unique_ptr<unsigned char[]> pucBakEnv(new (std::nothrow) unsigned char[kBufferSize]);
    if (!pucBakEnv) {
        UPDATE_Log("malloc environment_bak failed.\n");
        return -1;
    }
    std::unique_ptr<erase_info_user> pstErase(new (std::nothrow) erase_info_user{});
    if (!pstErase) {
        UPDATE_Log("malloc FLASH_ERASE_INFO_S failed.\n");
        return -1;
    }
    std::memset(pucEnv.get(), 0, ulSize);
    std::memset(pucBakEnv.get(), 0, ulSize);

    UniqueFd fdEnv(PLATFORM_MtdOpen("/dev/mtd2", O_RDWR | O_SYNC));
    if (!fdEnv) {
        UPDATE_Log("Failed to open /dev/mtd2\n");
        return -1;
    }
    UniqueFd fdBakEnv(PLATFORM_MtdOpen("/dev/mtd7", O_RDWR | O_SYNC));
    if (!fdBakEnv) {
        UPDATE_Log("Failed to open /dev/mtd7\n");
        return -1;
    }

    if (PLATFORM_MtdLseek(fdEnv.Get(), 0, SEEK_SET) != 0 || ReadEnv(fdEnv.Get(), pucEnv.get(), ulSize) < 0) {
        UPDATE_Log("Env Failed to read flash\n");
        return -1;
    }
    if (PLATFORM_MtdLseek(fdBakEnv.Get(), 0, SEEK_SET) != 0 ||
        ReadEnv(fdBakEnv.Get(), pucBakEnv.get(), ulSize) < 0) {
        UPDATE_Log("BakEnv Failed to read flash\n");
        return -1;
    }
    if (int iRet = SeekStart(fdEnv.Get())) return iRet;
    if (int iRet = SeekStart(fdBakEnv.Get())) return iRet;

    StoreCrc(pucEnv.get(), ulSize);
    StoreCrc(pucBakEnv.get(), ulSize);

    // Both copies are erased before either is written.
    pstErase->start = 0;
    pstErase->length = ulSize;
    int iRet = PLATFORM_MtdIoctl(fdEnv.Get(), MEMERASE, pstErase.get());
    if (iRet != 0) {
        UPDATE_Log("Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstErase->start,
                   pstErase->length, iRet);
        return iRet;
    }
    iRet = PLATFORM_MtdIoctl(fdBakEnv.Get(), MEMERASE, pstErase.get());
    if (iRet != 0) {
        UPDATE_Log("BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n",
                   pstErase->start, pstErase->length, iRet);
        // The main copy is already erased: put it back rather than leave the boot loader
        // without any environment.
        if (SeekStart(fdEnv.Get()) == 0 && WriteEnv(fdEnv.Get(), pucEnv.get(), ulSize) != 0) {
            UPDATE_Log("Failed to wirte bakenv");
        }
        return iRet;
    }

    if (int iSeek = SeekStart(fdEnv.Get())) return iSeek;
    if (int iWrite = WriteEnv(fdEnv.Get(), pucEnv.get(), ulSize)) {
        UPDATE_Log("Failed to wirte bakenv");
        return iWrite;
    }
    if (int iSeek = SeekStart(fdBakEnv.Get())) return iSeek;
    if (int iWrite = WriteEnv(fdBakEnv.Get(), pucBakEnv.get(), ulSize)) {
        UPDATE_Log("Failed to wirte bakenv");
        return iWrite;
    }
    return 0;
}
