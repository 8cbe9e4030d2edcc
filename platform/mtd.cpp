#include "platform/mtd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/device.h"
#include "platform/fault.h"

namespace {

// ---- descriptions -----------------------------------------------------------------------------

struct DescText {
    std::vector<std::pair<std::string, std::string>> astKv;  // in file order
};

bool ParseNumber(const std::string &strText, uint32_t *pulValue) {
    if (strText.empty()) return false;
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = std::strtoull(strText.c_str(), &pszEnd, 0);
    if (errno != 0 || pszEnd == strText.c_str() || ullValue > 0xFFFFFFFFULL) return false;
    while (*pszEnd == ' ' || *pszEnd == '\t') ++pszEnd;
    if (*pszEnd != '\0') return false;
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

std::vector<std::string> SplitList(const std::string &strText) {
    std::vector<std::string> astrItems;
    size_t ulStart = 0;
    while (ulStart <= strText.size()) {
        size_t ulComma = strText.find(',', ulStart);
        if (ulComma == std::string::npos) ulComma = strText.size();
        std::string strItem = strText.substr(ulStart, ulComma - ulStart);
        if (!strItem.empty()) astrItems.push_back(strItem);
        ulStart = ulComma + 1;
    }
    return astrItems;
}

std::string Hex(uint32_t ulValue) {
    char szBuf[16];
    std::snprintf(szBuf, sizeof(szBuf), "0x%x", ulValue);
    return szBuf;
}

DescText ParseText(const std::string &strText) {
    DescText stText;
    size_t ulStart = 0;
    while (ulStart < strText.size()) {
        size_t ulEnd = strText.find('\n', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        std::string strLine = strText.substr(ulStart, ulEnd - ulStart);
        ulStart = ulEnd + 1;
        while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == ' ')) {
            strLine.pop_back();
        }
        size_t ulEq = strLine.find('=');
        if (strLine.empty() || strLine[0] == '#' || ulEq == std::string::npos) continue;
        stText.astKv.emplace_back(strLine.substr(0, ulEq), strLine.substr(ulEq + 1));
    }
    return stText;
}

// Fills the description from the text; a description without a usable geometry is refused.
bool DescFromText(const DescText &stText, PLATFORM_MTD_DESC_S *pstDesc) {
    PLATFORM_MTD_DESC_S stDesc;
    bool bType = false;
    for (const auto &[strKey, strValue] : stText.astKv) {
        if (strKey == "type") {
            if (strValue != "nand" && strValue != "nor") return false;
            stDesc.bNand = strValue == "nand";
            bType = true;
        } else if (strKey == "size") {
            if (!ParseNumber(strValue, &stDesc.ulSize)) return false;
        } else if (strKey == "erasesize") {
            if (!ParseNumber(strValue, &stDesc.ulEraseSize)) return false;
        } else if (strKey == "writesize") {
            if (!ParseNumber(strValue, &stDesc.ulWriteSize)) return false;
        } else if (strKey == "badblocks") {
            for (const auto &strItem : SplitList(strValue)) {
                uint32_t ulOffset = 0;
                if (!ParseNumber(strItem, &ulOffset)) return false;
                stDesc.aulBadBlocks.push_back(ulOffset);
            }
        } else if (strKey == "locked" || strKey == "stuck") {
            auto &astRanges = strKey == "locked" ? stDesc.astLocked : stDesc.astStuck;
            for (const auto &strItem : SplitList(strValue)) {
                size_t ulPlus = strItem.find('+');
                uint32_t ulOffset = 0;
                uint32_t ulLength = 0;
                if (ulPlus == std::string::npos || !ParseNumber(strItem.substr(0, ulPlus), &ulOffset) ||
                    !ParseNumber(strItem.substr(ulPlus + 1), &ulLength)) {
                    return false;
                }
                astRanges.emplace_back(ulOffset, ulLength);
            }
        } else if (strKey == "bbt") {
            stDesc.bNoBbt = strValue == "none";
        } else if (strKey == "fail_erase") {
            if (!ParseNumber(strValue, &stDesc.ulFailErase)) return false;
        } else if (strKey == "fail_write") {
            if (!ParseNumber(strValue, &stDesc.ulFailWrite)) return false;
        } else if (strKey == "erase_count") {
            if (!ParseNumber(strValue, &stDesc.ulEraseCount)) return false;
        } else if (strKey == "write_count") {
            if (!ParseNumber(strValue, &stDesc.ulWriteCount)) return false;
        }
    }
    if (!bType || stDesc.ulSize == 0 || stDesc.ulEraseSize == 0) return false;
    if (stDesc.ulWriteSize == 0) stDesc.ulWriteSize = stDesc.bNand ? 2048 : 1;
    if (stDesc.ulSize % stDesc.ulEraseSize != 0 || stDesc.ulEraseSize % stDesc.ulWriteSize != 0) {
        return false;
    }
    *pstDesc = stDesc;
    return true;
}

// Writes the description's values over the text, keeping unknown keys and their order.
std::string FormatText(DescText stText, const PLATFORM_MTD_DESC_S &stDesc) {
    std::string strBad;
    for (uint32_t ulOffset : stDesc.aulBadBlocks) {
        if (!strBad.empty()) strBad += ',';
        strBad += Hex(ulOffset);
    }
    auto fnRanges = [](const std::vector<std::pair<uint32_t, uint32_t>> &astRanges) {
        std::string strText;
        for (const auto &[ulOffset, ulLength] : astRanges) {
            if (!strText.empty()) strText += ',';
            strText += Hex(ulOffset);
            strText += '+';
            strText += Hex(ulLength);
        }
        return strText;
    };
    std::string strLocked = fnRanges(stDesc.astLocked);
    const std::pair<const char *, std::string> astKnown[] = {
        {"type", stDesc.bNand ? "nand" : "nor"},
        {"size", Hex(stDesc.ulSize)},
        {"erasesize", Hex(stDesc.ulEraseSize)},
        {"writesize", Hex(stDesc.ulWriteSize)},
        {"badblocks", strBad},
        {"locked", strLocked},
        {"stuck", fnRanges(stDesc.astStuck)},
        {"bbt", stDesc.bNoBbt ? "none" : "table"},
        {"fail_erase", std::to_string(stDesc.ulFailErase)},
        {"fail_write", std::to_string(stDesc.ulFailWrite)},
        {"erase_count", std::to_string(stDesc.ulEraseCount)},
        {"write_count", std::to_string(stDesc.ulWriteCount)},
    };
    for (const auto &[pszKey, strValue] : astKnown) {
        // A named copy for the lambda: clang before 16 cannot capture a structured binding.
        const char *pszName = pszKey;
        auto it = std::find_if(stText.astKv.begin(), stText.astKv.end(),
                               [&](const auto &kv) { return kv.first == pszName; });
        if (it != stText.astKv.end()) it->second = strValue;
        else stText.astKv.emplace_back(pszKey, strValue);
    }
    std::string strOut;
    for (const auto &[strKey, strValue] : stText.astKv) strOut += strKey + "=" + strValue + "\n";
    return strOut;
}

bool ReadAll(int iFd, std::string *pstrText) {
    pstrText->clear();
    char szBuf[4096];
    off_t llPos = 0;
    for (;;) {
        ssize_t iLen = ::pread(iFd, szBuf, sizeof(szBuf), llPos);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return false;
        if (iLen == 0) return true;
        pstrText->append(szBuf, static_cast<size_t>(iLen));
        llPos += iLen;
    }
}

// Rewrites a small file in place. It is never truncated to zero first: file systems such as
// ext4 then flush the file at its close, which would make every flash request wait for the disk.
bool WriteAll(int iFd, const std::string &strText) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return false;
    if (static_cast<size_t>(stStat.st_size) > strText.size() &&
        ::ftruncate(iFd, static_cast<off_t>(strText.size())) != 0) {
        return false;
    }
    size_t ulDone = 0;
    while (ulDone < strText.size()) {
        ssize_t iLen = ::pwrite(iFd, strText.data() + ulDone, strText.size() - ulDone,
                                static_cast<off_t>(ulDone));
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen <= 0) return false;
        ulDone += static_cast<size_t>(iLen);
    }
    return true;
}

