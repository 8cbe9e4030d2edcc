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
#include <sstream>

#include "common/profiles.h"

namespace {

// Layout record of each partition-map role (roles 8 and 9 have none).
constexpr int g_aiRoleRecord[14] = {0, 1, 2, 3, 4, 5, 6, 7, -1, -1, 9, 10, 11, 16};

unsigned long DevNumber(const std::string &strPath) {
    size_t ulPos = strPath.find_last_not_of("0123456789");
    if (ulPos == std::string::npos || ulPos + 1 >= strPath.size()) return 0;
    return std::strtoul(strPath.c_str() + ulPos + 1, nullptr, 10);
}

void AddDevice(SIM_LAYOUT_S *pstLayout, const char *pszDevPath, const char *pszName,
               uint32_t ulSize, uint32_t ulEraseSize, uint32_t ulChipErase) {
    for (const auto &stDev : pstLayout->astDevice) {
        if (stDev.strDevPath == pszDevPath) return;  // one device serves several roles
    }
    SIM_DEVICE_S stDev;
    stDev.strDevPath = pszDevPath;
    stDev.bMtd = std::strncmp(pszDevPath, "/dev/mtd", 8) == 0;
    stDev.ulEraseSize = ulEraseSize ? ulEraseSize : (ulChipErase ? ulChipErase : 0x20000);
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
        return -1;
    }
    const FLASH_LAYOUT_S &stLay = *pstInfo->pstLayout;
    pstLayout->ulFlashType = pstInfo->ulFlashType;
    uint32_t ulChipErase = stLay.astPart[0].ulEraseSize;
    for (unsigned uiRole = 0; uiRole < PLATFORM_PART_COUNT; ++uiRole) {
        const char *pszDev = pstInfo->astPart[uiRole].pszDevPath;
        if (pszDev == nullptr) continue;
        int iRec = g_aiRoleRecord[uiRole];
        if (iRec < 0) {
            AddDevice(pstLayout, pszDev, nullptr, 0, 0, ulChipErase);
            continue;
        }
        const FLASH_PART_S &stPart = stLay.astPart[iRec];
        char szName[sizeof(stPart.szName) + 1] = {0};
        std::memcpy(szName, stPart.szName, sizeof(stPart.szName));
        AddDevice(pstLayout, pszDev, szName, stPart.ulSize, stPart.ulEraseSize, ulChipErase);
    }
    std::stable_sort(pstLayout->astDevice.begin(), pstLayout->astDevice.end(),
                     [](const SIM_DEVICE_S &a, const SIM_DEVICE_S &b) {
                         if (a.bMtd != b.bMtd) return a.bMtd;
                         return DevNumber(a.strDevPath) < DevNumber(b.strDevPath);
                     });
    return 0;
}

static std::string JoinNumbers(const std::vector<uint32_t> &aul) {
    std::string str;
    for (size_t i = 0; i < aul.size(); ++i) {
        if (i) str += ',';
        str += std::to_string(aul[i]);
    }
    return str;
}

std::string SIM_FormatSidecar(const SIM_FLASH_S &stFlash) {
    std::string str;
    str += "type=" + stFlash.strType + "\n";
    str += "size=" + std::to_string(stFlash.ulSize) + "\n";
    str += "erasesize=" + std::to_string(stFlash.ulEraseSize) + "\n";
    str += "writesize=" + std::to_string(stFlash.ulWriteSize) + "\n";
    str += "badblocks=" + JoinNumbers(stFlash.aulBadBlocks) + "\n";
    str += "locked=";
    for (size_t i = 0; i < stFlash.astrLocked.size(); ++i) {
        if (i) str += ',';
        str += stFlash.astrLocked[i];
    }
    str += "\n";
    if (stFlash.ulFailErase) str += "fail_erase=" + std::to_string(stFlash.ulFailErase) + "\n";
    if (stFlash.ulFailWrite) str += "fail_write=" + std::to_string(stFlash.ulFailWrite) + "\n";
    std::map<std::string, std::string> mapOther = stFlash.mapOther;
    mapOther.try_emplace("erase_count", "0");
    mapOther.try_emplace("write_count", "0");
    for (const auto &[strKey, strValue] : mapOther) str += strKey + "=" + strValue + "\n";
    return str;
}

static bool ParseU32(const std::string &strText, uint32_t *pulValue) {
    uint64_t ull = 0;
    if (!SIM_ParseNumber(strText, &ull) || ull > 0xFFFFFFFFULL) return false;
    *pulValue = static_cast<uint32_t>(ull);
    return true;
}

int SIM_ParseSidecar(const std::string &strText, SIM_FLASH_S *pstFlash) {
    *pstFlash = SIM_FLASH_S();
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.empty()) continue;
        size_t ulEq = strLine.find('=');
        if (ulEq == std::string::npos || ulEq == 0) return -1;
        std::string strKey = strLine.substr(0, ulEq);
        std::string strValue = strLine.substr(ulEq + 1);
        bool bOk = true;
        if (strKey == "type") pstFlash->strType = strValue;
        else if (strKey == "size") bOk = ParseU32(strValue, &pstFlash->ulSize);
        else if (strKey == "erasesize") bOk = ParseU32(strValue, &pstFlash->ulEraseSize);
        else if (strKey == "writesize") bOk = ParseU32(strValue, &pstFlash->ulWriteSize);
        else if (strKey == "fail_erase") bOk = ParseU32(strValue, &pstFlash->ulFailErase);
        else if (strKey == "fail_write") bOk = ParseU32(strValue, &pstFlash->ulFailWrite);
        else if (strKey == "badblocks" || strKey == "locked") {
            std::istringstream items(strValue);
            std::string strItem;
            while (std::getline(items, strItem, ',')) {
                if (strItem.empty()) continue;
                if (strKey == "locked") {
                    pstFlash->astrLocked.push_back(strItem);
                    continue;
                }
                uint32_t ulOffset = 0;
                if (!ParseU32(strItem, &ulOffset)) return -1;
                pstFlash->aulBadBlocks.push_back(ulOffset);
            }
        } else {
            pstFlash->mapOther[strKey] = strValue;
        }
        if (!bOk) return -1;
    }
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

