/*
 * Derives the simulated recorder's device list from a profile and provides its /proc/mtd text and
 * whole-file reads and writes. SIM_GetLayout walks the partition roles, finds each one's layout
 * record through RoleRecord, lets AddDevice merge roles that share a device, and then sorts the
 * list. SIM_FormatProcMtd prints in that order, so the sorting also fixes the order of the text.
 */
#include "sim/simlib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/profiles.h"
#include "platform/io.h"

namespace {

// Layout record of a partition-map role: the updater's own (roles 8 and 9 have none); the
// partition table's device (a block-device profile's) is described by the whole-device record.
int RoleRecord(unsigned uiRole) {
    return uiRole == PLATFORM_PART_TABLE ? FLASH_PART_CHIP : UPDATE_RoleLayoutRecord(uiRole);
}

// The number at the end of a path, 12 for "/dev/mtd12", and 0 when there is none. Sorting by it
// puts mtd10 after mtd9, which comparing text would not.
unsigned long DevNumber(const std::string &strPath) {
    size_t ulPos = strPath.find_last_not_of("0123456789");
    if (ulPos == std::string::npos || ulPos + 1 >= strPath.size()) return 0;
    return std::strtoul(strPath.c_str() + ulPos + 1, nullptr, 10);
}

// The first role to name a device sets its name and sizes; later roles on the same device add
// nothing.
void AddDevice(SIM_LAYOUT_S *pstLayout, const char *pszDevPath, const char *pszName,
               uint32_t ulSize, uint32_t ulEraseSize, uint32_t ulChipErase) {
    for (const auto &stDev : pstLayout->astDevice) {
        if (stDev.strDevPath == pszDevPath) return;  // one device serves several roles
    }
    SIM_DEVICE_S stDev;
    stDev.strDevPath = pszDevPath;
    stDev.bMtd = std::strncmp(pszDevPath, "/dev/mtd", 8) == 0;
    // The record's own erase size wins, then the chip's, then 128 KiB, so the value is not zero.
    stDev.ulEraseSize = ulEraseSize ? ulEraseSize : (ulChipErase ? ulChipErase : 0x20000);
    // Without a record name the path less its "/dev/" serves, as "mtd4" for "/dev/mtd4". Paths
    // must therefore begin with those five characters.
    stDev.strName = (pszName && pszName[0]) ? pszName : stDev.strDevPath.substr(5);
    // A role device whose layout record is empty still gets one erase block of flash.
    stDev.ulSize = ulSize ? ulSize : (stDev.bMtd ? stDev.ulEraseSize : 0);
    pstLayout->astDevice.push_back(stDev);
}

}  // namespace

int SIM_GetLayout(uint32_t ulKey, SIM_LAYOUT_S *pstLayout) {
    *pstLayout = SIM_LAYOUT_S();
    PLATFORM_INFO_S *pstInfo = nullptr;
    if (UPDATE_GetPlatformInfoByKey(ulKey, &pstInfo) != 0 || pstInfo == nullptr ||
        pstInfo->pstLayout == nullptr) {
        // A known profile without a flash layout fails as well, and the output has already been
        // reset to an empty layout.
        return -1;
    }
    const FLASH_LAYOUT_S &stLay = *pstInfo->pstLayout;
    pstLayout->ulFlashType = pstInfo->ulFlashType;
    uint32_t ulChipErase = stLay.astPart[0].ulEraseSize;
    for (unsigned uiRole = 0; uiRole < PLATFORM_PART_COUNT; ++uiRole) {
        const char *pszDev = pstInfo->astPart[uiRole].pszDevPath;
        if (pszDev == nullptr) continue;
        int iRec = RoleRecord(uiRole);
        if (iRec < 0) {
            // Zero sizes make AddDevice fall back: with a chip erase size of 0x10000, an MTD
            // device gets 64 KiB, while a plain file gets size 0.
            AddDevice(pstLayout, pszDev, nullptr, 0, 0, ulChipErase);
            continue;
        }
        const FLASH_PART_S &stPart = stLay.astPart[iRec];
        // The extra zero byte ends the name even when it fills the whole field of the record.
        char szName[sizeof(stPart.szName) + 1] = {0};
        std::memcpy(szName, stPart.szName, sizeof(stPart.szName));
        AddDevice(pstLayout, pszDev, szName, stPart.ulSize, stPart.ulEraseSize, ulChipErase);
    }
    // MTD devices come first, each group by number. The stable sort keeps role order for equal
    // numbers, such as plain devices without a trailing digit.
    std::stable_sort(pstLayout->astDevice.begin(), pstLayout->astDevice.end(),
                     [](const SIM_DEVICE_S &a, const SIM_DEVICE_S &b) {
                         if (a.bMtd != b.bMtd) return a.bMtd;
                         return DevNumber(a.strDevPath) < DevNumber(b.strDevPath);
                     });
    return 0;
}

std::string SIM_FormatProcMtd(const SIM_LAYOUT_S &stLayout) {
    std::string str = "dev:    size   erasesize  name\n";
    for (const auto &stDev : stLayout.astDevice) {
        if (!stDev.bMtd) continue;
        char szLine[128];
        std::snprintf(szLine, sizeof(szLine), "%s: %08x %08x \"%s\"\n",
                      stDev.strDevPath.substr(5).c_str(), stDev.ulSize, stDev.ulEraseSize,
                      stDev.strName.c_str());
        str += szLine;
    }
    return str;
}

int SIM_WriteFile(const std::string &strPath, const std::string &strData, unsigned uMode) {
    int iFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, uMode);
    if (iFd < 0) return -1;
    if (!PLATFORM_PwriteFull(iFd, strData.data(), strData.size(), 0)) {
        // The error is saved before close can overwrite it, and EIO stands in when the failed
        // write left errno at zero.
        int iErr = errno ? errno : EIO;
        ::close(iFd);
        errno = iErr;
        return -1;
    }
    // Returning close's result passes on an error that is reported only at that point.
    return ::close(iFd);
}

int SIM_ReadFile(const std::string &strPath, std::string *pstrData) {
    pstrData->clear();
    int iFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return -1;
    bool bOk = PLATFORM_PreadAll(iFd, pstrData);
    // Saved ahead of close for the same reason as in SIM_WriteFile; it matters only when the read
    // failed.
    int iErr = errno;
    ::close(iFd);
    if (bOk) return 0;
    errno = iErr;
    return -1;
}