// The description of one emulated device, held under an exclusive lock while a request runs,
// so that counters and bad-block lists stay right when several processes use the device.
class LockedDesc {
public:
    explicit LockedDesc(const std::string &strDescPath) {
        m_iFd = ::open(strDescPath.c_str(), O_RDWR | O_CLOEXEC);
        if (m_iFd < 0) return;
        while (::flock(m_iFd, LOCK_EX) != 0) {
            if (errno != EINTR) return;
        }
        std::string strText;
        if (!ReadAll(m_iFd, &strText)) return;
        m_stText = ParseText(strText);
        m_bValid = DescFromText(m_stText, &m_stDesc);
    }
    ~LockedDesc() {
        if (m_iFd >= 0) ::close(m_iFd);
    }
    LockedDesc(const LockedDesc &) = delete;
    LockedDesc &operator=(const LockedDesc &) = delete;

    bool Valid() const { return m_bValid; }
    PLATFORM_MTD_DESC_S &Desc() { return m_stDesc; }
    bool Commit() { return WriteAll(m_iFd, FormatText(m_stText, m_stDesc)); }

private:
    int m_iFd = -1;
    bool m_bValid = false;
    DescText m_stText;
    PLATFORM_MTD_DESC_S m_stDesc;
};

// The host path behind a descriptor.
std::string HostPathOfFd(int iFd) {
    char szLink[64];
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    char szPath[4096];
    ssize_t iLen = ::readlink(szLink, szPath, sizeof(szPath) - 1);
    if (iLen <= 0) return {};
    szPath[iLen] = '\0';
    return szPath;
}