std::string SIM_FormatJournalLine(const std::vector<std::string> &astrWords) {
    std::string strLine;
    for (size_t i = 0; i < astrWords.size(); ++i) {
        const std::string &strWord = astrWords[i];
        if (i) strLine += ' ';
        bool bQuote = strWord.empty() ||
                      strWord.find_first_of(" \t\n\"\\") != std::string::npos;
        if (!bQuote) {
            strLine += strWord;
            continue;
        }
        strLine += '"';
        for (char c : strWord) {
            if (c == '"' || c == '\\') strLine += '\\';
            if (c == '\n') {
                strLine += "\\n";
                continue;
            }
            strLine += c;
        }
        strLine += '"';
    }
    strLine += '\n';
    return strLine;
}

std::vector<std::string> SIM_SplitJournalLine(const std::string &strLine) {
    std::vector<std::string> astrWords;
    size_t i = 0;
    size_t ulEnd = strLine.size();
    if (ulEnd && strLine[ulEnd - 1] == '\n') --ulEnd;
    while (i < ulEnd) {
        if (strLine[i] == ' ') {
            ++i;
            continue;
        }
        std::string strWord;
        if (strLine[i] == '"') {
            ++i;
            while (i < ulEnd && strLine[i] != '"') {
                if (strLine[i] == '\\' && i + 1 < ulEnd) {
                    ++i;
                    strWord += strLine[i] == 'n' ? '\n' : strLine[i];
                } else {
                    strWord += strLine[i];
                }
                ++i;
            }
            ++i;  // closing quote
        } else {
            while (i < ulEnd && strLine[i] != ' ') strWord += strLine[i++];
        }
        astrWords.push_back(strWord);
    }
    return astrWords;
}

bool SIM_ParseNumber(const std::string &strText, uint64_t *pullValue) {
    if (strText.empty() || strText[0] == '-' || strText[0] == '+' || strText[0] == ' ') {
        return false;
    }
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ull = std::strtoull(strText.c_str(), &pszEnd, 0);
    if (errno != 0 || pszEnd == strText.c_str() || *pszEnd != '\0') return false;
    *pullValue = ull;
    return true;
}

std::string SIM_MapPath(const std::string &strRoot, const std::string &strDevPath) {
    if (strDevPath.empty() || strDevPath[0] != '/') return strDevPath;
    if (strDevPath.compare(0, strRoot.size(), strRoot) == 0 &&
        (strDevPath.size() == strRoot.size() || strDevPath[strRoot.size()] == '/')) {
        return strDevPath;
    }
    return strRoot + strDevPath;
}

std::string SIM_UnmapPath(const std::string &strRoot, const std::string &strHostPath) {
    if (!strRoot.empty() && strHostPath.compare(0, strRoot.size(), strRoot) == 0) {
        if (strHostPath.size() == strRoot.size()) return "/";
        if (strHostPath[strRoot.size()] == '/') return strHostPath.substr(strRoot.size());
    }
    return strHostPath;
}

int SIM_WriteFile(const std::string &strPath, const std::string &strData, unsigned uMode) {
    int iFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, uMode);
    if (iFd < 0) return -1;
    size_t ulDone = 0;
    while (ulDone < strData.size()) {
        ssize_t iLen = ::write(iFd, strData.data() + ulDone, strData.size() - ulDone);
        if (iLen < 0) {
            if (errno == EINTR) continue;
            int iErr = errno;
            ::close(iFd);
            errno = iErr;
            return -1;
        }
        ulDone += static_cast<size_t>(iLen);
    }
    return ::close(iFd);
}

int SIM_ReadFile(const std::string &strPath, std::string *pstrData) {
    pstrData->clear();
    int iFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return -1;
    char acBuf[65536];
    for (;;) {
        ssize_t iLen = ::read(iFd, acBuf, sizeof(acBuf));
        if (iLen < 0) {
            if (errno == EINTR) continue;
            int iErr = errno;
            ::close(iFd);
            errno = iErr;
            return -1;
        }
        if (iLen == 0) break;
        pstrData->append(acBuf, static_cast<size_t>(iLen));
    }
    ::close(iFd);
    return 0;
}

int SIM_AppendLocked(const std::string &strPath, const std::string &strData) {
    int iFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    ::flock(iFd, LOCK_EX);
    ssize_t iLen = ::write(iFd, strData.data(), strData.size());
    int iErr = errno;
    ::flock(iFd, LOCK_UN);
    ::close(iFd);
    if (iLen != static_cast<ssize_t>(strData.size())) {
        errno = iLen < 0 ? iErr : EIO;
        return -1;
    }
    return 0;
}
