#include "install/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/mtd_fd.h"
#include "common/log.h"
#include "common/profiles.h"
#include "common/text.h"
#include "package/crc.h"
#include "package/identity.h"
#include "platform/io.h"
#include "platform/mtd.h"

namespace {

constexpr uint32_t kOldEnvSize = 0x80000;  // images before the threshold
constexpr uint32_t kNewEnvSize = 0x20000;  // images at or after it
constexpr uint32_t kBufferSize = 0x80000;  // the larger of the two
constexpr size_t kIoChunk = 0x10000;       // a whole number of NAND pages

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

// Reads exactly ulLen bytes from the current position; false on an error or a short read.
bool ReadFull(int iFd, unsigned char *pucBuf, size_t ulLen) {
    return PLATFORM_ReadExactly(PLATFORM_MtdRead, iFd, pucBuf, ulLen);
}

// Writes ulLen bytes from the current position; the failing call's result, -1 for a short
// write, or 0.
int WriteFull(int iFd, const unsigned char *pucBuf, size_t ulLen) {
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        size_t ulChunk = ulLen - ulDone < kIoChunk ? ulLen - ulDone : kIoChunk;
        ssize_t iLen = PLATFORM_MtdWrite(iFd, pucBuf + ulDone, ulChunk);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return ulDone ? -1 : static_cast<int>(iLen);
        if (iLen == 0) return -1;
        ulDone += static_cast<size_t>(iLen);
    }
    return 0;
}

// Seeks to llAt without a message; true when it landed there.
bool SeekTo(int iFd, off_t llAt) { return PLATFORM_MtdLseek(iFd, llAt, SEEK_SET) == llAt; }

// Seeks to 0; 0 on success, otherwise the seek's result (never 0).
int SeekStart(int iFd) {
    off_t llRet = PLATFORM_MtdLseek(iFd, 0, SEEK_SET);
    if (llRet == 0) return 0;
    UPDATE_Log("Failed to opt file postion\n");
    return llRet < 0 ? static_cast<int>(llRet) : -1;
}

uint32_t LoadWord(const unsigned char *pucAt) {
    return static_cast<uint32_t>(pucAt[0]) | static_cast<uint32_t>(pucAt[1]) << 8 |
           static_cast<uint32_t>(pucAt[2]) << 16 | static_cast<uint32_t>(pucAt[3]) << 24;
}

void StoreWord(unsigned char *pucAt, uint32_t ulValue) {
    for (int i = 0; i < 4; ++i) pucAt[i] = static_cast<unsigned char>(ulValue >> (8 * i));
}

// One environment copy: its partition, the bytes read from it before anything changed, and
// whether they hold an environment the boot loader accepts.
struct EnvCopy {
    const char *pszDev = nullptr;  // "/dev/mtd2"
    const char *pszTag = nullptr;  // "Env" or "BakEnv", the prefix of its messages
    UniqueMtdFd fd;
    uint32_t ulSize = 0;  // partition size
    uint32_t ulEraseSize = 0;
    uint32_t ulRegion = 0;  // erased and rewritten: the environment in whole blocks
    uint32_t ulRead = 0;    // read: as much of the larger environment as the partition holds
    unsigned char *pucOld = nullptr;
    uint32_t ulCrcNew = 0;  // CRC-32 of bytes 4 to 128 KiB - 1 of pucOld
    uint32_t ulCrcOld = 0;  // of bytes 4 to 512 KiB - 1, when the partition holds them
    bool bValid = false;
};

// The buffers one rewrite works with.
struct EnvWork {
    uint32_t ulEnvSize = 0;
    unsigned char *pucImage = nullptr;  // what a copy is to hold, ulRegion bytes
    unsigned char *pucCheck = nullptr;  // kIoChunk bytes for reading back
    erase_info_user *pstErase = nullptr;
};