bool HasDesc(const std::string &strHostPath) {
    struct stat stStat {};
    return !strHostPath.empty() && ::stat(PLATFORM_MtdDescPath(strHostPath).c_str(), &stStat) == 0 &&
           S_ISREG(stStat.st_mode);
}

enum class NodeKind { CHAR, EMULATED, OTHER, BAD };

// What each descriptor was found to be, so that the hot read and write paths cost one fstat:
// an entry holds for as long as the descriptor still names the same file.
struct KindEntry {
    dev_t dev = 0;
    ino_t ino = 0;
    NodeKind enKind = NodeKind::BAD;
    std::string strDesc;
};
std::mutex g_stKindLock;
std::unordered_map<int, KindEntry> g_mapKinds;

// What the descriptor is; for an emulated device also its description path.
NodeKind KindOf(int iFd, std::string *pstrDesc) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return NodeKind::BAD;
    if (S_ISCHR(stStat.st_mode)) return NodeKind::CHAR;
    if (!S_ISREG(stStat.st_mode)) return NodeKind::OTHER;
    {
        std::lock_guard<std::mutex> lock(g_stKindLock);
        auto it = g_mapKinds.find(iFd);
        if (it != g_mapKinds.end() && it->second.dev == stStat.st_dev && it->second.ino == stStat.st_ino) {
            if (pstrDesc) *pstrDesc = it->second.strDesc;
            return it->second.enKind;
        }
    }
    KindEntry stEntry;
    stEntry.dev = stStat.st_dev;
    stEntry.ino = stStat.st_ino;
    std::string strHost = HostPathOfFd(iFd);
    if (HasDesc(strHost)) {
        stEntry.enKind = NodeKind::EMULATED;
        stEntry.strDesc = PLATFORM_MtdDescPath(strHost);
    } else {
        stEntry.enKind = NodeKind::OTHER;
    }
    if (pstrDesc) *pstrDesc = stEntry.strDesc;
    NodeKind enKind = stEntry.enKind;
    std::lock_guard<std::mutex> lock(g_stKindLock);
    g_mapKinds[iFd] = std::move(stEntry);
    return enKind;
}

