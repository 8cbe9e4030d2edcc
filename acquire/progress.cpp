#include "acquire/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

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

int OpenStatFile() {
    return PLATFORM_Open(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_CREAT | O_SYNC, 0777);
}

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

}  // namespace

void UPDATE_ResetProgressState() {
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
    UniqueFd fd(OpenStatFile());
    if (!fd) {
        UPDATE_Log("failed to open\n");
        return -1;
    }
    // The first record also drops whatever an earlier run left in the file.
    if (ftruncate(fd.Get(), 0) != 0 || !WriteAll(fd.Get(), szRecord, static_cast<size_t>(iLen))) {
        UPDATE_Log("failed to write\n");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat() {
    char szRecord[1000];
    int iLen = std::snprintf(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u",
                             g_stDownloadInfo.uiStat, g_stDownloadInfo.uiDownloadRate);
    if (iLen < 0) iLen = 0;
    UniqueFd fd(OpenStatFile());
    if (!fd) {
        UPDATE_Log("failed to open\n");
        return -1;
    }
    if (flock(fd.Get(), LOCK_EX) == 0) {
        // Truncate, then write, while the lock is held: no reader sees a stale trailing digit.
        bool bOk = ftruncate(fd.Get(), 0) == 0 && lseek(fd.Get(), 0, SEEK_SET) == 0 &&
                   WriteAll(fd.Get(), szRecord, static_cast<size_t>(iLen));
        if (!bOk) {
            UPDATE_Log("failed to write\n");
            flock(fd.Get(), LOCK_UN);
            return -1;
        }
        flock(fd.Get(), LOCK_UN);
    }
    fd.Close();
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
    UPDATE_Log("Download failed err is[%u]\n", uiStat);
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                         PLATFORM_ShellPath(UPDATE_DOWNLOAD_STAT_FILE);
    FUNC_RunShellCmd(strCmd.c_str());
    *puiRate = 101;
}

void UPDATE_SetUpdateRate(unsigned int uiRate) {
    bool bCloud = false;
    {
        ProgressLock lock;
        bCloud = g_stDownloadInfo.szUrl[0] != '\0';
    }
    if (uiRate <= 100 && bCloud) UPDATE_MergeDownloadRate(&uiRate);

    UniqueFd fd(PLATFORM_Open(UPDATE_RATE_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd) {
        UPDATE_LogFileOnly("failed to open %s fd %d ", UPDATE_RATE_FILE, fd.Get());
    } else {
        char szRate[16];
        int iLen = std::snprintf(szRate, sizeof(szRate), "%u", uiRate);
        if (iLen > 0) WriteAll(fd.Get(), szRate, static_cast<size_t>(iLen));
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
