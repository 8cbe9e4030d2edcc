#include "platform/mtd_emu.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <mtd/mtd-user.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

namespace {

int Fail(int iErr) {
    errno = iErr;
    return -1;
}

bool FailFalse(int iErr) {
    errno = iErr;
    return false;
}

// ---- the description text ---------------------------------------------------------------------

bool ParseU32(const std::string &strText, uint32_t *pulValue) {
    uint64_t ullValue = 0;
    if (!PLATFORM_ParseNumber(strText, &ullValue) || ullValue > 0xFFFFFFFFULL) return false;
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

// The items of a comma-separated list; empty items are skipped.
std::vector<std::string> SplitList(const std::string &strText) {
    std::vector<std::string> astrItems;
    size_t ulStart = 0;
    while (ulStart <= strText.size()) {
        size_t ulComma = strText.find(',', ulStart);
        if (ulComma == std::string::npos) ulComma = strText.size();
        if (ulComma > ulStart) astrItems.push_back(strText.substr(ulStart, ulComma - ulStart));
        ulStart = ulComma + 1;
    }
    return astrItems;
}

bool ParseOffsets(const std::string &strText, std::vector<uint32_t> *paulOffsets) {
    std::vector<uint32_t> aulOffsets;
    for (const auto &strItem : SplitList(strText)) {
        uint32_t ulOffset = 0;
        if (!ParseU32(strItem, &ulOffset)) return false;
        aulOffsets.push_back(ulOffset);
    }
    *paulOffsets = std::move(aulOffsets);
    return true;
}

bool ParseRanges(const std::string &strText,
                 std::vector<std::pair<uint32_t, uint32_t>> *pastRanges) {
    std::vector<std::pair<uint32_t, uint32_t>> astRanges;
    for (const auto &strItem : SplitList(strText)) {
        size_t ulPlus = strItem.find('+');
        uint32_t ulOffset = 0;
        uint32_t ulLength = 0;
        if (ulPlus == std::string::npos || !ParseU32(strItem.substr(0, ulPlus), &ulOffset) ||
            !ParseU32(strItem.substr(ulPlus + 1), &ulLength)) {
            return false;
        }
        astRanges.emplace_back(ulOffset, ulLength);
    }
    *pastRanges = std::move(astRanges);
    return true;
}

void AppendOffsets(std::string *pstrOut, const std::vector<uint32_t> &aulOffsets) {
    for (size_t i = 0; i < aulOffsets.size(); ++i) {
        if (i != 0) pstrOut->push_back(',');
        pstrOut->append(std::to_string(aulOffsets[i]));
    }
}

void AppendRanges(std::string *pstrOut,
                  const std::vector<std::pair<uint32_t, uint32_t>> &astRanges) {
    for (size_t i = 0; i < astRanges.size(); ++i) {
        if (i != 0) pstrOut->push_back(',');
        pstrOut->append(std::to_string(astRanges[i].first));
        pstrOut->push_back('+');
        pstrOut->append(std::to_string(astRanges[i].second));
    }
}

void AppendLine(std::string *pstrOut, const char *pszKey, const std::string &strValue) {
    pstrOut->append(pszKey);
    pstrOut->push_back('=');
    pstrOut->append(strValue);
    pstrOut->push_back('\n');
}

// The keys of a text, without the geometry check. False on a malformed line or value; *pbType
// tells whether the text names a type (it has no default).
bool ParseKeys(const std::string &strText, PLATFORM_MTD_DESC_S *pstDesc, bool *pbType) {
    *pbType = false;
    size_t ulStart = 0;
    while (ulStart < strText.size()) {
        size_t ulEnd = strText.find('\n', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        std::string strLine = strText.substr(ulStart, ulEnd - ulStart);
        ulStart = ulEnd + 1;
        while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == ' ')) {
            strLine.pop_back();
        }
        if (strLine.empty() || strLine[0] == '#') continue;
        size_t ulEq = strLine.find('=');
        if (ulEq == std::string::npos || ulEq == 0) return false;
        std::string strKey = strLine.substr(0, ulEq);
        if (!PLATFORM_MtdSetDescKey(pstDesc, strKey, strLine.substr(ulEq + 1))) return false;
        *pbType = *pbType || strKey == "type";
    }
    return true;
}

bool GeometryOk(PLATFORM_MTD_DESC_S *pstDesc, bool bType) {
    if (!bType || pstDesc->ulSize == 0 || pstDesc->ulEraseSize == 0) return false;
    if (pstDesc->ulWriteSize == 0) pstDesc->ulWriteSize = pstDesc->bNand ? 2048 : 1;
    return pstDesc->ulSize % pstDesc->ulEraseSize == 0 &&
           pstDesc->ulEraseSize % pstDesc->ulWriteSize == 0;
}

// ---- small files --------------------------------------------------------------------------------

// Rewrites a small file in place. It is never truncated to zero first: file systems such as
// ext4 then flush the file at its close, which would make every change wait for the disk.
bool WriteText(int iFd, const std::string &strText) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return false;
    if (static_cast<size_t>(stStat.st_size) > strText.size() &&
        ::ftruncate(iFd, static_cast<off_t>(strText.size())) != 0) {
        return false;
    }
    return PLATFORM_PwriteFull(iFd, strText.data(), strText.size(), 0);
}