// A description made or removed changes what a file is.
void ForgetKinds() {
    std::lock_guard<std::mutex> lock(g_stKindLock);
    g_mapKinds.clear();
}

int Fail(int iErr) {
    errno = iErr;
    return -1;
}

bool IsBad(const PLATFORM_MTD_DESC_S &stDesc, uint32_t ulBlock) {
    if (!stDesc.bNand) return false;
    for (uint32_t ulBad : stDesc.aulBadBlocks) {
        if (ulBad / stDesc.ulEraseSize == ulBlock / stDesc.ulEraseSize) return true;
    }
    return false;
}

bool Overlaps(uint64_t ullStart, uint64_t ullLen, uint64_t ullOtherStart, uint64_t ullOtherLen) {
    return ullStart < ullOtherStart + ullOtherLen && ullOtherStart < ullStart + ullLen;
}

bool IsLocked(const PLATFORM_MTD_DESC_S &stDesc, uint64_t ullStart, uint64_t ullLen) {
    for (const auto &[ulOffset, ulLength] : stDesc.astLocked) {
        if (Overlaps(ullStart, ullLen, ulOffset, ulLength)) return true;
    }
    return false;
}

// The kernel's range check of erase, lock and unlock requests.
bool RangeOk(const PLATFORM_MTD_DESC_S &stDesc, uint64_t ullStart, uint64_t ullLen) {
    return ullStart < stDesc.ulSize && ullLen <= stDesc.ulSize - ullStart;
}

bool FillFF(int iFd, uint64_t ullStart, uint64_t ullLen) {
    static const std::vector<unsigned char> s_aucFF(65536, 0xFF);
    while (ullLen > 0) {
        size_t ulChunk = static_cast<size_t>(std::min<uint64_t>(ullLen, s_aucFF.size()));
        ssize_t iLen = ::pwrite(iFd, s_aucFF.data(), ulChunk, static_cast<off_t>(ullStart));
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen <= 0) return false;
        ullStart += static_cast<uint64_t>(iLen);
        ullLen -= static_cast<uint64_t>(iLen);
    }
    return true;
}

// Sets a block to 0xFF, except the worn cells inside it, which keep what they hold.
bool EraseBlock(int iFd, const PLATFORM_MTD_DESC_S &stDesc, uint64_t ullBlock) {
    uint64_t ullEnd = ullBlock + stDesc.ulEraseSize;
    std::vector<std::pair<uint64_t, uint64_t>> astKeep;
    for (const auto &[ulOffset, ulLength] : stDesc.astStuck) {
        uint64_t ullFrom = std::max<uint64_t>(ulOffset, ullBlock);
        uint64_t ullTo = std::min<uint64_t>(static_cast<uint64_t>(ulOffset) + ulLength, ullEnd);
        if (ullFrom < ullTo) astKeep.emplace_back(ullFrom, ullTo);
    }
    std::sort(astKeep.begin(), astKeep.end());
    uint64_t ullPos = ullBlock;
    for (const auto &[ullFrom, ullTo] : astKeep) {
        if (ullFrom > ullPos && !FillFF(iFd, ullPos, ullFrom - ullPos)) return false;
        ullPos = std::max(ullPos, ullTo);
    }
    return ullPos >= ullEnd || FillFF(iFd, ullPos, ullEnd - ullPos);
}