// Checksums the copy over both environment sizes in one pass (the 512 KiB one continues the
// 128 KiB one) and finds it valid when its checksum word matches either: an environment of the
// boot loader now installed or of the one being installed.
void CheckCopy(EnvCopy *pstCopy) {
    uint32_t ulStored = LoadWord(pstCopy->pucOld);
    pstCopy->ulCrcNew = FUNC_Crc32(0, pstCopy->pucOld + 4, kNewEnvSize - 4);
    pstCopy->bValid = ulStored == pstCopy->ulCrcNew;
    if (pstCopy->ulRead >= kOldEnvSize) {
        pstCopy->ulCrcOld =
            FUNC_Crc32(pstCopy->ulCrcNew, pstCopy->pucOld + kNewEnvSize, kOldEnvSize - kNewEnvSize);
        pstCopy->bValid = pstCopy->bValid || ulStored == pstCopy->ulCrcOld;
    }
}

// Compares ulLen bytes of flash at llAt with pucWant; false on a difference or a failed read.
bool FlashEquals(const EnvCopy &stCopy, const EnvWork &stWork, off_t llAt,
                 const unsigned char *pucWant, size_t ulLen) {
    if (!SeekTo(stCopy.fd.Get(), llAt)) return false;
    for (size_t ulDone = 0; ulDone < ulLen;) {
        size_t ulChunk = ulLen - ulDone < kIoChunk ? ulLen - ulDone : kIoChunk;
        if (!ReadFull(stCopy.fd.Get(), stWork.pucCheck, ulChunk) ||
            std::memcmp(stWork.pucCheck, pucWant + ulDone, ulChunk) != 0) {
            return false;
        }
        ulDone += ulChunk;
    }
    return true;
}

// True when ulLen bytes of flash at llAt read as erased.
bool FlashErased(const EnvCopy &stCopy, const EnvWork &stWork, off_t llAt, size_t ulLen) {
    if (!SeekTo(stCopy.fd.Get(), llAt)) return false;
    for (size_t ulDone = 0; ulDone < ulLen;) {
        size_t ulChunk = ulLen - ulDone < kIoChunk ? ulLen - ulDone : kIoChunk;
        if (!ReadFull(stCopy.fd.Get(), stWork.pucCheck, ulChunk)) return false;
        for (size_t i = 0; i < ulChunk; ++i) {
            if (stWork.pucCheck[i] != 0xFF) return false;
        }
        ulDone += ulChunk;
    }
    return true;
}

// After a failure that may have changed the copy: puts back, block by block, the bytes read
// before anything changed. A block that still holds them is left alone, an erased one is
// written, anything else is erased first, so a block that refuses an erase does not stop the
// others from being restored.
void WriteBack(const EnvCopy &stCopy, const EnvWork &stWork) {
    bool bOk = true;
    for (uint32_t ulBlock = 0; ulBlock < stCopy.ulRegion; ulBlock += stCopy.ulEraseSize) {
        const unsigned char *pucOld = stCopy.pucOld + ulBlock;
        if (FlashEquals(stCopy, stWork, ulBlock, pucOld, stCopy.ulEraseSize)) continue;
        if (!FlashErased(stCopy, stWork, ulBlock, stCopy.ulEraseSize)) {
            erase_info_user stBlock{ulBlock, stCopy.ulEraseSize};
            if (PLATFORM_MtdIoctl(stCopy.fd.Get(), MEMERASE, &stBlock) != 0) {
                bOk = false;
                continue;
            }
        }
        if (!SeekTo(stCopy.fd.Get(), ulBlock) ||
            WriteFull(stCopy.fd.Get(), pucOld, stCopy.ulEraseSize) != 0 ||
            !FlashEquals(stCopy, stWork, ulBlock, pucOld, stCopy.ulEraseSize)) {
            bOk = false;
        }
    }
    if (bOk) UPDATE_Log("%s written back as it was read\n", stCopy.pszDev);
    else UPDATE_Log("Failed to write back %s\n", stCopy.pszDev);
}