bool LockFile(int iFd, int iHow) {
    while (::flock(iFd, iHow) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// ---- open devices ------------------------------------------------------------------------------

// What this process knows of one descriptor. dev/ino name the file it was found open on: an
// entry holds for as long as the descriptor still names that file.
struct EmuDev {
    dev_t dev = 0;
    ino_t ino = 0;
    bool bEmulated = false;  // false: a plain regular file, no MTD device
    std::string strDescPath;
    bool bValid = false;           // the description was read and parsed
    PLATFORM_MTD_DESC_S stDesc;    // the description as the file held it when last read or written
    std::string strText;           // and its text
    uint64_t ullEpoch = 0;         // g_ullEpoch when it was read
    uint32_t ulPendingWrites = 0;  // write calls counted here and not yet in the file
};

// One lock for the table and every entry: requests of different threads take turns, and a fork
// (which holds it) never leaves a child with a half-changed entry.
std::mutex g_stLock;
// Raised whenever another program may have used the devices: entries read before it read their
// descriptions again at their next request.
uint64_t g_ullEpoch = 1;

std::unordered_map<int, EmuDev> &Devices() {
    // Never destroyed: the exit handler below and threads still running at exit use it.
    static auto *s_pmapDevices = new std::unordered_map<int, EmuDev>();
    return *s_pmapDevices;
}

bool IsRegular(const std::string &strPath) {
    struct stat stStat {};
    return !strPath.empty() && ::stat(strPath.c_str(), &stStat) == 0 && S_ISREG(stStat.st_mode);
}

// Reads the description of the entry's device from its file.
void Load(EmuDev &stDev) {
    stDev.bValid = false;
    stDev.ullEpoch = g_ullEpoch;
    int iFd = ::open(stDev.strDescPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return;
    std::string strText;
    PLATFORM_MTD_DESC_S stDesc;
    if (LockFile(iFd, LOCK_SH) && PLATFORM_PreadAll(iFd, &strText) &&
        PLATFORM_MtdParseDesc(strText, &stDesc)) {
        stDev.stDesc = std::move(stDesc);
        stDev.strText = std::move(strText);
        stDev.bValid = true;
    }
    ::close(iFd);
}

// Finds out what the descriptor is: an emulated device (its description read) or a plain file.
void Examine(int iFd, EmuDev &stDev) {
    std::string strHost = PLATFORM_HostPathOfFd(iFd);
    stDev.strDescPath = strHost.empty() ? std::string() : PLATFORM_MtdDescPath(strHost);
    stDev.bEmulated = IsRegular(stDev.strDescPath);
    stDev.ulPendingWrites = 0;
    if (stDev.bEmulated) {
        Load(stDev);
    } else {
        stDev.bValid = false;
        stDev.ullEpoch = g_ullEpoch;
    }
}

// Changes the description as the file holds it now, under an exclusive lock on it: merges the
// write calls counted in memory, applies fnChange and writes the file back when it changed.
// False (errno EIO) when the description cannot be read, parsed or written.
template <typename F>
bool Update(EmuDev &stDev, F fnChange) {
    int iFd = ::open(stDev.strDescPath.c_str(), O_RDWR | O_CLOEXEC);
    if (iFd < 0) return FailFalse(EIO);
    std::string strText;
    bool bOk = LockFile(iFd, LOCK_EX) && PLATFORM_PreadAll(iFd, &strText);
    PLATFORM_MTD_DESC_S stDesc;
    if (bOk && stDev.bValid && strText == stDev.strText) {
        stDesc = stDev.stDesc;  // unchanged since this process last read or wrote it
    } else if (bOk) {
        bOk = PLATFORM_MtdParseDesc(strText, &stDesc);
    }
    if (!bOk) {
        stDev.bValid = false;
        ::close(iFd);
        return FailFalse(EIO);
    }
    stDesc.ulWriteCount += stDev.ulPendingWrites;
    fnChange(stDesc);
    std::string strNew = PLATFORM_MtdFormatDesc(stDesc);
    bOk = strNew == strText || WriteText(iFd, strNew);
    ::close(iFd);
    if (!bOk) return FailFalse(EIO);
    stDev.stDesc = std::move(stDesc);
    stDev.strText = std::move(strNew);
    stDev.ulPendingWrites = 0;
    stDev.ullEpoch = g_ullEpoch;
    stDev.bValid = true;
    return true;
}

void Flush(EmuDev &stDev) {
    if (stDev.bEmulated && stDev.ulPendingWrites != 0) {
        int iErr = errno;
        (void)Update(stDev, [](PLATFORM_MTD_DESC_S &) {});
        errno = iErr;
    }
}

void FlushAllLocked() {
    for (auto &[iFd, stDev] : Devices()) Flush(stDev);
}

void FlushAllAtExit() {
    std::lock_guard<std::mutex> lock(g_stLock);
    FlushAllLocked();
}

// A fork copies the table: the child would count on from the parent's numbers. The counts go to
// the files first, and both sides read the descriptions again afterwards.
void BeforeFork() {
    g_stLock.lock();
    FlushAllLocked();
    ++g_ullEpoch;
}
void AfterFork() { g_stLock.unlock(); }

[[maybe_unused]] const bool g_bHandlers = [] {
    ::pthread_atfork(BeforeFork, AfterFork, AfterFork);
    std::atexit(FlushAllAtExit);
    return true;
}();

// The entry of a descriptor (g_stLock held), made or brought up to date as needed.
EmuDev &Lookup(int iFd, const struct stat &stStat) {
    auto &mapDevices = Devices();
    auto it = mapDevices.find(iFd);
    if (it != mapDevices.end() && it->second.dev == stStat.st_dev &&
        it->second.ino == stStat.st_ino) {
        if (it->second.ullEpoch != g_ullEpoch) Examine(iFd, it->second);
        return it->second;
    }
    if (it != mapDevices.end()) {
        // The descriptor was closed behind this code's back and now names another file.
        Flush(it->second);
        mapDevices.erase(it);
    }
    EmuDev &stDev = mapDevices[iFd];
    stDev.dev = stStat.st_dev;
    stDev.ino = stStat.st_ino;
    Examine(iFd, stDev);
    return stDev;
}

// ---- the requests ------------------------------------------------------------------------------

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
        if (!PLATFORM_PwriteFull(iFd, s_aucFF.data(), ulChunk, static_cast<off_t>(ullStart))) {
            return false;
        }
        ullStart += ulChunk;
        ullLen -= ulChunk;
    }
    return true;
}

// Sets the bytes from ullBlock to ullEnd to 0xFF, except the worn cells among them, which keep
// what they hold.
bool EraseSpan(int iFd, const PLATFORM_MTD_DESC_S &stDesc, uint64_t ullBlock, uint64_t ullEnd) {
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

// The power cut a description asks for at the request just counted: none, after it, or halfway
// through it. A cut is armed once: its key is cleared here, in the change that counts the
// request, so the file holds the reset before the process is stopped.
enum class Cut { NONE, AFTER, WITHIN };

uint64_t Requests(const PLATFORM_MTD_DESC_S &stDesc) {
    return static_cast<uint64_t>(stDesc.ulEraseCount) + stDesc.ulWriteCount;
}

Cut TakeCut(PLATFORM_MTD_DESC_S &stDesc) {
    uint64_t ullCount = Requests(stDesc);
    if (stDesc.ulCutAfter != 0 && ullCount == stDesc.ulCutAfter) {
        stDesc.ulCutAfter = 0;
        return Cut::AFTER;
    }
    if (stDesc.ulCutWithin != 0 && ullCount == stDesc.ulCutWithin) {
        stDesc.ulCutWithin = 0;
        return Cut::WITHIN;
    }
    return Cut::NONE;
}

// Whether a power cut is still ahead of the device's count (the calls counted in memory too).
bool CutAhead(const EmuDev &stDev) {
    uint64_t ullCount = Requests(stDev.stDesc) + stDev.ulPendingWrites;
    return (stDev.stDesc.ulCutAfter != 0 && ullCount < stDev.stDesc.ulCutAfter) ||
           (stDev.stDesc.ulCutWithin != 0 && ullCount < stDev.stDesc.ulCutWithin);
}

// Power fails: the process that made the request stops at once, as the whole board would. The
// calls its other devices counted in memory go to their files first (g_stLock held), so the
// counts stay a true record of the requests made.
[[noreturn]] void PowerCut() {
    FlushAllLocked();
    ::raise(SIGKILL);
    ::_exit(137);
}

// ---- the simulated recorder's flash records -------------------------------------------------
//
// Under a device root, every erase of a block and every write of an emulated device is appended
// to DIR/sim/flash.log when that file exists ("E DEVICE OFFSET LENGTH", "W DEVICE OFFSET
// LENGTH"), so a test sees the order in which the flash was changed over all devices and
// processes. DIR/sim/cut, when present, holds how many such operations may still run before the
// recorder's power is cut: the operation that finds it at 0 is done only in part (the first half
// of the block erased, the first half of the data programmed), and every process of the
// recorder is killed at once. DIR/sim/times.log, when a benchmark makes it, gets the same lines
// behind the time of the operation on the system's monotonic clock ("SECONDS.NANOS E ..."), the
// clock of the run's start line there (sim/updsim.cpp): a benchmark times the phases of an
// update without a tracer.

enum class FlashOp { ERASE, WRITE };

// Which record files the device root has, looked up once per device root by each process (a
// test makes them before the run starts).
struct SimRecords {
    std::string strRoot;
    bool bLooked = false;
    bool bLog = false;
    bool bCut = false;
    bool bTimes = false;
};
SimRecords g_stRecords;  // g_stLock held

const SimRecords &Records() {
    const std::string &strRoot = PLATFORM_DeviceRoot();
    if (!g_stRecords.bLooked || g_stRecords.strRoot != strRoot) {
        g_stRecords.strRoot = strRoot;
        g_stRecords.bLooked = true;
        g_stRecords.bLog = !strRoot.empty() && IsRegular(strRoot + "/sim/flash.log");
        g_stRecords.bCut = !strRoot.empty() && IsRegular(strRoot + "/sim/cut");
        g_stRecords.bTimes = !strRoot.empty() && IsRegular(strRoot + "/sim/times.log");
    }
    return g_stRecords;
}

// The device path of an emulated device from its description path ("DIR/.NAME.flash").
std::string DevOfDesc(const std::string &strDesc) {
    size_t ulSlash = strDesc.rfind('/');
    std::string strName = strDesc.substr(ulSlash + 2);
    strName.resize(strName.size() - std::strlen(".flash"));
    return PLATFORM_UnmapPath((strDesc.substr(0, ulSlash + 1) + strName).c_str());
}

// True when this process runs inside the simulator's PID namespace, whose process 1 is the
// stand-in init: only there may a cut kill every process it can see.
bool InsideSimulator() {
    if (std::getenv("UPDATE_FORBID_INIT_SIGNAL") != nullptr || PLATFORM_DeviceRoot().empty())
        return false;
    char szComm[64] = {0};
    int iFd = ::open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    ssize_t iLen = iFd >= 0 ? ::read(iFd, szComm, sizeof(szComm) - 1) : -1;
    if (iFd >= 0) ::close(iFd);
    if (iLen > 0 && szComm[iLen - 1] == '\n') szComm[iLen - 1] = '\0';
    return iLen > 0 && std::strcmp(szComm, PLATFORM_SIM_INIT_NAME) == 0;
}

// Records the operation; true when the recorder's power is cut at it. The request's errno stays
// as it was: the records are the simulator's business.
bool NoteFlashOp(FlashOp enOp, const std::string &strDesc, uint64_t ullOffset, uint64_t ullLen) {
    const SimRecords &stRecords = Records();
    if (!stRecords.bLog && !stRecords.bCut && !stRecords.bTimes) return false;
    const int iSavedErrno = errno;
    struct timespec stNow {};
    if (stRecords.bTimes) clock_gettime(CLOCK_MONOTONIC, &stNow);
    char szLine[160];
    int iLen = std::snprintf(szLine, sizeof(szLine), "%c %s 0x%llx 0x%llx\n",
                             enOp == FlashOp::ERASE ? 'E' : 'W', DevOfDesc(strDesc).c_str(),
                             static_cast<unsigned long long>(ullOffset),
                             static_cast<unsigned long long>(ullLen));
    const size_t ulLen = iLen > 0 ? std::min<size_t>(static_cast<size_t>(iLen), sizeof(szLine) - 1)
                                  : 0;
    if (stRecords.bLog && ulLen > 0) {
        int iLog =
            ::open((stRecords.strRoot + "/sim/flash.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (iLog >= 0) {
            (void)!::write(iLog, szLine, ulLen);
            ::close(iLog);
        }
    }
    if (stRecords.bTimes && ulLen > 0) {
        int iLog =
            ::open((stRecords.strRoot + "/sim/times.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (iLog >= 0) {
            char szTimed[192];
            int iTimed = std::snprintf(szTimed, sizeof(szTimed), "%lld.%09ld %.*s",
                                       static_cast<long long>(stNow.tv_sec), stNow.tv_nsec,
                                       static_cast<int>(ulLen), szLine);
            if (iTimed > 0) {
                (void)!::write(iLog, szTimed,
                               std::min<size_t>(static_cast<size_t>(iTimed), sizeof(szTimed) - 1));
            }
            ::close(iLog);
        }
    }
    bool bCut = false;
    int iCut = stRecords.bCut ? ::open((stRecords.strRoot + "/sim/cut").c_str(), O_RDWR | O_CLOEXEC)
                              : -1;
    if (iCut >= 0) {
        std::string strText;
        uint64_t ullLeft = 0;
        if (LockFile(iCut, LOCK_EX) && PLATFORM_PreadAll(iCut, &strText)) {
            while (!strText.empty() && (strText.back() == '\n' || strText.back() == ' '))
                strText.pop_back();
            if (PLATFORM_ParseNumber(strText, &ullLeft)) {
                bCut = ullLeft == 0;
                if (!bCut) (void)WriteText(iCut, std::to_string(ullLeft - 1) + "\n");
            }
        }
        ::close(iCut);
    }
    errno = iSavedErrno;
    return bCut;
}

// The recorder's power fails: every process of it stops at once, this one last (g_stLock held;
// the calls this process counted in memory go to their files first). Outside the simulator the
// cut is refused and the operation fails with EIO.
void CutRecorderPower() {
    if (!InsideSimulator()) return;
    FlushAllLocked();
    ::kill(-1, SIGKILL);
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

int EraseRange(int iFd, const PLATFORM_MTD_DESC_S &stDesc, const std::string &strDesc,
               uint64_t ullStart, uint64_t ullLen, Cut enCut) {
    if (!RangeOk(stDesc, ullStart, ullLen)) return Fail(EINVAL);
    if (ullLen == 0) return 0;
    if (ullStart % stDesc.ulEraseSize != 0 || ullLen % stDesc.ulEraseSize != 0) return Fail(EINVAL);
    // A cut halfway leaves the first half of the range erased and the rest as it was.
    uint64_t ullEnd = ullStart + (enCut == Cut::WITHIN ? ullLen / 2 : ullLen);
    // Block by block, as the drivers do: blocks before a refused one stay erased.
    for (uint64_t ullBlock = ullStart; ullBlock < ullEnd; ullBlock += stDesc.ulEraseSize) {
        if (IsBad(stDesc, static_cast<uint32_t>(ullBlock))) return Fail(EIO);
        if (IsLocked(stDesc, ullBlock, stDesc.ulEraseSize)) return Fail(EROFS);
        uint64_t ullTo = std::min<uint64_t>(ullBlock + stDesc.ulEraseSize, ullEnd);
        if (NoteFlashOp(FlashOp::ERASE, strDesc, ullBlock, stDesc.ulEraseSize)) {
            // The recorder's power is cut in this block's erase.
            (void)EraseSpan(iFd, stDesc, ullBlock, ullBlock + stDesc.ulEraseSize / 2);
            CutRecorderPower();
            return Fail(EIO);
        }
        if (!EraseSpan(iFd, stDesc, ullBlock, ullTo)) return Fail(EIO);
    }
    return 0;
}

int Erase(int iFd, EmuDev &stDev, uint64_t ullStart, uint64_t ullLen) {
    // Every erase call is counted in the file at once: erases are few, and the count decides
    // which call an armed fault fails or a power cut stops.
    bool bFail = false;
    Cut enCut = Cut::NONE;
    if (!Update(stDev, [&](PLATFORM_MTD_DESC_S &stDesc) {
            ++stDesc.ulEraseCount;
            bFail = stDesc.ulFailErase != 0 && stDesc.ulEraseCount == stDesc.ulFailErase;
            enCut = TakeCut(stDesc);
        })) {
        return Fail(EIO);
    }
    int iRet = bFail ? Fail(EIO)
                     : EraseRange(iFd, stDev.stDesc, stDev.strDescPath, ullStart, ullLen, enCut);
    if (enCut != Cut::NONE) PowerCut();
    return iRet;
}

// The locked ranges less one range.
std::vector<std::pair<uint32_t, uint32_t>> Unlocked(
    const std::vector<std::pair<uint32_t, uint32_t>> &astLocked, uint64_t ullStart,
    uint64_t ullLen) {
    std::vector<std::pair<uint32_t, uint32_t>> astKept;
    for (const auto &[ulOffset, ulLength] : astLocked) {
        uint64_t ullEnd = static_cast<uint64_t>(ulOffset) + ulLength;
        if (!Overlaps(ullStart, ullLen, ulOffset, ulLength)) {
            astKept.emplace_back(ulOffset, ulLength);
            continue;
        }
        if (ulOffset < ullStart)
            astKept.emplace_back(ulOffset, static_cast<uint32_t>(ullStart - ulOffset));
        if (ullEnd > ullStart + ullLen) {
            astKept.emplace_back(static_cast<uint32_t>(ullStart + ullLen),
                                 static_cast<uint32_t>(ullEnd - ullStart - ullLen));
        }
    }
    return astKept;
}

int Lock(EmuDev &stDev, unsigned long ulRequest, const erase_info_user &stRange) {
    const PLATFORM_MTD_DESC_S &stDesc = stDev.stDesc;
    // The NAND drivers of the recorder family have no lock support.
    if (stDesc.bNand) return Fail(EOPNOTSUPP);
    uint64_t ullStart = stRange.start;
    uint64_t ullLen = stRange.length;
    if (!RangeOk(stDesc, ullStart, ullLen)) return Fail(EINVAL);
    if (ulRequest == MEMISLOCKED) return IsLocked(stDesc, ullStart, ullLen) ? 1 : 0;
    if (ullLen == 0) return 0;
    bool bOk = Update(stDev, [&](PLATFORM_MTD_DESC_S &stNow) {
        if (ulRequest == MEMLOCK) {
            stNow.astLocked.emplace_back(static_cast<uint32_t>(ullStart),
                                         static_cast<uint32_t>(ullLen));
        } else {
            stNow.astLocked = Unlocked(stNow.astLocked, ullStart, ullLen);
        }
    });
    return bOk ? 0 : Fail(EIO);
}

int BadBlock(EmuDev &stDev, unsigned long ulRequest, long long llOffset) {
    const PLATFORM_MTD_DESC_S &stDesc = stDev.stDesc;
    // NOR keeps no bad-block table, nor does a NAND driver described without one.
    if (!stDesc.bNand || stDesc.bNoBbt) return Fail(EOPNOTSUPP);
    if (llOffset < 0 || llOffset >= static_cast<long long>(stDesc.ulSize)) return Fail(EINVAL);
    auto ulBlock = static_cast<uint32_t>(llOffset);
    if (ulRequest == MEMGETBADBLOCK) return IsBad(stDesc, ulBlock) ? 1 : 0;
    if (IsBad(stDesc, ulBlock)) return 0;
    bool bOk = Update(stDev, [&](PLATFORM_MTD_DESC_S &stNow) {
        if (!IsBad(stNow, ulBlock))
            stNow.aulBadBlocks.push_back(ulBlock - ulBlock % stNow.ulEraseSize);
    });
    return bOk ? 0 : Fail(EIO);
}

// Programming can only clear bits: the cells become the AND of old and new data.
void AndInto(unsigned char *pucOld, const unsigned char *pucNew, size_t ulLen) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= ulLen; i += sizeof(uint64_t)) {
        uint64_t ullOld;
        uint64_t ullNew;
        std::memcpy(&ullOld, pucOld + i, sizeof(ullOld));
        std::memcpy(&ullNew, pucNew + i, sizeof(ullNew));
        ullOld &= ullNew;
        std::memcpy(pucOld + i, &ullOld, sizeof(ullOld));
    }
    for (; i < ulLen; ++i) pucOld[i] &= pucNew[i];
}

// Counts a write call; *pbFail when it is the one an armed fault fails, *penCut the power cut
// it brings.
bool CountWrite(EmuDev &stDev, bool *pbFail, Cut *penCut) {
    const PLATFORM_MTD_DESC_S &stDesc = stDev.stDesc;
    *pbFail = false;
    *penCut = Cut::NONE;
    uint64_t ullCount = static_cast<uint64_t>(stDesc.ulWriteCount) + stDev.ulPendingWrites;
    bool bFaultAhead = stDesc.ulFailWrite != 0 && ullCount < stDesc.ulFailWrite;
    if (!bFaultAhead && !CutAhead(stDev)) {
        // Nothing armed ahead: the call is counted in memory and written back later.
        ++stDev.ulPendingWrites;
        return true;
    }
    return Update(stDev, [&](PLATFORM_MTD_DESC_S &stNow) {
        ++stNow.ulWriteCount;
        *pbFail = stNow.ulFailWrite != 0 && stNow.ulWriteCount == stNow.ulFailWrite;
        *penCut = TakeCut(stNow);
    });
}

ssize_t WriteAt(int iFd, const PLATFORM_MTD_DESC_S &stDesc, const std::string &strDesc, off_t llPos,
                const void *pBuf, size_t ulLen, Cut enCut) {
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
    const auto *pucNew = static_cast<const unsigned char *>(pBuf);
    unsigned char aucOld[16384];
    // A cut halfway programs the first half of the bytes only; so does a cut of the recorder's
    // power at this write.
    const bool bCutAll = NoteFlashOp(FlashOp::WRITE, strDesc, ullPos, ullLen);
    uint64_t ullProgram = enCut == Cut::WITHIN || bCutAll ? ullLen / 2 : ullLen;
    for (uint64_t ullDone = 0; ullDone < ullProgram;) {
        size_t ulChunk =
            static_cast<size_t>(std::min<uint64_t>(ullProgram - ullDone, sizeof(aucOld)));
        auto llAt = static_cast<off_t>(ullPos + ullDone);
        PLATFORM_IO_S stIo = PLATFORM_Repeat(ulChunk, [&](size_t ulGot, size_t ulLeft) {
            return ::pread(iFd, aucOld + ulGot, ulLeft, llAt + static_cast<off_t>(ulGot));
        });
        if (stIo.iErr != 0) return -1;
        // A file shorter than the device reads as erased flash past its end.
        std::memset(aucOld + stIo.ulDone, 0xFF, ulChunk - stIo.ulDone);
        AndInto(aucOld, pucNew + ullDone, ulChunk);
        if (!PLATFORM_PwriteFull(iFd, aucOld, ulChunk, llAt)) return -1;
        ullDone += ulChunk;
    }
    if (bCutAll) {
        CutRecorderPower();
        return Fail(EIO);
    }
    if (::lseek(iFd, static_cast<off_t>(ullPos + ullLen), SEEK_SET) < 0) return -1;
    return static_cast<ssize_t>(ullLen);
}

ssize_t Write(int iFd, EmuDev &stDev, const void *pBuf, size_t ulLen) {
    off_t llPos = ::lseek(iFd, 0, SEEK_CUR);
    if (llPos < 0) return -1;
    bool bFail = false;
    Cut enCut = Cut::NONE;
    if (!CountWrite(stDev, &bFail, &enCut)) return Fail(EIO);
    ssize_t iRet = bFail ? Fail(EIO)
                         : WriteAt(iFd, stDev.stDesc, stDev.strDescPath, llPos, pBuf, ulLen, enCut);
    if (enCut != Cut::NONE) PowerCut();
    return iRet;
}

// The size of the device behind a descriptor; false (EIO) when its description is unreadable.
bool DeviceSize(int iFd, const struct stat &stStat, uint64_t *pullSize) {
    std::lock_guard<std::mutex> lock(g_stLock);
    EmuDev &stDev = Lookup(iFd, stStat);
    if (!stDev.bValid) return FailFalse(EIO);
    *pullSize = stDev.stDesc.ulSize;
    return true;
}

}  // namespace

// ---- descriptions -------------------------------------------------------------------------------

bool PLATFORM_ParseNumber(const std::string &strText, uint64_t *pullValue) {
    if (strText.empty() || strText[0] < '0' || strText[0] > '9') return false;
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = std::strtoull(strText.c_str(), &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0') return false;
    *pullValue = ullValue;
    return true;
}

bool PLATFORM_MtdSetDescKey(PLATFORM_MTD_DESC_S *pstDesc, const std::string &strKey,
                            const std::string &strValue) {
    PLATFORM_MTD_DESC_S &stDesc = *pstDesc;
    struct Number {
        const char *pszKey;
        uint32_t PLATFORM_MTD_DESC_S::*pulField;
    };
    static const Number s_astNumbers[] = {
        {"size", &PLATFORM_MTD_DESC_S::ulSize},
        {"erasesize", &PLATFORM_MTD_DESC_S::ulEraseSize},
        {"writesize", &PLATFORM_MTD_DESC_S::ulWriteSize},
        {"fail_erase", &PLATFORM_MTD_DESC_S::ulFailErase},
        {"fail_write", &PLATFORM_MTD_DESC_S::ulFailWrite},
        {"erase_count", &PLATFORM_MTD_DESC_S::ulEraseCount},
        {"write_count", &PLATFORM_MTD_DESC_S::ulWriteCount},
        {"cut_after", &PLATFORM_MTD_DESC_S::ulCutAfter},
        {"cut_within", &PLATFORM_MTD_DESC_S::ulCutWithin},
    };
    for (const auto &stNumber : s_astNumbers) {
        if (strKey != stNumber.pszKey) continue;
        if (!ParseU32(strValue, &(stDesc.*stNumber.pulField))) return false;
        stDesc.bCutAfterKey = stDesc.bCutAfterKey || strKey == "cut_after";
        stDesc.bCutWithinKey = stDesc.bCutWithinKey || strKey == "cut_within";
        return true;
    }
    if (strKey == "type") {
        if (strValue != "nand" && strValue != "nor") return false;
        stDesc.bNand = strValue == "nand";
    } else if (strKey == "badblocks") {
        return ParseOffsets(strValue, &stDesc.aulBadBlocks);
    } else if (strKey == "locked") {
        return ParseRanges(strValue, &stDesc.astLocked);
    } else if (strKey == "stuck") {
        return ParseRanges(strValue, &stDesc.astStuck);
    } else if (strKey == "bbt") {
        stDesc.bNoBbt = strValue == "none";
    } else {
        auto it = std::find_if(stDesc.astOther.begin(), stDesc.astOther.end(),
                               [&](const auto &stKv) { return stKv.first == strKey; });
        if (it != stDesc.astOther.end()) it->second = strValue;
        else stDesc.astOther.emplace_back(strKey, strValue);
    }
    return true;
}

bool PLATFORM_MtdParseDesc(const std::string &strText, PLATFORM_MTD_DESC_S *pstDesc) {
    PLATFORM_MTD_DESC_S stDesc;
    bool bType = false;
    if (!ParseKeys(strText, &stDesc, &bType) || !GeometryOk(&stDesc, bType)) return false;
    *pstDesc = std::move(stDesc);
    return true;
}

std::string PLATFORM_MtdFormatDesc(const PLATFORM_MTD_DESC_S &stDesc) {
    std::string strOut;
    AppendLine(&strOut, "type", stDesc.bNand ? "nand" : "nor");
    AppendLine(&strOut, "size", std::to_string(stDesc.ulSize));
    AppendLine(&strOut, "erasesize", std::to_string(stDesc.ulEraseSize));
    AppendLine(&strOut, "writesize", std::to_string(stDesc.ulWriteSize));
    std::string strList;
    AppendOffsets(&strList, stDesc.aulBadBlocks);
    AppendLine(&strOut, "badblocks", strList);
    strList.clear();
    AppendRanges(&strList, stDesc.astLocked);
    AppendLine(&strOut, "locked", strList);
    if (!stDesc.astStuck.empty()) {
        strList.clear();
        AppendRanges(&strList, stDesc.astStuck);
        AppendLine(&strOut, "stuck", strList);
    }
    if (stDesc.bNoBbt) AppendLine(&strOut, "bbt", "none");
    if (stDesc.ulFailErase != 0)
        AppendLine(&strOut, "fail_erase", std::to_string(stDesc.ulFailErase));
    if (stDesc.ulFailWrite != 0)
        AppendLine(&strOut, "fail_write", std::to_string(stDesc.ulFailWrite));
    AppendLine(&strOut, "erase_count", std::to_string(stDesc.ulEraseCount));
    AppendLine(&strOut, "write_count", std::to_string(stDesc.ulWriteCount));
    // A cut key once named stays, so a description shows a cut that was taken as 0.
    if (stDesc.ulCutAfter != 0 || stDesc.bCutAfterKey) {
        AppendLine(&strOut, "cut_after", std::to_string(stDesc.ulCutAfter));
    }
    if (stDesc.ulCutWithin != 0 || stDesc.bCutWithinKey) {
        AppendLine(&strOut, "cut_within", std::to_string(stDesc.ulCutWithin));
    }
    for (const auto &[strKey, strValue] : stDesc.astOther)
        AppendLine(&strOut, strKey.c_str(), strValue);
    return strOut;
}

std::string PLATFORM_MtdDescPath(const std::string &strHostPath) {
    size_t ulSlash = strHostPath.rfind('/');
    std::string strDir = ulSlash == std::string::npos ? "" : strHostPath.substr(0, ulSlash + 1);
    std::string strName = ulSlash == std::string::npos ? strHostPath
                                                       : strHostPath.substr(ulSlash + 1);
    return strDir + "." + strName + ".flash";
}

int PLATFORM_MtdReadDesc(const std::string &strHostPath, PLATFORM_MTD_DESC_S *pstDesc) {
    if (pstDesc == nullptr) return Fail(EFAULT);
    {
        // What the open devices counted in memory belongs in the text read here.
        std::lock_guard<std::mutex> lock(g_stLock);
        FlushAllLocked();
    }
    int iFd = ::open(PLATFORM_MtdDescPath(strHostPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return -1;
    std::string strText;
    bool bRead = LockFile(iFd, LOCK_SH) && PLATFORM_PreadAll(iFd, &strText);
    int iErr = errno;
    ::close(iFd);
    if (!bRead) return Fail(iErr ? iErr : EIO);
    return PLATFORM_MtdParseDesc(strText, pstDesc) ? 0 : Fail(EINVAL);
}

int PLATFORM_MtdWriteDesc(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc) {
    {
        // The open devices read the new description at their next request.
        std::lock_guard<std::mutex> lock(g_stLock);
        FlushAllLocked();
        Devices().clear();
    }
    int iFd = ::open(PLATFORM_MtdDescPath(strHostPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    std::string strOld;
    bool bOk = LockFile(iFd, LOCK_EX) && PLATFORM_PreadAll(iFd, &strOld);
    if (bOk) {
        PLATFORM_MTD_DESC_S stNew = stDesc;
        PLATFORM_MTD_DESC_S stOld;
        bool bType = false;
        if (stNew.astOther.empty() && ParseKeys(strOld, &stOld, &bType))
            stNew.astOther = stOld.astOther;
        bOk = WriteText(iFd, PLATFORM_MtdFormatDesc(stNew));
    }
    int iErr = errno;
    ::close(iFd);
    if (!bOk) return Fail(iErr ? iErr : EIO);
    return 0;
}

int PLATFORM_MtdCreateEmulated(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc) {
    if (stDesc.ulSize == 0 || stDesc.ulEraseSize == 0 || stDesc.ulSize % stDesc.ulEraseSize != 0) {
        return Fail(EINVAL);
    }
    int iFd = ::open(strHostPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    bool bOk = FillFF(iFd, 0, stDesc.ulSize);
    int iErr = errno;
    ::close(iFd);
    if (!bOk) return Fail(iErr ? iErr : EIO);
    ::unlink(PLATFORM_MtdDescPath(strHostPath).c_str());
    if (PLATFORM_MtdWriteDesc(strHostPath, stDesc) != 0) return -1;
    PLATFORM_MTD_DESC_S stCheck;
    return PLATFORM_MtdReadDesc(strHostPath, &stCheck);
}

// ---- the requests -----------------------------------------------------------------------------

bool PLATFORM_EmuIsDescribed(const std::string &strHostPath) {
    return IsRegular(strHostPath) && IsRegular(PLATFORM_MtdDescPath(strHostPath));
}

void PLATFORM_EmuAttach(int iFd) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return;
    std::lock_guard<std::mutex> lock(g_stLock);
    auto &mapDevices = Devices();
    auto it = mapDevices.find(iFd);
    if (it != mapDevices.end()) {
        Flush(it->second);
        mapDevices.erase(it);
    }
    (void)Lookup(iFd, stStat);
}

void PLATFORM_EmuDetach(int iFd) {
    std::lock_guard<std::mutex> lock(g_stLock);
    auto &mapDevices = Devices();
    auto it = mapDevices.find(iFd);
    if (it == mapDevices.end()) return;
    Flush(it->second);
    mapDevices.erase(it);
}

bool PLATFORM_EmuIsDevice(int iFd, const struct stat &stStat) {
    std::lock_guard<std::mutex> lock(g_stLock);
    return Lookup(iFd, stStat).bEmulated;
}

int PLATFORM_EmuIoctl(int iFd, const struct stat &stStat, unsigned long ulRequest, void *pArg) {
    if (pArg == nullptr) return Fail(EFAULT);
    std::lock_guard<std::mutex> lock(g_stLock);
    EmuDev &stDev = Lookup(iFd, stStat);
    if (!stDev.bValid) return Fail(EIO);
    switch (ulRequest) {
    case MEMGETINFO: {
        const PLATFORM_MTD_DESC_S &stDesc = stDev.stDesc;
        mtd_info_user stInfo{};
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
        erase_info_user stErase{};
        std::memcpy(&stErase, pArg, sizeof(stErase));
        return Erase(iFd, stDev, stErase.start, stErase.length);
    }
    case MEMERASE64: {
        erase_info_user64 stErase{};
        std::memcpy(&stErase, pArg, sizeof(stErase));
        return Erase(iFd, stDev, stErase.start, stErase.length);
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED: {
        erase_info_user stRange{};
        std::memcpy(&stRange, pArg, sizeof(stRange));
        return Lock(stDev, ulRequest, stRange);
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        long long llOffset = 0;
        std::memcpy(&llOffset, pArg, sizeof(llOffset));
        return BadBlock(stDev, ulRequest, llOffset);
    }
    default: return Fail(ENOTTY);
    }
}

ssize_t PLATFORM_EmuRead(int iFd, const struct stat &stStat, void *pBuf, size_t ulLen) {
    uint64_t ullSize = 0;
    if (!DeviceSize(iFd, stStat, &ullSize)) return -1;
    off_t llPos = ::lseek(iFd, 0, SEEK_CUR);
    if (llPos < 0) return -1;
    if (static_cast<uint64_t>(llPos) >= ullSize) return 0;
    ulLen = static_cast<size_t>(std::min<uint64_t>(ulLen, ullSize - static_cast<uint64_t>(llPos)));
    return PLATFORM_Read(iFd, pBuf, ulLen);
}

ssize_t PLATFORM_EmuWrite(int iFd, const struct stat &stStat, const void *pBuf, size_t ulLen) {
    std::lock_guard<std::mutex> lock(g_stLock);
    EmuDev &stDev = Lookup(iFd, stStat);
    if (!stDev.bValid) return Fail(EIO);
    return Write(iFd, stDev, pBuf, ulLen);
}

off_t PLATFORM_EmuLseek(int iFd, const struct stat &stStat, off_t llOffset, int iWhence) {
    uint64_t ullSize = 0;
    if (!DeviceSize(iFd, stStat, &ullSize)) return -1;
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

void PLATFORM_EmuSync() {
    std::lock_guard<std::mutex> lock(g_stLock);
    FlushAllLocked();
    ++g_ullEpoch;
}