int EmuErase(int iFd, const std::string &strDesc, uint64_t ullStart, uint64_t ullLen) {
    LockedDesc stLocked(strDesc);
    if (!stLocked.Valid()) return Fail(EIO);
    PLATFORM_MTD_DESC_S &stDesc = stLocked.Desc();
    ++stDesc.ulEraseCount;
    bool bFail = stDesc.ulFailErase != 0 && stDesc.ulEraseCount == stDesc.ulFailErase;
    if (!stLocked.Commit()) return Fail(EIO);
    if (bFail) return Fail(EIO);
    if (!RangeOk(stDesc, ullStart, ullLen)) return Fail(EINVAL);
    if (ullLen == 0) return 0;
    if (ullStart % stDesc.ulEraseSize != 0 || ullLen % stDesc.ulEraseSize != 0) return Fail(EINVAL);
    // Block by block, as the drivers do: blocks before a refused one stay erased.
    for (uint64_t ullBlock = ullStart; ullBlock < ullStart + ullLen; ullBlock += stDesc.ulEraseSize) {
        if (IsBad(stDesc, static_cast<uint32_t>(ullBlock))) return Fail(EIO);
        if (IsLocked(stDesc, ullBlock, stDesc.ulEraseSize)) return Fail(EROFS);
        if (!EraseBlock(iFd, stDesc, ullBlock)) return Fail(EIO);
    }
    return 0;
}

int EmuLock(const std::string &strDesc, unsigned long ulRequest, const erase_info_user *pstInfo) {
    LockedDesc stLocked(strDesc);
    if (!stLocked.Valid()) return Fail(EIO);
    PLATFORM_MTD_DESC_S &stDesc = stLocked.Desc();
    // The NAND drivers of the recorder family have no lock support.
    if (stDesc.bNand) return Fail(EOPNOTSUPP);
    uint64_t ullStart = pstInfo->start;
    uint64_t ullLen = pstInfo->length;
    if (!RangeOk(stDesc, ullStart, ullLen)) return Fail(EINVAL);
    if (ulRequest == MEMISLOCKED) return IsLocked(stDesc, ullStart, ullLen) ? 1 : 0;
    if (ullLen == 0) return 0;
    if (ulRequest == MEMLOCK) {
        stDesc.astLocked.emplace_back(static_cast<uint32_t>(ullStart), static_cast<uint32_t>(ullLen));
    } else {
        // Unlock: cut the range out of every locked range.
        std::vector<std::pair<uint32_t, uint32_t>> astKept;
        for (const auto &[ulOffset, ulLength] : stDesc.astLocked) {
            uint64_t ullEnd = static_cast<uint64_t>(ulOffset) + ulLength;
            if (!Overlaps(ullStart, ullLen, ulOffset, ulLength)) {
                astKept.emplace_back(ulOffset, ulLength);
                continue;
            }
            if (ulOffset < ullStart) {
                astKept.emplace_back(ulOffset, static_cast<uint32_t>(ullStart - ulOffset));
            }
            if (ullEnd > ullStart + ullLen) {
                astKept.emplace_back(static_cast<uint32_t>(ullStart + ullLen),
                                     static_cast<uint32_t>(ullEnd - ullStart - ullLen));
            }
        }
        stDesc.astLocked = astKept;
    }
    return stLocked.Commit() ? 0 : Fail(EIO);
}

int EmuBadBlock(const std::string &strDesc, unsigned long ulRequest, const long long *pllOffset) {
    LockedDesc stLocked(strDesc);
    if (!stLocked.Valid()) return Fail(EIO);
    PLATFORM_MTD_DESC_S &stDesc = stLocked.Desc();
    // NOR keeps no bad-block table, nor does a NAND driver described without one.
    if (!stDesc.bNand || stDesc.bNoBbt) return Fail(EOPNOTSUPP);
    long long llOffset = *pllOffset;
    if (llOffset < 0 || llOffset >= static_cast<long long>(stDesc.ulSize)) return Fail(EINVAL);
    auto ulBlock = static_cast<uint32_t>(llOffset);
    if (ulRequest == MEMGETBADBLOCK) return IsBad(stDesc, ulBlock) ? 1 : 0;
    if (!IsBad(stDesc, ulBlock)) {
        stDesc.aulBadBlocks.push_back(ulBlock - ulBlock % stDesc.ulEraseSize);
        if (!stLocked.Commit()) return Fail(EIO);
    }
    return 0;
}