// Rewrites one copy completely with the environment of stFrom (itself or its twin), its
// checksum over the environment size: erase, write, read back and compare. A copy that already
// holds exactly that is not touched. Any failure once the erase has been asked for writes the
// old bytes back before the failure is returned.
int RewriteCopy(const EnvCopy &stCopy, const EnvCopy &stFrom, const EnvWork &stWork) {
    std::memcpy(stWork.pucImage, stCopy.pucOld, stCopy.ulRegion);
    std::memcpy(stWork.pucImage, stFrom.pucOld, stWork.ulEnvSize);
    // The data bytes are stFrom's, so is their checksum.
    StoreWord(stWork.pucImage, stWork.ulEnvSize == kNewEnvSize ? stFrom.ulCrcNew : stFrom.ulCrcOld);
    if (std::memcmp(stWork.pucImage, stCopy.pucOld, stCopy.ulRegion) == 0) return 0;

    int iFd = stCopy.fd.Get();
    if (int iRet = SeekStart(iFd)) return iRet;
    stWork.pstErase->start = 0;
    stWork.pstErase->length = stCopy.ulRegion;
    int iRet = PLATFORM_MtdIoctl(iFd, MEMERASE, stWork.pstErase);
    if (iRet != 0) {
        UPDATE_Log("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", stCopy.pszTag,
                   stWork.pstErase->start, stWork.pstErase->length, iRet);
        WriteBack(stCopy, stWork);
        return iRet;
    }
    iRet = SeekStart(iFd);
    if (iRet == 0) {
        iRet = WriteFull(iFd, stWork.pucImage, stCopy.ulRegion);
        if (iRet != 0) UPDATE_Log("Failed to wirte bakenv");
    }
    if (iRet == 0 && !FlashEquals(stCopy, stWork, 0, stWork.pucImage, stCopy.ulRegion)) {
        UPDATE_Log("%s read back differs from what was written\n", stCopy.pszDev);
        iRet = -1;
    }
    if (iRet != 0) WriteBack(stCopy, stWork);
    return iRet;
}

// Opens a copy and learns its geometry; -1 with the message when either fails.
int OpenCopy(EnvCopy *pstCopy) {
    pstCopy->fd.Reset(PLATFORM_MtdOpen(pstCopy->pszDev, O_RDWR | O_SYNC));
    if (!pstCopy->fd) {
        UPDATE_Log("Failed to open %s\n", pstCopy->pszDev);
        return -1;
    }
    mtd_info_user stInfo{};
    if (PLATFORM_MtdIoctl(pstCopy->fd.Get(), MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        UPDATE_Log("Failed to get flash info of %s\n", pstCopy->pszDev);
        return -1;
    }
    pstCopy->ulSize = stInfo.size;
    pstCopy->ulEraseSize = stInfo.erasesize;
    return 0;
}

// Refuses, before anything is erased, an environment size that the copy's partition cannot
// hold in whole blocks, and a bad block inside that range.
int AdmitCopy(EnvCopy *pstCopy, uint32_t ulEnvSize) {
    uint64_t ullRegion = (static_cast<uint64_t>(ulEnvSize) + pstCopy->ulEraseSize - 1) /
                         pstCopy->ulEraseSize * pstCopy->ulEraseSize;
    if (ullRegion > pstCopy->ulSize || ullRegion > kBufferSize) {
        UPDATE_Log("Env size 0x%x does not fit %s (0x%x bytes): nothing changed\n", ulEnvSize,
                   pstCopy->pszDev, pstCopy->ulSize);
        return -1;
    }
    pstCopy->ulRegion = static_cast<uint32_t>(ullRegion);
    pstCopy->ulRead = pstCopy->ulSize < kBufferSize ? pstCopy->ulSize : kBufferSize;
    for (uint32_t ulBlock = 0; ulBlock < pstCopy->ulRegion; ulBlock += pstCopy->ulEraseSize) {
        // NOR and NAND drivers without a table answer EOPNOTSUPP: nothing is known bad there.
        long long llOffset = ulBlock;
        if (PLATFORM_MtdIoctl(pstCopy->fd.Get(), MEMGETBADBLOCK, &llOffset) > 0) {
            UPDATE_Log("Bad block at 0x%x of %s inside the environment: nothing changed\n", ulBlock,
                       pstCopy->pszDev);
            return -1;
        }
    }
    return 0;
}

// Reads the copy from its start; -1 with its message when that fails or comes short.
int ReadCopy(EnvCopy *pstCopy) {
    if (!SeekTo(pstCopy->fd.Get(), 0) ||
        !ReadFull(pstCopy->fd.Get(), pstCopy->pucOld, pstCopy->ulRead)) {
        UPDATE_Log("%s Failed to read flash\n", pstCopy->pszTag);
        return -1;
    }
    CheckCopy(pstCopy);
    return 0;
}

// The device of a role, when the profile's layout has the role's record and no role with a
// partition record of its own (kernel, program, web, ...) names the same device.
const char *LaidOutCopy(const PLATFORM_INFO_S &stInfo, unsigned uiRole) {
    const char *pszDev = stInfo.astPart[uiRole].pszDevPath;
    int iRecord = UPDATE_RoleLayoutRecord(uiRole);
    if (pszDev == nullptr || stInfo.pstLayout == nullptr || iRecord < 0 ||
        stInfo.pstLayout->astPart[iRecord].ulSize == 0) {
        return nullptr;
    }
    for (unsigned uiOther = 0; uiOther < PLATFORM_PART_COUNT; ++uiOther) {
        if (uiOther == PLATFORM_PART_ENV || uiOther == PLATFORM_PART_BAKENV ||
            UPDATE_RoleLayoutRecord(uiOther) < 0) {
            continue;
        }
        if (UPDATE_IsRoleDevice(&stInfo, uiOther, pszDev)) return nullptr;
    }
    return pszDev;
}

// Re-stamps the one environment copy of a platform: only a valid copy is rewritten.
int UpdateOneCopy(EnvCopy *pstCopy, const EnvWork &stWork) {
    if (OpenCopy(pstCopy) != 0 || AdmitCopy(pstCopy, stWork.ulEnvSize) != 0 ||
        ReadCopy(pstCopy) != 0) {
        return -1;
    }
    if (!pstCopy->bValid) {
        UPDATE_Log("%s holds no valid environment: left as it is\n", pstCopy->pszDev);
        return 0;
    }
    return RewriteCopy(*pstCopy, *pstCopy, stWork);
}

}  // namespace

