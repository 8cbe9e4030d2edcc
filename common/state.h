// Progress state shared between the update worker and the watch, and the download record.
#pragma once

#include <pthread.h>

#include <cstdint>

struct UPDATE_STATE_S {
    int32_t iErrCode;
    uint32_t uiRate;
    uint32_t uiFinish;
};

struct DOWNLOAD_INFO_S {
    double dTotalSize;
    double dNowSize;
    uint32_t uiDownloadRate;
    uint32_t uiStat;
    char szUrl[256];
    char szLocalFile[128];
};

// Every access of g_stUpdateState holds g_stProgressLock.
extern pthread_mutex_t g_stProgressLock;
extern UPDATE_STATE_S g_stUpdateState;
extern DOWNLOAD_INFO_S g_stDownloadInfo;

// While non-zero the watch counts no stall (a hand-over launch waits for a second updater).
// Read and written under g_stProgressLock.
extern uint32_t g_uiStallSuspend;