int EmuIoctl(int iFd, const std::string &strDesc, unsigned long ulRequest, void *pArg) {
    if (pArg == nullptr) return Fail(EFAULT);
    switch (ulRequest) {
    case MEMGETINFO: {
        LockedDesc stLocked(strDesc);
        if (!stLocked.Valid()) return Fail(EIO);
        const PLATFORM_MTD_DESC_S &stDesc = stLocked.Desc();
        mtd_info_user stInfo {};
        stInfo.type = stDesc.bNand ? MTD_NANDFLASH : MTD_NORFLASH;
        stInfo.flags = stDesc.bNand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        stInfo.size = stDesc.ulSize;
        stInfo.erasesize = stDesc.ulEraseSize;
        stInfo.writesize = stDesc.ulWriteSize;
        stInfo.oobsize = stDesc.bNand ? stDesc.ulWriteSize / 32 : 0;
        std::memcpy(pArg, &stInfo, sizeof(stInfo));
        return 0;
    }
    case MEMERASE: {
        erase_info_user stErase {};
        std::memcpy(&stErase, pArg, sizeof(stErase));
        return EmuErase(iFd, strDesc, stErase.start, stErase.length);
    }
    case MEMERASE64: {
        erase_info_user64 stErase {};
        std::memcpy(&stErase, pArg, sizeof(stErase));
        return EmuErase(iFd, strDesc, stErase.start, stErase.length);
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED: {
        erase_info_user stRange {};
        std::memcpy(&stRange, pArg, sizeof(stRange));
        return EmuLock(strDesc, ulRequest, &stRange);
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        long long llOffset = 0;
        std::memcpy(&llOffset, pArg, sizeof(llOffset));
        return EmuBadBlock(strDesc, ulRequest, &llOffset);
    }
    default:
        return Fail(ENOTTY);
    }
}

ssize_t EmuWrite(int iFd, const std::string &strDesc, const void *pBuf, size_t ulLen) {
    off_t llPos = ::lseek(iFd, 0, SEEK_CUR);
    if (llPos < 0) return -1;
    LockedDesc stLocked(strDesc);
    if (!stLocked.Valid()) return Fail(EIO);
    PLATFORM_MTD_DESC_S &stDesc = stLocked.Desc();
    ++stDesc.ulWriteCount;
    bool bFail = stDesc.ulFailWrite != 0 && stDesc.ulWriteCount == stDesc.ulFailWrite;
    if (!stLocked.Commit()) return Fail(EIO);
    if (bFail) return Fail(EIO);
    if (ulLen == 0) return 0;
    auto ullPos = static_cast<uint64_t>(llPos);
    if (ullPos == stDesc.ulSize) return Fail(ENOSPC);
    if (ullPos > stDesc.ulSize) return Fail(EINVAL);
    uint64_t ullLen = std::min<uint64_t>(ulLen, stDesc.ulSize - ullPos);
    if (stDesc.bNand && ullPos % stDesc.ulWriteSize != 0) return Fail(EINVAL);
    for (uint64_t ullBlock = ullPos - ullPos % stDesc.ulEraseSize; ullBlock < ullPos + ullLen;
         ullBlock += stDesc.ulEraseSize) {
        if (IsBad(stDesc, static_cast<uint32_t>(ullBlock))) return Fail(EIO);
    }
    if (IsLocked(stDesc, ullPos, ullLen)) return Fail(EROFS);
    // Programming can only clear bits: the cells end up as the AND of old and new data.
    const auto *pucNew = static_cast<const unsigned char *>(pBuf);
    unsigned char aucOld[16384];
    uint64_t ullDone = 0;
    while (ullDone < ullLen) {
        size_t ulChunk = static_cast<size_t>(std::min<uint64_t>(ullLen - ullDone, sizeof(aucOld)));
        auto llAt = static_cast<off_t>(ullPos + ullDone);
        ssize_t iGot = ::pread(iFd, aucOld, ulChunk, llAt);
        if (iGot < 0 && errno == EINTR) continue;
        if (iGot < 0) return -1;
        // A file shorter than the device reads as erased flash past its end.
        if (static_cast<size_t>(iGot) < ulChunk) std::memset(aucOld + iGot, 0xFF, ulChunk - iGot);
        for (size_t i = 0; i < ulChunk; ++i) aucOld[i] &= pucNew[ullDone + i];
        size_t ulPut = 0;
        while (ulPut < ulChunk) {
            ssize_t iPut = ::pwrite(iFd, aucOld + ulPut, ulChunk - ulPut, llAt + static_cast<off_t>(ulPut));
            if (iPut < 0 && errno == EINTR) continue;
            if (iPut <= 0) return -1;
            ulPut += static_cast<size_t>(iPut);
        }
        ullDone += ulChunk;
    }
    if (::lseek(iFd, static_cast<off_t>(ullPos + ullLen), SEEK_SET) < 0) return -1;
    return static_cast<ssize_t>(ullLen);
}

bool EmuSize(const std::string &strDesc, uint64_t *pullSize) {
    LockedDesc stLocked(strDesc);
    if (!stLocked.Valid()) return false;
    *pullSize = stLocked.Desc().ulSize;
    return true;
}

}  // namespace