int UPDATE_EnvCopyDevices(const PLATFORM_INFO_S *pstInfo, const char *apszDev[2]) {
    apszDev[0] = apszDev[1] = nullptr;
    if (pstInfo == nullptr) return 0;
    apszDev[0] = LaidOutCopy(*pstInfo, PLATFORM_PART_ENV);
    apszDev[1] = LaidOutCopy(*pstInfo, PLATFORM_PART_BAKENV);
    if (apszDev[0] != nullptr && apszDev[1] != nullptr && std::strcmp(apszDev[0], apszDev[1]) == 0)
        apszDev[1] = nullptr;
    return (apszDev[0] != nullptr) + (apszDev[1] != nullptr);
}

int UPDATE_NeedUpdateEnv() {
    char szUboot[UPDATE_IDENT_LEN] = {0};
    char szBoard[UPDATE_IDENT_LEN] = {0};
    UPDATE_GetUbootVersion(szUboot);
    UPDATE_GetBoardType(szBoard);
    if (std::strncmp(g_szLocalInnerVersion, "QMXTK518L204D07", 15) != 0 &&
        std::strncmp(g_szLocalInnerVersion, "WPLZK518L102D19", 15) != 0) {
        return 0;
    }
    if (std::strcmp(szBoard, "HXQ-T514-M27@32-C") == 0 ||
        std::strcmp(szBoard, "HXQ-T514-M27@64-C") == 0) {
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
    EnvWork stWork;
    stWork.ulEnvSize = ImageBeforeThreshold() ? kOldEnvSize : kNewEnvSize;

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
    std::unique_ptr<unsigned char[]> pucImage(
        new (std::nothrow) unsigned char[kBufferSize + kIoChunk]);
    if (!pucImage) {
        UPDATE_Log("malloc environment image failed.\n");
        return -1;
    }
    std::memset(pucEnv.get(), 0, kBufferSize);
    std::memset(pucBakEnv.get(), 0, kBufferSize);
    stWork.pucImage = pucImage.get();
    stWork.pucCheck = pucImage.get() + kBufferSize;
    stWork.pstErase = pstErase.get();

    // The copies the profile lays out as environments; no other partition is ever written.
    const char *apszDev[2];
    UPDATE_EnvCopyDevices(g_pstPlatformInfo, apszDev);
    EnvCopy stMain;
    stMain.pszDev = apszDev[0];
    stMain.pszTag = "Env";
    stMain.pucOld = pucEnv.get();
    EnvCopy stBak;
    stBak.pszDev = apszDev[1];
    stBak.pszTag = "BakEnv";
    stBak.pucOld = pucBakEnv.get();
    if (stMain.pszDev == nullptr && stBak.pszDev == nullptr) {
        UPDATE_Log("No environment partition on this platform: nothing changed\n");
        return 0;
    }
    if (stBak.pszDev == nullptr) return UpdateOneCopy(&stMain, stWork);
    if (stMain.pszDev == nullptr) return UpdateOneCopy(&stBak, stWork);

    // Everything that can refuse the rewrite is asked before the first erase.
    if (OpenCopy(&stMain) != 0 || OpenCopy(&stBak) != 0) return -1;
    if (AdmitCopy(&stMain, stWork.ulEnvSize) != 0 || AdmitCopy(&stBak, stWork.ulEnvSize) != 0)
        return -1;
    if (ReadCopy(&stMain) != 0 || ReadCopy(&stBak) != 0) return -1;

    // A copy without a valid environment is never given a checksum over what it holds: that
    // would make the boot loader take bytes that were never its variables.
    if (!stMain.bValid && !stBak.bValid) {
        UPDATE_Log("Neither %s nor %s holds a valid environment: both left as they are\n",
                   stMain.pszDev, stBak.pszDev);
        return 0;
    }
    // An invalid copy is restored from its twin first; then the twin is re-stamped. Each copy is
    // finished and checked before the other is touched, so one of them always stays valid.
    EnvCopy *pstFirst = !stMain.bValid || stBak.bValid ? &stMain : &stBak;
    EnvCopy *pstSecond = pstFirst == &stMain ? &stBak : &stMain;
    const EnvCopy *pstFrom = pstFirst->bValid ? pstFirst : pstSecond;
    if (!pstFirst->bValid) {
        UPDATE_Log("%s holds no valid environment: restoring it from %s\n", pstFirst->pszDev,
                   pstSecond->pszDev);
    }
    if (int iRet = RewriteCopy(*pstFirst, *pstFrom, stWork)) return iRet;
    return RewriteCopy(*pstSecond, *pstSecond, stWork);
}

namespace {

// The environment size a copy's checksum holds for: 128 KiB, 512 KiB, or its whole partition
// when that is smaller than both (an environment block of 64 KiB on NOR); 0 when none.
uint32_t ValidSize(const EnvCopy &stCopy) {
    const uint32_t ulStored = LoadWord(stCopy.pucOld);
    if (stCopy.ulRead >= kNewEnvSize &&
        ulStored == FUNC_Crc32(0, stCopy.pucOld + 4, kNewEnvSize - 4)) {
        return kNewEnvSize;
    }
    if (stCopy.ulRead >= kOldEnvSize &&
        ulStored == FUNC_Crc32(0, stCopy.pucOld + 4, kOldEnvSize - 4)) {
        return kOldEnvSize;
    }
    if (stCopy.ulSize < kNewEnvSize && stCopy.ulRead == stCopy.ulSize && stCopy.ulSize > 4 &&
        ulStored == FUNC_Crc32(0, stCopy.pucOld + 4, stCopy.ulSize - 4)) {
        return stCopy.ulSize;
    }
    return 0;
}

// The variables of an environment of ulSize bytes at pucEnv with astVars set or removed, laid
// into pucOut (ulSize bytes, checksum first): the other entries keep their order, a changed
// one its place, a new one goes last; after the list's end the fill byte the old area had
// there. False when the entries do not fit.
bool EditEnv(const unsigned char *pucEnv, uint32_t ulSize, const UPDATE_ENV_VAR_S *astVars,
             size_t ulCount, unsigned char *pucOut) {
    std::vector<std::string> vecEntries;
    size_t ulAt = 4;
    while (ulAt < ulSize && pucEnv[ulAt] != '\0') {
        const unsigned char *pucEnd =
            static_cast<const unsigned char *>(std::memchr(pucEnv + ulAt, '\0', ulSize - ulAt));
        size_t ulLen = pucEnd ? static_cast<size_t>(pucEnd - (pucEnv + ulAt)) : ulSize - ulAt;
        vecEntries.emplace_back(reinterpret_cast<const char *>(pucEnv + ulAt), ulLen);
        ulAt += ulLen + 1;
    }
    const unsigned char ucFill = ulAt + 1 < ulSize ? pucEnv[ulAt + 1] : 0;
    for (size_t i = 0; i < ulCount; ++i) {
        const std::string strKey = std::string(astVars[i].pszName) + "=";
        bool bPlaced = false;
        for (size_t j = 0; j < vecEntries.size();) {
            if (vecEntries[j].compare(0, strKey.size(), strKey) != 0) {
                ++j;
                continue;
            }
            if (astVars[i].pszValue != nullptr && !bPlaced) {
                vecEntries[j] = strKey + astVars[i].pszValue;
                bPlaced = true;
                ++j;
            } else {
                vecEntries.erase(vecEntries.begin() + static_cast<std::ptrdiff_t>(j));
            }
        }
        if (astVars[i].pszValue != nullptr && !bPlaced)
            vecEntries.push_back(strKey + astVars[i].pszValue);
    }
    std::memset(pucOut, ucFill, ulSize);
    size_t ulOut = 4;
    for (const auto &strEntry : vecEntries) {
        if (ulOut + strEntry.size() + 2 > ulSize) return false;
        std::memcpy(pucOut + ulOut, strEntry.data(), strEntry.size());
        ulOut += strEntry.size();
        pucOut[ulOut++] = '\0';
    }
    if (ulOut + 1 > ulSize) return false;
    pucOut[ulOut] = '\0';
    StoreWord(pucOut, FUNC_Crc32(0, pucOut + 4, ulSize - 4));
    return true;
}

}  // namespace

int UPDATE_SetEnvVars(const UPDATE_ENV_VAR_S *astVars, size_t ulCount) {
    // Only the partitions the profile lays out as environments are ever written.
    const char *apszCopies[2];
    UPDATE_EnvCopyDevices(g_pstPlatformInfo, apszCopies);
    const char *pszMain = apszCopies[0];
    const char *pszBak = apszCopies[1];
    if (pszMain == nullptr || pszBak == nullptr) {
        UPDATE_Log("This recorder has no two environment copies: nothing changed\n");
        return -1;
    }
    std::unique_ptr<unsigned char[]> pucBuffers(
        new (std::nothrow) unsigned char[4 * kBufferSize + kIoChunk]);
    std::unique_ptr<erase_info_user> pstErase(new (std::nothrow) erase_info_user{});
    if (!pucBuffers || !pstErase) {
        UPDATE_Log("malloc environment failed.\n");
        return -1;
    }
    std::memset(pucBuffers.get(), 0, 4 * kBufferSize);
    EnvCopy astCopy[2];
    astCopy[0].pszDev = pszMain;
    astCopy[0].pszTag = "Env";
    astCopy[0].pucOld = pucBuffers.get();
    astCopy[1].pszDev = pszBak;
    astCopy[1].pszTag = "BakEnv";
    astCopy[1].pucOld = pucBuffers.get() + kBufferSize;
    unsigned char *apucNew[2] = {pucBuffers.get() + 2 * kBufferSize,
                                 pucBuffers.get() + 3 * kBufferSize};

    // Everything that can refuse the rewrite is asked before the first erase.
    uint32_t aulSize[2] = {0, 0};
    for (EnvCopy &stCopy : astCopy) {
        if (OpenCopy(&stCopy) != 0) return -1;
        stCopy.ulRead = stCopy.ulSize < kBufferSize ? stCopy.ulSize : kBufferSize;
        if (ReadCopy(&stCopy) != 0) return -1;
    }
    for (int i = 0; i < 2; ++i) aulSize[i] = ValidSize(astCopy[i]);
    if (aulSize[0] == 0 && aulSize[1] == 0) {
        UPDATE_Log(
            "Neither %s nor %s holds a valid environment: the boot-loader variables can "
            "not be set\n",
            astCopy[0].pszDev, astCopy[1].pszDev);
        return -1;
    }
    // A copy without a valid environment takes its twin's variables, at the twin's size when
    // its partition holds that, else at the largest size that fits.
    int aiFrom[2] = {0, 1};
    for (int i = 0; i < 2; ++i) {
        if (aulSize[i] != 0) continue;
        aiFrom[i] = 1 - i;
        const uint32_t ulTwin = aulSize[1 - i];
        aulSize[i] = ulTwin <= astCopy[i].ulSize
                         ? ulTwin
                         : (kNewEnvSize <= astCopy[i].ulSize ? kNewEnvSize : astCopy[i].ulSize);
    }
    for (int i = 0; i < 2; ++i) {
        if (AdmitCopy(&astCopy[i], aulSize[i]) != 0) return -1;
        const EnvCopy &stFrom = astCopy[aiFrom[i]];
        if (aulSize[i] > stFrom.ulRead ||
            !EditEnv(stFrom.pucOld, aulSize[i], astVars, ulCount, apucNew[i])) {
            UPDATE_Log("The boot-loader variables do not fit %s: nothing changed\n",
                       astCopy[i].pszDev);
            return -1;
        }
    }
    std::unique_ptr<unsigned char[]> pucWork(
        new (std::nothrow) unsigned char[kBufferSize + kIoChunk]);
    if (!pucWork) {
        UPDATE_Log("malloc environment image failed.\n");
        return -1;
    }
    // An invalid copy goes first; with both valid, the main copy. Each is finished and checked
    // before the other is touched.
    const int iFirst = aiFrom[1] != 1 ? 1 : 0;
    for (int iStep = 0; iStep < 2; ++iStep) {
        const int i = iStep == 0 ? iFirst : 1 - iFirst;
        if (aiFrom[i] != i) {
            UPDATE_Log("%s holds no valid environment: restoring it from %s\n", astCopy[i].pszDev,
                       astCopy[1 - i].pszDev);
        }
        EnvCopy stNew;
        stNew.pucOld = apucNew[i];
        stNew.ulCrcNew = stNew.ulCrcOld = LoadWord(apucNew[i]);
        EnvWork stWork;
        stWork.ulEnvSize = aulSize[i];
        stWork.pucImage = pucWork.get();
        stWork.pucCheck = pucWork.get() + kBufferSize;
        stWork.pstErase = pstErase.get();
        if (int iRet = RewriteCopy(astCopy[i], stNew, stWork)) return iRet;
    }
    return 0;
}

int UPDATE_GetEnvVar(const char *pszName, char *pszValue, size_t ulLen) {
    const char *apszDev[2];
    UPDATE_EnvCopyDevices(g_pstPlatformInfo, apszDev);
    std::unique_ptr<unsigned char[]> pucBuffer(new (std::nothrow) unsigned char[kBufferSize]);
    if (!pucBuffer) return -1;
    const std::string strKey = std::string(pszName) + "=";
    for (const char *pszDev : apszDev) {
        if (pszDev == nullptr) continue;
        std::memset(pucBuffer.get(), 0, kBufferSize);
        EnvCopy stCopy;
        stCopy.pszDev = pszDev;
        stCopy.pszTag = "Env";
        stCopy.pucOld = pucBuffer.get();
        if (OpenCopy(&stCopy) != 0) continue;
        stCopy.ulRead = stCopy.ulSize < kBufferSize ? stCopy.ulSize : kBufferSize;
        if (ReadCopy(&stCopy) != 0) continue;
        const uint32_t ulSize = ValidSize(stCopy);
        if (ulSize == 0) continue;
        size_t ulAt = 4;
        while (ulAt < ulSize && stCopy.pucOld[ulAt] != '\0') {
            const char *pszEntry = reinterpret_cast<const char *>(stCopy.pucOld + ulAt);
            size_t ulEntry = strnlen(pszEntry, ulSize - ulAt);
            if (ulEntry >= strKey.size() &&
                std::memcmp(pszEntry, strKey.data(), strKey.size()) == 0) {
                std::string strValue(pszEntry + strKey.size(), ulEntry - strKey.size());
                FUNC_CopyText(pszValue, ulLen, strValue.c_str());
                return 1;
            }
            ulAt += ulEntry + 1;
        }
        return 0;
    }
    return -1;
}
