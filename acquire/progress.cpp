#include "acquire/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/types.h"
#include "platform/device.h"
#include "platform/fault.h"

pthread_mutex_t g_stProgressLock = PTHREAD_MUTEX_INITIALIZER;
UPDATE_STATE_S g_stUpdateState = {};
DOWNLOAD_INFO_S g_stDownloadInfo = {};
uint32_t g_uiStallSuspend = 0;

namespace {
pthread_cond_t g_stWorkerDoneCond = PTHREAD_COND_INITIALIZER;
bool g_bWorkerDone = false;
}  // namespace

namespace {

class ProgressLock {
public:
    ProgressLock() { pthread_mutex_lock(&g_stProgressLock); }
    ~ProgressLock() { pthread_mutex_unlock(&g_stProgressLock); }
    ProgressLock(const ProgressLock &) = delete;
    ProgressLock &operator=(const ProgressLock &) = delete;
};

bool WriteAll(int iFd, const char *pszText, size_t ulLen) {
    while (ulLen > 0) {
        ssize_t iDone = PLATFORM_Write(iFd, pszText, ulLen);
        if (iDone < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        pszText += iDone;
        ulLen -= static_cast<size_t>(iDone);
    }
    return true;
}

// What a download status code other than 0 or 1 means, for the log.
const char *DescribeStat(unsigned int uiStat) {
    switch (uiStat) {
    case 2: return "the file is too small to be a package";
    case 4: return "the transfer failed or the status file is gone";
    case 5: return "the status file cannot be read";
    default: return "unknown download status";
    }
}

// One progress file write at a time in this process: they share the scratch name.
std::mutex g_stFileWriteLock;
// What this process last wrote to the status file and to the rate file (empty: nothing known),
// so that a record is not written again when the file holds it already. Under g_stFileWriteLock.
std::string g_strStatWritten;
std::string g_strRateWritten;
ino_t g_uiStatInode = 0;
ino_t g_uiRateInode = 0;

enum class RECORD_WRITE_E { OK, OPEN_FAILED, WRITE_FAILED };

// Replaces the whole content of a progress file by a record: the record is written to a scratch
// file in the same folder, which is then renamed over the file. A reader polling the file opens
// either the old record or the new one, never an empty or half-written file (truncating and
// rewriting in place shows an empty file, or "990" from the end of "99" and a new "0").
RECORD_WRITE_E ReplaceRecord(const char *pszDevPath, const char *pszRecord, size_t ulLen,
                             int iExtraFlags, mode_t mode, ino_t *pInode = nullptr) {
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    const std::string strScratch =
        std::string(pszDevPath) + "." + std::to_string(static_cast<long>(getpid())) + ".new";
    UniqueFd fd(
        PLATFORM_Open(strScratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | iExtraFlags, mode));
    if (!fd) return RECORD_WRITE_E::OPEN_FAILED;
    // The new file's inode tells later whether the file is still the one written here.
    struct stat stNew {};
    if (pInode) *pInode = ::fstat(fd.Get(), &stNew) == 0 ? stNew.st_ino : 0;
    if (!WriteAll(fd.Get(), pszRecord, ulLen) || fd.Close() != 0 ||
        PLATFORM_Rename(strScratch.c_str(), pszDevPath) != 0) {
        PLATFORM_Unlink(strScratch.c_str());
        return RECORD_WRITE_E::WRITE_FAILED;
    }
    return RECORD_WRITE_E::OK;
}

// The status file is written with synchronous writes and mode 0777 (as the process umask
// allows).
RECORD_WRITE_E ReplaceStatRecord(const char *pszRecord, size_t ulLen) {
    ino_t uiInode = 0;
    RECORD_WRITE_E enRet =
        ReplaceRecord(UPDATE_DOWNLOAD_STAT_FILE, pszRecord, ulLen, O_SYNC, 0777, &uiInode);
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    g_strStatWritten = enRet == RECORD_WRITE_E::OK ? std::string(pszRecord, ulLen) : "";
    g_uiStatInode = uiInode;
    return enRet;
}

// Whether a progress file still holds the record this process wrote last: the same record, and
// the file is still the one written here (another updater of the same run, or a clean-up, may
// have replaced or removed it).
bool FileHolds(const char *pszDevPath, const std::string &strWritten, ino_t uiInode,
               std::string_view svRecord) {
    if (strWritten.empty() || strWritten != svRecord || uiInode == 0) return false;
    struct stat stStat {};
    return PLATFORM_Stat(pszDevPath, &stStat) == 0 && stStat.st_ino == uiInode &&
           static_cast<size_t>(stStat.st_size) == svRecord.size();
}

bool StatFileHolds(const char *pszRecord, size_t ulLen) {
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    return FileHolds(UPDATE_DOWNLOAD_STAT_FILE, g_strStatWritten, g_uiStatInode,
                     std::string_view(pszRecord, ulLen));
}

// Renames the kept failure record over the rate file; true when it is there.
bool PublishReservedFailure(ino_t *pInode) {
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    struct stat stReserve {};
    if (PLATFORM_Stat(UPDATE_RATE_RESERVE, &stReserve) != 0 || stReserve.st_size != 3 ||
        PLATFORM_Rename(UPDATE_RATE_RESERVE, UPDATE_RATE_FILE) != 0) {
        return false;
    }
    *pInode = stReserve.st_ino;
    UPDATE_LogFileOnly("no room for %s: the kept failure record is published\n", UPDATE_RATE_FILE);
    return true;
}

void ForgetWrittenRecords() {
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    g_strStatWritten.clear();
    g_strRateWritten.clear();
}

}  // namespace

void UPDATE_ForgetDownloadStat() {
    std::lock_guard<std::mutex> lock(g_stFileWriteLock);
    g_strStatWritten.clear();
}

void UPDATE_ResetProgressState() {
    ForgetWrittenRecords();
    ProgressLock lock;
    g_stUpdateState = {};
    g_stDownloadInfo = {};
    g_uiStallSuspend = 0;
    g_bWorkerDone = false;
}

UPDATE_STATE_S UPDATE_GetUpdateState() {
    ProgressLock lock;
    return g_stUpdateState;
}

void UPDATE_MarkWorkerDone() {
    ProgressLock lock;
    g_bWorkerDone = true;
    pthread_cond_broadcast(&g_stWorkerDoneCond);
}

int UPDATE_WaitWorkerDone(unsigned int uiSeconds) {
    struct timespec stDeadline {};
    clock_gettime(CLOCK_REALTIME, &stDeadline);
    stDeadline.tv_sec += static_cast<time_t>(uiSeconds);
    ProgressLock lock;
    while (!g_bWorkerDone) {
        if (pthread_cond_timedwait(&g_stWorkerDoneCond, &g_stProgressLock, &stDeadline) != 0) {
            return g_bWorkerDone ? 0 : -1;
        }
    }
    return 0;
}

void UPDATE_SuspendStallCount() {
    ProgressLock lock;
    ++g_uiStallSuspend;
}

void UPDATE_ResumeStallCount() {
    ProgressLock lock;
    if (g_uiStallSuspend) --g_uiStallSuspend;
}

int UPDATE_InitDownloadStat(DOWNLOAD_INFO_S *pstInfo) {
    if (pstInfo == nullptr) pstInfo = &g_stDownloadInfo;
    pstInfo->dTotalSize = 0;
    pstInfo->dNowSize = 0;
    pstInfo->uiStat = 1;
    pstInfo->uiDownloadRate = 0;
    std::memset(pstInfo->szUrl, 0, sizeof(pstInfo->szUrl));
    std::memset(pstInfo->szLocalFile, 0, sizeof(pstInfo->szLocalFile));

    char szRecord[1000];
    int iLen = std::snprintf(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u", pstInfo->uiStat,
                             pstInfo->uiDownloadRate);
    if (iLen < 0 || iLen >= static_cast<int>(sizeof(szRecord))) {
        UPDATE_Log("Invalid param, maxLen=%d, strLen=%d.\n", 1000, iLen);
        return -1;
    }
    // The first record also replaces whatever an earlier run left in the file.
    switch (ReplaceStatRecord(szRecord, static_cast<size_t>(iLen))) {
    case RECORD_WRITE_E::OK: return 0;
    case RECORD_WRITE_E::OPEN_FAILED: UPDATE_Log("failed to open\n"); return -1;
    case RECORD_WRITE_E::WRITE_FAILED: break;
    }
    UPDATE_Log("failed to write\n");
    return -1;
}

int UPDATE_WriteDownloadStat() {
    char szRecord[1000];
    int iLen = std::snprintf(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u",
                             g_stDownloadInfo.uiStat, g_stDownloadInfo.uiDownloadRate);
    if (iLen < 0) iLen = 0;
    if (StatFileHolds(szRecord, static_cast<size_t>(iLen))) {
        UPDATE_SetUpdateRate(0);
        return 0;
    }
    // A reader that locks the status file to read it is waited for: the lock is taken on the file
    // that holds the current record, and the new record replaces it while the lock is held. A
    // file that does not exist yet has no reader to wait for.
    UniqueFd fdCurrent(PLATFORM_Open(UPDATE_DOWNLOAD_STAT_FILE, O_RDONLY));
    bool bLocked = !fdCurrent || flock(fdCurrent.Get(), LOCK_EX) == 0;
    if (bLocked) {
        RECORD_WRITE_E enRet = ReplaceStatRecord(szRecord, static_cast<size_t>(iLen));
        if (fdCurrent) flock(fdCurrent.Get(), LOCK_UN);
        if (enRet == RECORD_WRITE_E::OPEN_FAILED) {
            UPDATE_Log("failed to open\n");
            return -1;
        }
        if (enRet == RECORD_WRITE_E::WRITE_FAILED) {
            UPDATE_Log("failed to write\n");
            return -1;
        }
    }
    fdCurrent.Close();
    UPDATE_SetUpdateRate(0);
    return 0;
}

void UPDATE_ReadDownloadStat(unsigned int *puiRate, unsigned int *puiStat) {
    struct stat stStat {};
    if (PLATFORM_Stat(UPDATE_DOWNLOAD_STAT_FILE, &stStat) != 0) {
        if (puiStat) *puiStat = 4;
        if (puiRate) *puiRate = 0;
        return;
    }
    UniqueFile file(PLATFORM_Fopen(UPDATE_DOWNLOAD_STAT_FILE, "r"));
    if (!file) {
        UPDATE_Log("failed to open\n");
        return;
    }
    unsigned int uiStat = 0;
    unsigned int uiRate = 0;
    if (std::fscanf(file.Get(), "Stat:%u,DownladRate:%u", &uiStat, &uiRate) < 2) {
        // A value that does not parse stays 0.
    }
    if (puiStat) *puiStat = uiStat;
    if (puiRate) *puiRate = uiRate;
}

void UPDATE_MergeDownloadRate(unsigned int *puiRate) {
    unsigned int uiStat = 5;
    unsigned int uiDownloadRate = 0;
    UPDATE_ReadDownloadStat(&uiDownloadRate, &uiStat);
    if (uiStat == 0 || uiStat == 1) {
        *puiRate = (*puiRate + uiDownloadRate) / 2;
        return;
    }
    UPDATE_Log("Download failed err is[%u] (%s)\n", uiStat, DescribeStat(uiStat));
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                         PLATFORM_ShellPath(UPDATE_DOWNLOAD_STAT_FILE);
    FUNC_RunShellCmd(strCmd.c_str());
    UPDATE_ForgetDownloadStat();
    *puiRate = 101;
}

void UPDATE_SetUpdateRate(unsigned int uiRate) {
    bool bCloud = false;
    {
        ProgressLock lock;
        bCloud = g_stDownloadInfo.szUrl[0] != '\0';
    }
    if (uiRate <= 100 && bCloud) UPDATE_MergeDownloadRate(&uiRate);

    char szRate[16];
    int iLen = std::snprintf(szRate, sizeof(szRate), "%u", uiRate);
    const std::string strRate(szRate, iLen > 0 ? static_cast<size_t>(iLen) : 0);
    bool bSame = false;
    {
        std::lock_guard<std::mutex> lock(g_stFileWriteLock);
        bSame = FileHolds(UPDATE_RATE_FILE, g_strRateWritten, g_uiRateInode, strRate);
    }
    if (!bSame) {
        ino_t uiInode = 0;
        RECORD_WRITE_E enRet =
            ReplaceRecord(UPDATE_RATE_FILE, strRate.data(), strRate.size(), 0, 0644, &uiInode);
        if (enRet != RECORD_WRITE_E::OK && uiRate == 101 && PublishReservedFailure(&uiInode))
            enRet = RECORD_WRITE_E::OK;
        if (enRet == RECORD_WRITE_E::OPEN_FAILED)
            UPDATE_LogFileOnly("failed to open %s fd %d ", UPDATE_RATE_FILE, -1);
        std::lock_guard<std::mutex> lock(g_stFileWriteLock);
        g_strRateWritten = enRet == RECORD_WRITE_E::OK ? strRate : "";
        g_uiRateInode = uiInode;
    }
    if (uiRate == 101) UPDATE_SetUpdateState(-1, 0, 0);
    else UPDATE_SetUpdateState(0, uiRate, 0);
}

void UPDATE_SetUpdateState(int iErrCode, unsigned int uiRate, unsigned int uiFinish) {
    ProgressLock lock;
    if (iErrCode != 0) {
        g_stUpdateState.iErrCode = iErrCode;
    } else {
        g_stUpdateState.uiRate = uiRate;
        g_stUpdateState.uiFinish = uiFinish;
    }
}

int UPDATE_ReserveFailRecord() {
    struct stat stReserve {};
    if (PLATFORM_Stat(UPDATE_RATE_RESERVE, &stReserve) == 0 && stReserve.st_size == 3) return 0;
    // Written under another name and renamed, so the kept record is always whole.
    return ReplaceRecord(UPDATE_RATE_RESERVE, "101", 3, 0, 0644) == RECORD_WRITE_E::OK ? 0 : -1;
}

void UPDATE_ReleaseFailRecord() { PLATFORM_Unlink(UPDATE_RATE_RESERVE); }