// ---- the interface ------------------------------------------------------------------------------

std::string PLATFORM_MtdDescPath(const std::string &strHostPath) {
    size_t ulSlash = strHostPath.rfind('/');
    std::string strDir = ulSlash == std::string::npos ? "" : strHostPath.substr(0, ulSlash + 1);
    std::string strName = ulSlash == std::string::npos ? strHostPath : strHostPath.substr(ulSlash + 1);
    return strDir + "." + strName + ".flash";
}

int PLATFORM_MtdOpen(const char *pszDevPath, int iFlags) {
    if (pszDevPath == nullptr) return Fail(EFAULT);
    std::string strHost = PLATFORM_MapPath(pszDevPath);
    struct stat stStat {};
    // Writes to an emulated device are complete when write() returns, as on the kernel's MTD
    // devices, so O_SYNC would only slow the host's file system down.
    if (::stat(strHost.c_str(), &stStat) == 0 && S_ISREG(stStat.st_mode) && HasDesc(strHost)) {
        iFlags &= ~O_SYNC;
    }
    return PLATFORM_Open(pszDevPath, iFlags);
}

bool PLATFORM_MtdIsDevice(int iFd) {
    NodeKind enKind = KindOf(iFd, nullptr);
    return enKind == NodeKind::CHAR || enKind == NodeKind::EMULATED;
}

int PLATFORM_MtdIoctl(int iFd, unsigned long ulRequest, void *pArg) {
    if (ulRequest == MEMERASE || ulRequest == MEMERASE64) {
        if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::MTD_ERASE)) return Fail(iErr);
    }
    std::string strDesc;
    switch (KindOf(iFd, &strDesc)) {
    case NodeKind::CHAR:
        return ::ioctl(iFd, ulRequest, pArg);
    case NodeKind::EMULATED:
        return EmuIoctl(iFd, strDesc, ulRequest, pArg);
    case NodeKind::OTHER:
        return Fail(ENOTTY);
    case NodeKind::BAD:
    default:
        return Fail(EBADF);
    }
}

