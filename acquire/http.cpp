// The download runs on libcurl's easy interface with the classic double-based progress callback
// and size queries; their newer replacements would change the callback's contract.
#define CURL_DISABLE_DEPRECATION 1

#include "acquire/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "acquire/progress.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/types.h"
#include "platform/device.h"

namespace {

std::atomic<long> g_lLowSpeedTime{UPDATE_LOW_SPEED_TIME_S};

// Received or announced sizes compared as unsigned counts; a negative value counts as 0.
uint64_t AsCount(double dValue) { return dValue > 0 ? static_cast<uint64_t>(dValue) : 0; }

// Owner of an easy handle.
struct CurlHandle {
    CURL *pHandle = curl_easy_init();
    CurlHandle() = default;
    CurlHandle(const CurlHandle &) = delete;
    CurlHandle &operator=(const CurlHandle &) = delete;
    ~CurlHandle() { Reset(); }
    void Reset() {
        if (pHandle) curl_easy_cleanup(pHandle);
        pHandle = nullptr;
    }
};

void SetStat(DOWNLOAD_INFO_S *pstInfo, uint32_t uiStat) {
    pthread_mutex_lock(&g_stProgressLock);
    pstInfo->uiStat = uiStat;
    pthread_mutex_unlock(&g_stProgressLock);
}

// The progress callback gets this and ignores it.
char g_cProgressData = 0;

}  // namespace

void UPDATE_SetLowSpeedTimeForTest(long lSeconds) {
    g_lLowSpeedTime.store(lSeconds > 0 ? lSeconds : UPDATE_LOW_SPEED_TIME_S);
}

size_t UPDATE_DownloadWriteCb(void *pData, size_t ulSize, size_t ulCount, void *pStream) {
    FILE *pFile = static_cast<FILE *>(pStream);
    // The stream is unbuffered (set when it was opened), so each chunk reaches the file at once:
    // an interrupted download leaves on disk everything that was received.
    size_t ulWritten = std::fwrite(pData, ulSize, ulCount, pFile);
    std::fflush(pFile);
    PLATFORM_USleep(1000);
    // A short count ends the attempt with a write error, which is not resumed.
    return ulWritten;
}

int UPDATE_DownloadProgressCb(void *pUser, double dTotal, double dNow, double dUpTotal,
                              double dUpNow) {
    (void)pUser;
    (void)dUpTotal;
    (void)dUpNow;
    pthread_mutex_lock(&g_stProgressLock);
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.dTotalSize = dTotal;
    g_stDownloadInfo.dNowSize = dNow;
    uint32_t uiRate = 0;
    if (dTotal > 0 && dNow > 0) {
        double dRate = dNow * 100.0 / dTotal;
        uiRate = dRate >= 100.0 ? 100U : static_cast<uint32_t>(dRate);
    }
    g_stDownloadInfo.uiDownloadRate = uiRate;
    pthread_mutex_unlock(&g_stProgressLock);
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpDownload(DOWNLOAD_INFO_S *pstInfo) {
    UniqueFile fileBin(PLATFORM_Fopen(pstInfo->szLocalFile, "w+b"));
    if (!fileBin) {
        UPDATE_Log("Fail to open file\n");
        return -1;
    }
    std::setvbuf(fileBin.Get(), nullptr, _IONBF, 0);

    char szUrl[UPDATE_URL_LEN];
    FUNC_CopyText(szUrl, pstInfo->szUrl);
    CurlHandle stCurl;
    if (stCurl.pHandle == nullptr) {
        fileBin.Close();
        UPDATE_Log("NULL pointer\n");
        return -1;
    }
    CURL *pCurl = stCurl.pHandle;
    curl_easy_setopt(pCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_DownloadWriteCb);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, g_lLowSpeedTime.load());
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, fileBin.Get());
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_DownloadProgressCb);
    curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, &g_cProgressData);
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, 3L);

    // Bytes received over all attempts: the resume offset of the next attempt.
    int32_t iTotal = 0;
    CURLcode enRet = CURLE_OK;
    for (;;) {
        enRet = curl_easy_perform(pCurl);
        long lCode = 0;
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        if (enRet != CURLE_OK || lCode != 200) {
            UPDATE_Log("Http breakpoint transmission fails. err is %d/%d\n",
                       static_cast<int>(enRet), static_cast<int>(lCode));
        }
        double dLength = -1;
        double dReceived = 0;
        curl_easy_getinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
        curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD, &dReceived);
        uint64_t ulReceived = AsCount(dReceived);
        // The offset is a signed 32-bit count: a package of 2 GiB or more cannot be resumed,
        // and the attempt's result stands.
        if (ulReceived > static_cast<uint64_t>(INT32_MAX - iTotal)) break;
        iTotal += static_cast<int32_t>(ulReceived);
        curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM, static_cast<long>(iTotal));
        // Only a stall (the low-speed abort) of an attempt that brought data is resumed.
        if (enRet == CURLE_OPERATION_TIMEDOUT && ulReceived >= 1 &&
            ulReceived != AsCount(dLength))
            continue;
        break;
    }

    if (enRet != CURLE_OK) {
        stCurl.Reset();
        SetStat(pstInfo, UPDATE_DOWNLOAD_FAILED);
        fileBin.Close();
        UPDATE_WriteDownloadStat();
        std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                             PLATFORM_ShellPath(UPDATE_DOWNLOAD_STAT_FILE);
        FUNC_RunShellCmd(strCmd.c_str());
        UPDATE_Log("Fail to call curl_easy_perform, err:%d\n", static_cast<int>(enRet));
        return UPDATE_DOWNLOAD_FAILED;
    }

    double dLength = -1;
    curl_easy_getinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
    auto llLength = static_cast<long long>(dLength);
    uint32_t uiStat = UPDATE_DOWNLOAD_OK;
    if (llLength >= UPDATE_DOWNLOAD_MIN_LEN) {
        // Not written again: the status file keeps the last progress record.
        SetStat(pstInfo, UPDATE_DOWNLOAD_OK);
    } else {
        uiStat = UPDATE_DOWNLOAD_TOO_SMALL;
        SetStat(pstInfo, UPDATE_DOWNLOAD_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_Log("File too small, maybe no file on website.\n");
    }
    stCurl.Reset();
    fileBin.Close();
    return static_cast<int>(uiStat);
}

int UPDATE_CloudDownload(const char *url) {
    if (PLATFORM_Access(UPDATE_LOCAL_BIN, F_OK) == 0) return 0;
    int iRet = UPDATE_InitDownloadStat(&g_stDownloadInfo);
    if (iRet != 0) {
        UPDATE_Log("failed to init download stat\n");
        return iRet;
    }
    pthread_mutex_lock(&g_stProgressLock);
    FUNC_CopyText(g_stDownloadInfo.szUrl, url);
    FUNC_CopyText(g_stDownloadInfo.szLocalFile, UPDATE_LOCAL_BIN);
    pthread_mutex_unlock(&g_stProgressLock);
    return UPDATE_HttpDownload(&g_stDownloadInfo);
}
