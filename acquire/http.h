// HTTP and HTTPS download of the package into /tmp/Program.bin with resume after a stall.
#pragma once

#include <cstddef>

#include "common/state.h"

// Results of the download.
inline constexpr int UPDATE_DOWNLOAD_OK = 0;
inline constexpr int UPDATE_DOWNLOAD_TOO_SMALL = 2;
inline constexpr int UPDATE_DOWNLOAD_FAILED = 4;
// The smallest announced length taken for a package.
inline constexpr long long UPDATE_DOWNLOAD_MIN_LEN = 10240;
// An attempt that receives less than 1 byte per second for this long is ended and resumed.
inline constexpr long UPDATE_LOW_SPEED_TIME_S = 30;

// Downloads the URL into /tmp/Program.bin, unless that file exists already (then 0 at once).
int UPDATE_CloudDownload(const char *url);
// The transfer described by the download record (g_stDownloadInfo): 0, 2, 4 or -1.
int UPDATE_HttpDownload(DOWNLOAD_INFO_S *pstInfo);
// The library's write callback: every chunk written unbuffered and flushed, then a 1 ms pause.
size_t UPDATE_DownloadWriteCb(void *pData, size_t ulSize, size_t ulCount, void *pStream);
// The library's progress callback: records the sizes and the rate, writes the status file.
int UPDATE_DownloadProgressCb(void *pUser, double dTotal, double dNow, double dUpTotal,
                              double dUpNow);

// Tests shorten the low-speed time so that a stall is seen in seconds; 0 restores the default.
void UPDATE_SetLowSpeedTimeForTest(long lSeconds);