ssize_t PLATFORM_MtdRead(int iFd, void *pBuf, size_t ulLen) {
    std::string strDesc;
    if (KindOf(iFd, &strDesc) == NodeKind::EMULATED) {
        uint64_t ullSize = 0;
        off_t llPos = ::lseek(iFd, 0, SEEK_CUR);
        if (llPos < 0 || !EmuSize(strDesc, &ullSize)) return -1;
        if (static_cast<uint64_t>(llPos) >= ullSize) return 0;
        ulLen = static_cast<size_t>(std::min<uint64_t>(ulLen, ullSize - static_cast<uint64_t>(llPos)));
    }
    return PLATFORM_Read(iFd, pBuf, ulLen);
}

ssize_t PLATFORM_MtdWrite(int iFd, const void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::MTD_WRITE)) return Fail(iErr);
    std::string strDesc;
    switch (KindOf(iFd, &strDesc)) {
    case NodeKind::EMULATED:
        return EmuWrite(iFd, strDesc, pBuf, ulLen);
    case NodeKind::BAD:
        return Fail(EBADF);
    default:
        return ::write(iFd, pBuf, ulLen);
    }
}

off_t PLATFORM_MtdLseek(int iFd, off_t llOffset, int iWhence) {
    std::string strDesc;
    if (KindOf(iFd, &strDesc) == NodeKind::EMULATED) {
        uint64_t ullSize = 0;
        if (!EmuSize(strDesc, &ullSize)) return -1;
        off_t llBase = 0;
        if (iWhence == SEEK_CUR) llBase = ::lseek(iFd, 0, SEEK_CUR);
        else if (iWhence == SEEK_END) llBase = static_cast<off_t>(ullSize);
        else if (iWhence != SEEK_SET) return Fail(EINVAL);
        if (llBase < 0) return -1;
        off_t llTarget = llBase + llOffset;
        // The MTD character device refuses positions outside the device.
        if (llTarget < 0 || static_cast<uint64_t>(llTarget) > ullSize) return Fail(EINVAL);
        return ::lseek(iFd, llTarget, SEEK_SET);
    }
    return ::lseek(iFd, llOffset, iWhence);
}

// ---- descriptions -------------------------------------------------------------------------------

int PLATFORM_MtdReadDesc(const std::string &strHostPath, PLATFORM_MTD_DESC_S *pstDesc) {
    if (pstDesc == nullptr) return Fail(EFAULT);
    LockedDesc stLocked(PLATFORM_MtdDescPath(strHostPath));
    if (!stLocked.Valid()) return Fail(errno ? errno : EINVAL);
    *pstDesc = stLocked.Desc();
    return 0;
}

int PLATFORM_MtdWriteDesc(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc) {
    ForgetKinds();
    std::string strDescPath = PLATFORM_MtdDescPath(strHostPath);
    int iFd = ::open(strDescPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    int iRet = -1;
    std::string strText;
    if (::flock(iFd, LOCK_EX) == 0 && ReadAll(iFd, &strText) &&
        WriteAll(iFd, FormatText(ParseText(strText), stDesc))) {
        iRet = 0;
    }
    int iErr = errno;
    ::close(iFd);
    errno = iErr;
    return iRet;
}

int PLATFORM_MtdCreateEmulated(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc) {
    PLATFORM_MTD_DESC_S stCheck;
    if (stDesc.ulSize == 0 || stDesc.ulEraseSize == 0 || stDesc.ulSize % stDesc.ulEraseSize != 0) {
        return Fail(EINVAL);
    }
    int iFd = ::open(strHostPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    bool bOk = FillFF(iFd, 0, stDesc.ulSize);
    int iErr = errno;
    ::close(iFd);
    if (!bOk) return Fail(iErr);
    ::unlink(PLATFORM_MtdDescPath(strHostPath).c_str());
    ForgetKinds();
    if (PLATFORM_MtdWriteDesc(strHostPath, stDesc) != 0) return -1;
    return PLATFORM_MtdReadDesc(strHostPath, &stCheck);
}
