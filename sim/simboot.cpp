/*
 * Works out from the files under a recorder root which image a boot would start. SIM_JudgeBoot
 * turns the profile key into a device map, reads the environment through ReadPartition and
 * ReadEnv, and compares its variables with the settings ReadConf found. The images are read by
 * role and go to SIM_CheckBootImage, where an empty string means valid and any other text is the
 * reason kept for the report. The final choice comes last because it combines these separate
 * findings.
 */
#include "sim/simboot.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/profiles.h"
#include "platform/mtd_emu.h"
#include "sim/simenv.h"
#include "sim/simlib.h"

namespace {

constexpr uint32_t kImageMagic = 0x27051956;
constexpr size_t kHeaderLen = 64;

// Reads four bytes, most significant first, so 27 05 19 56 gives 0x27051956. The caller makes sure
// that ulAt + 3 is inside strData. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended into the higher ones.
uint32_t Big(const std::string &strData, size_t ulAt) {
    return static_cast<uint32_t>(static_cast<unsigned char>(strData[ulAt])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(strData[ulAt + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(strData[ulAt + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(strData[ulAt + 3]));
}

// A partition's bytes as the boot loader reads them: on NAND over the blocks not marked bad.
bool ReadPartition(const std::string &strRoot, const std::string &strDev, std::string *pstrData) {
    if (SIM_ReadFile(strRoot + strDev, pstrData) != 0) return false;
    PLATFORM_MTD_DESC_S stDesc;
    // Without a readable description, or with nothing to skip, the raw bytes stand as they are.
    // The erase size must not be zero past this point, or the loop below would not advance.
    if (PLATFORM_MtdReadDesc(strRoot + strDev, &stDesc) != 0 || !stDesc.bNand ||
        stDesc.aulBadBlocks.empty() || stDesc.ulEraseSize == 0) {
        return true;
    }
    std::set<uint32_t> setBad(stDesc.aulBadBlocks.begin(), stDesc.aulBadBlocks.end());
    std::string strGood;
    for (size_t ulOff = 0; ulOff < pstrData->size(); ulOff += stDesc.ulEraseSize) {
        // Bad blocks are matched by their byte offset. With 0x20000-byte blocks and 0x20000 marked
        // bad, block 2 follows block 0 directly, so later data moves down and the result is one
        // block shorter.
        if (setBad.count(static_cast<uint32_t>(ulOff))) continue;
        strGood.append(*pstrData, ulOff, stDesc.ulEraseSize);
    }
    pstrData->swap(strGood);
    return true;
}

// The variables of an environment copy whose checksum holds over 128 KiB, 512 KiB or the whole
// partition when that is smaller; false when none does.
bool ReadEnv(const std::string &strImage, std::vector<std::string> *pvecVars) {
    std::vector<size_t> vecSizes(std::begin(SIM_ENV_SIZES), std::end(SIM_ENV_SIZES));
    // An image below the smallest size gets its own length as the first candidate. The list stays
    // ascending, which the break in the loop below relies on.
    if (strImage.size() < SIM_ENV_SIZES[0]) vecSizes.insert(vecSizes.begin(), strImage.size());
    // The stored checksum needs four bytes, and a size below 4 would make ulSize - 4 wrap around.
    if (strImage.size() < 8) return false;
    const uint32_t ulStored = static_cast<uint32_t>(static_cast<unsigned char>(strImage[0])) |
                              static_cast<uint32_t>(static_cast<unsigned char>(strImage[1])) << 8 |
                              static_cast<uint32_t>(static_cast<unsigned char>(strImage[2])) << 16 |
                              static_cast<uint32_t>(static_cast<unsigned char>(strImage[3])) << 24;
    for (size_t ulSize : vecSizes) {
        if (ulSize > strImage.size()) break;
        if (SIM_EnvCrc32(strImage.data() + 4, ulSize - 4) != ulStored) continue;
        pvecVars->clear();
        // Entries start after the checksum. With "a=1" at 4 and "b=2" at 8, the NULs are at 7 and
        // 11, and the NUL at 12 is the empty entry that ends the list.
        size_t ulPos = 4;
        while (ulPos < ulSize && strImage[ulPos] != '\0') {
            size_t ulNul = strImage.find('\0', ulPos);
            // An entry that runs past the area is cut at its end; ulPos then lies beyond ulSize
            // and the loop stops.
            if (ulNul == std::string::npos || ulNul > ulSize) ulNul = ulSize;
            pvecVars->push_back(strImage.substr(ulPos, ulNul - ulPos));
            ulPos = ulNul + 1;
        }
        return true;
    }
    return false;
}

// The rescue set-up as configured; bPresent is worked out after parsing and the other fields mean
// nothing to the judgement without it.
struct RescueConf {
    bool bPresent = false;
    std::string strDev;
    size_t ulOffset = 0;
    size_t ulSize = 0;
    std::string strVariable;
    std::string strValue;
};

// Parses "key=value" lines. Nothing is trimmed, so blanks around '=' become part of the key or the
// value; unknown keys are ignored and a repeated key takes its last value. A file that cannot be
// read gives a set-up that is not present.
RescueConf ReadConf(const std::string &strRoot) {
    RescueConf stConf;
    std::string strText;
    if (SIM_ReadFile(strRoot + "/etc/update/rescue.conf", &strText) != 0) return stConf;
    size_t ulStart = 0;
    while (ulStart < strText.size()) {
        size_t ulEnd = strText.find('\n', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        std::string strLine = strText.substr(ulStart, ulEnd - ulStart);
        ulStart = ulEnd + 1;
        size_t ulEq = strLine.find('=');
        if (strLine.empty() || strLine[0] == '#' || ulEq == std::string::npos) continue;
        std::string strKey = strLine.substr(0, ulEq);
        std::string strValue = strLine.substr(ulEq + 1);
        if (strKey == "device") stConf.strDev = strValue;
        // Base 0 accepts hexadecimal, decimal and octal: "0x40000" is 262144, "010" is 8.
        if (strKey == "offset") stConf.ulOffset = std::strtoul(strValue.c_str(), nullptr, 0);
        if (strKey == "size") stConf.ulSize = std::strtoul(strValue.c_str(), nullptr, 0);
        if (strKey == "variable") stConf.strVariable = strValue;
        if (strKey == "value") stConf.strValue = strValue;
    }
    // Device and variable are enough. A missing size stays 0, which later gives an empty range
    // that fails the image check.
    stConf.bPresent = !stConf.strDev.empty() && !stConf.strVariable.empty();
    return stConf;
}

}  // namespace

std::string SIM_CheckBootImage(const std::string &strData, size_t ulAt) {
    // The first test keeps the subtraction in the second from wrapping when ulAt lies past the
    // end.
    if (ulAt > strData.size() || strData.size() - ulAt < kHeaderLen) return "no image header";
    if (Big(strData, ulAt) != kImageMagic) {
        // Flash that was erased and not rewritten reads as 0xFF. It gets a reason of its own
        // because SIM_JudgeBoot treats an erased boot loader differently from one that merely has
        // no header.
        bool bErased = true;
        for (size_t i = 0; i < kHeaderLen && bErased; ++i) bErased = strData[ulAt + i] == '\xFF';
        return bErased ? "erased" : "no image header";
    }
    std::string strHeader = strData.substr(ulAt, kHeaderLen);
    // The header checksum is calculated with its own field, bytes 4 to 7, set to zero, so the
    // check must clear them in a copy first.
    for (int i = 4; i < 8; ++i) strHeader[i] = '\0';
    if (SIM_EnvCrc32(strHeader.data(), kHeaderLen) != Big(strData, ulAt + 4))
        return "header checksum mismatch";
    const size_t ulLen = Big(strData, ulAt + 12);
    // Comparing with the space left after the header avoids a sum that could overflow. Bytes
    // behind the image are ignored.
    if (ulLen > strData.size() - ulAt - kHeaderLen) return "data beyond the partition";
    if (SIM_EnvCrc32(strData.data() + ulAt + kHeaderLen, ulLen) != Big(strData, ulAt + 24))
        return "data checksum mismatch";
    return "";
}

int SIM_JudgeBoot(const std::string &strRoot, SIM_BOOT_S *pstBoot, std::string *pstrError) {
    *pstBoot = SIM_BOOT_S();
    std::string strProfile;
    if (SIM_ReadFile(strRoot + "/sim/profile", &strProfile) != 0) {
        *pstrError = "no profile";
        return -1;
    }
    PLATFORM_INFO_S *pstInfo = nullptr;
    // Parsing stops at the first character that is not a digit, so a newline after the key does no
    // harm.
    const uint32_t ulKey = static_cast<uint32_t>(std::strtoul(strProfile.c_str(), nullptr, 10));
    if (UPDATE_GetPlatformInfoByKey(ulKey, &pstInfo) != 0 || pstInfo == nullptr) {
        *pstrError = "unknown profile " + strProfile;
        return -1;
    }
    auto fnDev = [&](unsigned uiRole) {
        const char *pszDev = pstInfo->astPart[uiRole].pszDevPath;
        return std::string(pszDev ? pszDev : "");
    };
    // On NOR the package writer copies the images into the whole flash: a role with a layout
    // record is read from there when the recorder has it.
    std::string strWhole;
    const bool bWhole = pstInfo->ulFlashType == PLATFORM_FLASH_NOR && pstInfo->pstLayout &&
                        SIM_ReadFile(strRoot + "/dev/mtd0", &strWhole) == 0;
    // Looks for a role that uses strDev and has a layout record, and cuts that range out of the
    // whole flash. An empty record, or one starting beyond the bytes read, is passed over; when no
    // role fits, the device's own file is read.
    auto fnReadRole = [&](const std::string &strDev, std::string *pstrData) {
        for (unsigned uiRole = 0; bWhole && uiRole < PLATFORM_PART_COUNT; ++uiRole) {
            int iRecord = UPDATE_RoleLayoutRecord(uiRole);
            if (iRecord < 0 || fnDev(uiRole) != strDev) continue;
            const FLASH_PART_S &stPart = pstInfo->pstLayout->astPart[iRecord];
            if (stPart.ulSize == 0 || stPart.ulOffset >= strWhole.size()) continue;
            *pstrData = strWhole.substr(stPart.ulOffset, stPart.ulSize);
            return true;
        }
        return ReadPartition(strRoot, strDev, pstrData);
    };

    // The environment: the main copy, else the backup copy, else the built-in one.
    std::vector<std::string> vecVars;
    pstBoot->strEnv = "built-in";
    for (unsigned uiRole : {PLATFORM_PART_ENV, PLATFORM_PART_BAKENV}) {
        std::string strData;
        const std::string strDev = fnDev(uiRole);
        // The environment comes from the device's own file even when the images are taken from the
        // whole flash.
        if (strDev.empty() || !ReadPartition(strRoot, strDev, &strData)) continue;
        if (ReadEnv(strData, &vecVars)) {
            pstBoot->strEnv = strDev;
            break;
        }
    }
    const RescueConf stConf = ReadConf(strRoot);
    bool bRescueAsked = false;
    if (stConf.bPresent) {
        for (const auto &strVar : vecVars) {
            // Comparing the name together with its '=' keeps a variable such as "upd_state2" from
            // matching "upd_state". If a name occurs twice, the last entry decides. With the
            // built-in environment the list is empty, so no rescue is asked for.
            if (strVar.compare(0, stConf.strVariable.size() + 1, stConf.strVariable + "=") == 0) {
                pstBoot->strVariable = strVar;
                bRescueAsked = strVar == stConf.strVariable + "=" + stConf.strValue;
            }
        }
    }

    std::string strData;
    const std::string strUboot = fnDev(PLATFORM_PART_UBOOT);
    pstBoot->strBootLoader = "not judged";
    if (!strUboot.empty() && fnReadRole(strUboot, &strData)) {
        std::string strWhy = SIM_CheckBootImage(strData, 0);
        if (strWhy.empty()) pstBoot->strBootLoader = "whole";
        else if (strWhy != "no image header") pstBoot->strBootLoader = strWhy;
    }
    const bool bLoader = pstBoot->strBootLoader == "whole" ||
                         pstBoot->strBootLoader == "not judged";

    pstBoot->strRescue = "none";
    bool bRescue = false;
    if (stConf.bPresent) {
        if (fnReadRole(stConf.strDev, &strData)) {
            std::string strRange =
                strData.substr(std::min(stConf.ulOffset, strData.size()), stConf.ulSize);
            std::string strWhy = SIM_CheckBootImage(strRange, 0);
            bRescue = strWhy.empty();
            pstBoot->strRescue = bRescue ? "valid" : strWhy;
        } else {
            pstBoot->strRescue = "no device " + stConf.strDev;
        }
    }

    bool bKernel = false;
    if (fnReadRole(fnDev(PLATFORM_PART_KERNEL), &strData)) {
        std::string strWhy = SIM_CheckBootImage(strData, 0);
        bKernel = strWhy.empty();
        pstBoot->strKernel = bKernel ? "valid" : strWhy;
    } else {
        pstBoot->strKernel = "no device";
    }
    bool bProgram = false;
    if (fnReadRole(fnDev(PLATFORM_PART_PROGRAM), &strData)) {
        std::string strWhy = SIM_CheckBootImage(strData, 0);
        bProgram = strWhy.empty();
        pstBoot->strProgram = bProgram ? "whole" : strWhy;
    } else {
        pstBoot->strProgram = "no device";
    }

    pstBoot->strBoot = "none";
    // A rescue that was asked for but fails its check falls through to the kernel. With a damaged
    // boot loader neither branch is taken and the result stays "none".
    if (bLoader && bRescueAsked && bRescue) pstBoot->strBoot = "rescue";
    else if (bLoader && bKernel && bProgram) pstBoot->strBoot = "kernel";
    // A recorder that would start nothing is still a successful judgement; -1 is kept for a
    // missing or unknown profile.
    return 0;
}

std::string SIM_FormatBoot(const SIM_BOOT_S &stBoot) {
    return "env: " + stBoot.strEnv +
           "\nvariable: " + (stBoot.strVariable.empty() ? "unset" : stBoot.strVariable) +
           "\nbootloader: " + stBoot.strBootLoader + "\nrescue: " + stBoot.strRescue +
           "\nkernel: " + stBoot.strKernel + "\nprogram: " + stBoot.strProgram +
           "\nboot: " + stBoot.strBoot + "\n";
}
