// The download runs on libcurl's easy interface with the classic double-based progress callback
// and size queries; their newer replacements would change the callback's contract.
#define CURL_DISABLE_DEPRECATION 1

#include "acquire/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "acquire/certs.h"
#include "acquire/landing.h"
#include "acquire/progress.h"
#include "acquire/tls_suites.h"
#include "common/url.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/text.h"
#include "common/types.h"
#include "platform/device.h"
#include "platform/fault.h"

#if LIBCURL_VERSION_NUM < 0x075500
#error "the download needs libcurl 7.85 or newer (protocol lists as text)"
#endif

namespace {

std::atomic<long> g_lLowSpeedTime{UPDATE_LOW_SPEED_TIME_S};
std::atomic<long> g_lWaitLimit{UPDATE_DOWNLOAD_WAIT_LIMIT};
// What the head fetch spent waiting for its server: the download that follows has that much less.
std::atomic<long> g_lHeadWaited{0};
std::atomic<UPDATE_DownloadWatch *> g_pDownloadWatch{nullptr};
// A word-sized count: ARMv5 has no 64-bit atomics without the atomics library.

// Received or announced sizes compared as unsigned counts; a negative value counts as 0.
uint64_t AsCount(long long llValue) { return llValue > 0 ? static_cast<uint64_t>(llValue) : 0; }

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

// A header line without its line end; the name compared without regard to case.
bool HeaderValue(std::string_view svLine, std::string_view svName, std::string_view *psvValue) {
    if (svLine.size() <= svName.size() || svLine[svName.size()] != ':') return false;
    for (size_t i = 0; i < svName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(svLine[i])) != svName[i]) return false;
    }
    std::string_view svValue = svLine.substr(svName.size() + 1);
    while (!svValue.empty() && (svValue.front() == ' ' || svValue.front() == '\t'))
        svValue.remove_prefix(1);
    while (!svValue.empty() && (svValue.back() == ' ' || svValue.back() == '\t'))
        svValue.remove_suffix(1);
    *psvValue = svValue;
    return true;
}

// A decimal count at the start of the text; -1 when there is none.
long long ParseCount(std::string_view svText, size_t *pulUsed = nullptr) {
    long long llValue = 0;
    size_t i = 0;
    for (; i < svText.size() && svText[i] >= '0' && svText[i] <= '9'; ++i) {
        if (llValue > (LLONG_MAX - 9) / 10) return -1;
        llValue = llValue * 10 + (svText[i] - '0');
    }
    if (pulUsed) *pulUsed = i;
    return i == 0 ? -1 : llValue;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
void ParseContentRange(std::string_view svValue, DOWNLOAD_RESPONSE_S *pstResp) {
    if (svValue.substr(0, 6) != "bytes ") return;
    svValue.remove_prefix(6);
    size_t ulUsed = 0;
    pstResp->llRangeStart = ParseCount(svValue, &ulUsed);
    size_t ulSlash = svValue.find('/');
    if (ulSlash != std::string_view::npos)
        pstResp->llRangeTotal = ParseCount(svValue.substr(ulSlash + 1));
}

// Ends the transfer from a callback: the reason is logged at once and kept for the result.
void Refuse(DOWNLOAD_TRANSFER_S *pstXfer, const std::string &strReason) {
    if (!pstXfer->strFailure.empty()) return;
    pstXfer->strFailure = strReason;
    UPDATE_Log("%s\n", strReason.c_str());
}

// Room for the package in /tmp: the room rule of the run (acquire/landing.h).
long long RoomInTmp() { return UPDATE_TmpRoom(); }

// Whether /tmp has no room left at all (a failed write or tool run says why).
bool TmpIsFull() {
    struct statfs stFs {};
    return PLATFORM_Statfs(UPDATE_TMP_DIR, &stFs) == 0 && stFs.f_blocks != 0 && stFs.f_bavail == 0;
}

// An entity tag that can stand in If-Range: a quoted one that is not weak ("W/").
bool IsStrongETag(const std::string &strTag) {
    return strTag.size() >= 2 && strTag.front() == '"' && strTag.back() == '"';
}

// A partial answer continues the download only when it starts where the file on disk ends and
// comes from the same file as the first answer. The server is asked with If-Range and sends the
// rest only of an unchanged file; a server that ignored that and sent another file's bytes would
// splice two builds into one package.
bool AdmitRest(DOWNLOAD_TRANSFER_S *pstXfer) {
    const DOWNLOAD_RESPONSE_S &stResp = pstXfer->stResp;
    char szReason[400];
    if (stResp.llRangeStart != pstXfer->llTotal) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the server sends the package from byte %lld, but %lld "
                      "bytes are here already.",
                      stResp.llRangeStart, pstXfer->llTotal);
        Refuse(pstXfer, szReason);
        return false;
    }
    if (pstXfer->strValidator.empty()) return true;
    const std::string &strNow = pstXfer->bValidatorIsETag ? stResp.strETag : stResp.strLastModified;
    if (!strNow.empty() && strNow != pstXfer->strValidator) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the package on the server changed during the download "
                      "(%s %s, first %s): its rest cannot continue the bytes received.",
                      pstXfer->bValidatorIsETag ? "ETag" : "Last-Modified", strNow.c_str(),
                      pstXfer->strValidator.c_str());
        Refuse(pstXfer, szReason);
        return false;
    }
    return true;
}

// A carrying response's headers are complete: take the size of the whole package from it, and
// refuse what cannot become the package.
bool AdmitResponse(DOWNLOAD_TRANSFER_S *pstXfer) {
    const DOWNLOAD_RESPONSE_S &stResp = pstXfer->stResp;
    long long llWhole = -1;
    if (stResp.lCode == 206) {
        llWhole = stResp.llRangeTotal;
        if (!AdmitRest(pstXfer)) return false;
    } else if (pstXfer->llTotal == 0) {
        llWhole = stResp.llLength;
        // The file this answer carries is the one every resumed attempt must continue.
        if (IsStrongETag(stResp.strETag)) {
            pstXfer->strValidator = stResp.strETag;
            pstXfer->bValidatorIsETag = true;
        } else {
            pstXfer->strValidator = stResp.strLastModified;
            pstXfer->bValidatorIsETag = false;
        }
    }
    if (llWhole >= 0) {
        if (pstXfer->llWhole >= 0 && llWhole != pstXfer->llWhole) {
            char szReason[200];
            std::snprintf(szReason, sizeof(szReason),
                          "Download refused: the server now announces %lld bytes for the package "
                          "it announced as %lld bytes: another file, not the rest of this one.",
                          llWhole, pstXfer->llWhole);
            Refuse(pstXfer, szReason);
            return false;
        }
        pstXfer->llWhole = llWhole;
    }
    if (pstXfer->llWhole > UPDATE_DOWNLOAD_MAX_LEN) {
        char szReason[200];
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the server announces %lld bytes, more than the largest "
                      "package (%lld bytes).",
                      pstXfer->llWhole, UPDATE_DOWNLOAD_MAX_LEN);
        Refuse(pstXfer, szReason);
        return false;
    }
    if (pstXfer->llRoom >= 0 && pstXfer->llWhole > pstXfer->llRoom) {
        char szReason[200];
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the package does not fit in /tmp (%lld bytes announced, "
                      "room for %lld bytes).",
                      pstXfer->llWhole, pstXfer->llRoom);
        Refuse(pstXfer, szReason);
        return false;
    }
    // The bytes of this body go to the file from where it ends now.
    if (pstXfer->pWatch) pstXfer->pWatch->Begin(static_cast<uint64_t>(pstXfer->llTotal));
    return true;
}

// A redirect is followed only from HTTPS to HTTPS, and from HTTP to HTTP or HTTPS; a relative
// target keeps the scheme of the address that answered.
bool AdmitRedirect(DOWNLOAD_TRANSFER_S *pstXfer) {
    const std::string &strLocation = pstXfer->stResp.strLocation;
    std::string strScheme = UPDATE_UrlScheme(strLocation);
    if (strScheme.empty()) return true;
    bool bAllowed = strScheme == "https" || (strScheme == "http" && pstXfer->strScheme == "http");
    if (!bAllowed) {
        std::string strReason = "Redirect to " + UPDATE_MaskUrls(strLocation) + " refused: ";
        strReason += pstXfer->strScheme == "https"
                         ? "an HTTPS download follows only HTTPS addresses."
                         : "a download follows only HTTP and HTTPS addresses.";
        Refuse(pstXfer, strReason);
        return false;
    }
    pstXfer->strScheme = strScheme;
    return true;
}

std::string FormatRate(double dBytesPerSecond) {
    char szRate[48];
    if (dBytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(szRate, sizeof(szRate), "%.1f MiB/s", dBytesPerSecond / (1024.0 * 1024.0));
    else std::snprintf(szRate, sizeof(szRate), "%.1f KiB/s", dBytesPerSecond / 1024.0);
    return szRate;
}

// The log's progress lines: one at every tenth of a package of known size, one at 1 MiB and at
// every doubling of a package of unknown size. The rate is that of the current attempt.
void LogProgress(DOWNLOAD_TRANSFER_S *pstXfer) {
    auto tNow = std::chrono::steady_clock::now();
    double dSeconds = std::chrono::duration<double>(tNow - pstXfer->tAttemptStart).count();
    double dRate = dSeconds > 0
                       ? static_cast<double>(pstXfer->llTotal - pstXfer->llAttemptStart) / dSeconds
                       : 0.0;
    if (pstXfer->llWhole > 0) {
        unsigned uiTenth = static_cast<unsigned>(pstXfer->llTotal * 10 / pstXfer->llWhole);
        if (uiTenth > 10) uiTenth = 10;
        if (uiTenth <= pstXfer->uiLoggedTenth) return;
        pstXfer->uiLoggedTenth = uiTenth;
        char szLeft[48];
        long long llLeft = pstXfer->llWhole - pstXfer->llTotal;
        if (llLeft <= 0) std::snprintf(szLeft, sizeof(szLeft), "nothing left");
        else if (dRate > 0)
            std::snprintf(szLeft, sizeof(szLeft), "about %.0f s left",
                          static_cast<double>(llLeft) / dRate + 0.5);
        else std::snprintf(szLeft, sizeof(szLeft), "time left unknown");
        UPDATE_Log("Download %u%%: %lld of %lld bytes, %s, %s\n", uiTenth * 10, pstXfer->llTotal,
                   pstXfer->llWhole, FormatRate(dRate).c_str(), szLeft);
        return;
    }
    if (pstXfer->llTotal < pstXfer->llNextLogAt) return;
    while (pstXfer->llNextLogAt <= pstXfer->llTotal) pstXfer->llNextLogAt *= 2;
    UPDATE_Log("Download: %lld bytes of a size not announced, %s\n", pstXfer->llTotal,
               FormatRate(dRate).c_str());
}

// The progress callback gets the download; a null one takes the library's sizes as they are.
// The library calls it many times a second; the status file (and with it the rate file) is
// rewritten only when the record it holds changes.
int ReportProgress(double dTotal, double dNow) {
    pthread_mutex_lock(&g_stProgressLock);
    uint32_t uiRate = 0;
    if (dTotal > 0 && dNow > 0) {
        double dRate = dNow * 100.0 / dTotal;
        uiRate = dRate >= 100.0 ? 100U : static_cast<uint32_t>(dRate);
    }
    const bool bChanged = g_stDownloadInfo.uiStat != 0 || g_stDownloadInfo.uiDownloadRate != uiRate;
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.dTotalSize = dTotal;
    g_stDownloadInfo.dNowSize = dNow;
    g_stDownloadInfo.uiDownloadRate = uiRate;
    pthread_mutex_unlock(&g_stProgressLock);
    if (bChanged) UPDATE_WriteDownloadStat();
    return 0;
}

// Failures of an attempt that a later attempt can mend, on the first attempt as on any other: the
// low-speed abort, a connection cut or reset while the body came (partial file, receive error), a
// request that could not be sent, an empty reply, a refused connection and a name that did not
// resolve (a server or a proxy that is restarting, a network that is not up yet).
bool IsTransient(CURLcode enRet) {
    switch (enRet) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return true;
    default: return false;
    }
}

// The time a download may spend waiting: the build setting or a unit test's; on a simulated
// recorder (a device root) UPDATE_SIM_DOWNLOAD_WAIT may shorten it, so that a whole-program test
// of a server that never comes back ends soon.
long long WaitLimit() {
    if (!PLATFORM_DeviceRoot().empty()) {
        if (const char *pszWait = std::getenv("UPDATE_SIM_DOWNLOAD_WAIT")) {
            long long llWait = ParseCount(pszWait);
            if (llWait > 0) return llWait;
        }
    }
    return g_lWaitLimit.load();
}

// A whole number of seconds, uniformly in the range.
long long RandomPause(long long llLow, long long llHigh) {
    static std::mutex stLock;
    static std::mt19937 stGen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(stLock);
    return std::uniform_int_distribution<long long>(llLow, llHigh)(stGen);
}

// Owner of the library's list of extra request headers.
struct CurlHeaders {
    curl_slist *pList = nullptr;
    CurlHeaders() = default;
    CurlHeaders(const CurlHeaders &) = delete;
    CurlHeaders &operator=(const CurlHeaders &) = delete;
    ~CurlHeaders() {
        if (pList) curl_slist_free_all(pList);
    }
};

// One attempt, and the whole seconds it took (the time a retry counts as waited).
CURLcode TimedPerform(CURL *pCurl, long long *pllSeconds) {
    const auto tAttempt = std::chrono::steady_clock::now();
    const CURLcode enRet = curl_easy_perform(pCurl);
    *pllSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - tAttempt)
                      .count();
    return enRet;
}

}  // namespace

void UPDATE_SetLowSpeedTimeForTest(long lSeconds) {
    g_lLowSpeedTime.store(lSeconds > 0 ? lSeconds : UPDATE_LOW_SPEED_TIME_S);
}

void UPDATE_SetWaitLimitForTest(long lSeconds) {
    g_lWaitLimit.store(lSeconds > 0 ? lSeconds : static_cast<long>(UPDATE_DOWNLOAD_WAIT_LIMIT));
    g_lHeadWaited.store(0);
}

HTTP_ANSWER_E UPDATE_ClassifyHttpAnswer(long lCode, bool bHasLocation) {
    if (lCode >= 100 && lCode < 200) return HTTP_ANSWER_E::INTERIM;
    if (lCode >= 200 && lCode < 300) return HTTP_ANSWER_E::PACKAGE;
    if (lCode >= 300 && lCode < 400 && bHasLocation) return HTTP_ANSWER_E::REDIRECT;
    switch (lCode) {
    case 408:  // Request Timeout
    case 429:  // Too Many Requests
    case 500:  // Internal Server Error
    case 502:  // Bad Gateway
    case 503:  // Service Unavailable
    case 504:  // Gateway Timeout
        return HTTP_ANSWER_E::TRANSIENT;
    default: return HTTP_ANSWER_E::FINAL;
    }
}

long long UPDATE_RetryAfterSeconds(const std::string &strValue, const std::string &strDate,
                                   time_t tNow) {
    if (strValue.empty()) return -1;
    size_t ulUsed = 0;
    long long llSeconds = ParseCount(strValue, &ulUsed);
    if (llSeconds >= 0) return ulUsed == strValue.size() ? llSeconds : -1;
    const time_t tAt = curl_getdate(strValue.c_str(), nullptr);
    if (tAt == -1) return -1;
    time_t tFrom = strDate.empty() ? -1 : curl_getdate(strDate.c_str(), nullptr);
    if (tFrom == -1) tFrom = tNow;
    return tAt > tFrom ? static_cast<long long>(tAt - tFrom) : 0;
}

long long UPDATE_RetryPause(DOWNLOAD_RETRY_S *pstRetry, long long llAttemptSeconds, bool bBrought,
                            long long llServerWait) {
    // The window starts again after an attempt that brought bytes: a new cut is a new event.
    unsigned uiDoublings = 0;
    if (bBrought) {
        pstRetry->uiBarren = 0;
    } else {
        pstRetry->llWaited += std::max(0LL, llAttemptSeconds);
        uiDoublings = std::min(pstRetry->uiBarren++, 20U);
    }
    const long long llCap = UPDATE_RETRY_PAUSE_CAP;
    long long llPause = 0;
    if (llServerWait >= 0) {
        llPause = std::clamp(llServerWait, 1LL, llCap);
    } else {
        const long long llLow =
            std::min(static_cast<long long>(UPDATE_RESUME_PAUSE_MIN_S) << uiDoublings, llCap / 2);
        const long long llHigh =
            std::min(static_cast<long long>(UPDATE_RESUME_PAUSE_MAX_S) << uiDoublings, llCap);
        llPause = RandomPause(std::max(1LL, llLow), std::max(llLow, llHigh));
    }
    const long long llLeft = WaitLimit() - pstRetry->llWaited;
    if (llLeft <= 0) return -1;
    llPause = std::min(llPause, llLeft);
    pstRetry->llWaited += llPause;
    return llPause;
}

namespace {

// The host of a URL as the library reads it (the scheme may be missing), in lower case, without
// brackets around an IPv6 address.
std::string UrlHost(const std::string &strUrl) {
    size_t ulFrom = 0;
    if (!UPDATE_UrlScheme(strUrl).empty() && strUrl.find(':') + 1 < strUrl.size() &&
        strUrl[strUrl.find(':') + 1] == '/')
        ulFrom = strUrl.find(':') + 1;
    while (ulFrom < strUrl.size() && strUrl[ulFrom] == '/') ++ulFrom;
    size_t ulEnd = strUrl.find_first_of("/?#", ulFrom);
    std::string strAuthority =
        strUrl.substr(ulFrom, ulEnd == std::string::npos ? std::string::npos : ulEnd - ulFrom);
    size_t ulAt = strAuthority.rfind('@');
    if (ulAt != std::string::npos) strAuthority.erase(0, ulAt + 1);
    std::string strHost;
    if (!strAuthority.empty() && strAuthority[0] == '[') {
        strHost = strAuthority.substr(1, strAuthority.find(']') - 1);
    } else {
        strHost = strAuthority.substr(0, strAuthority.find(':'));
    }
    for (auto &c : strHost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strHost;
}

// Whether a no_proxy list (names, domains with or without a leading dot, addresses, "*") takes
// the host out of the proxy's hands.
bool NoProxyFor(const std::string &strHost, const char *pszList) {
    if (pszList == nullptr) return false;
    std::string_view svList(pszList);
    while (!svList.empty()) {
        size_t ulComma = svList.find(',');
        std::string_view svEntry = svList.substr(0, ulComma);
        svList = ulComma == std::string_view::npos ? std::string_view{}
                                                   : svList.substr(ulComma + 1);
        while (!svEntry.empty() && (svEntry.front() == ' ' || svEntry.front() == '\t'))
            svEntry.remove_prefix(1);
        while (!svEntry.empty() && (svEntry.back() == ' ' || svEntry.back() == '\t'))
            svEntry.remove_suffix(1);
        if (svEntry == "*") return true;
        if (!svEntry.empty() && svEntry.front() == '.') svEntry.remove_prefix(1);
        if (!svEntry.empty() && svEntry.front() == '[' && svEntry.back() == ']')
            svEntry = svEntry.substr(1, svEntry.size() - 2);
        if (svEntry.empty() || svEntry.size() > strHost.size()) continue;
        std::string strEntry(svEntry);
        for (auto &c : strEntry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (strHost == strEntry) return true;
        if (strHost.size() > strEntry.size() &&
            strHost.compare(strHost.size() - strEntry.size(), strEntry.size(), strEntry) == 0 &&
            strHost[strHost.size() - strEntry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::string UPDATE_ProxyFor(const std::string &strUrl) {
    const char *pszNoProxy = std::getenv("no_proxy");
    if (pszNoProxy == nullptr) pszNoProxy = std::getenv("NO_PROXY");
    if (NoProxyFor(UrlHost(strUrl), pszNoProxy)) return "";
    // The library reads "http_proxy" in lower case only: a CGI program gets a request's "Proxy:"
    // header as HTTP_PROXY, so that name is never trusted. An address without a scheme is HTTP.
    const bool bHttps = UPDATE_UrlScheme(strUrl) == "https";
    const char *apszNames[] = {bHttps ? "https_proxy" : "http_proxy",
                               bHttps ? "HTTPS_PROXY" : nullptr, "all_proxy", "ALL_PROXY"};
    for (const char *pszName : apszNames) {
        if (pszName == nullptr) continue;
        const char *pszValue = std::getenv(pszName);
        if (pszValue != nullptr && *pszValue != '\0')
            return UPDATE_MaskUrl(pszValue) + " (from " + pszName + ")";
    }
    return "";
}

void UPDATE_RemoveDownloadPart() {
    const std::string strPart = std::string(UPDATE_LOCAL_BIN) + UPDATE_DOWNLOAD_PART_SUFFIX;
    PLATFORM_Unlink(strPart.c_str());
}

std::string UPDATE_DescribeCurlCode(int iCode, const char *pszDetail) {
    std::string strText = curl_easy_strerror(static_cast<CURLcode>(iCode));
    if (pszDetail && *pszDetail && strText != pszDetail) {
        std::string strDetail = pszDetail;
        while (!strDetail.empty() && (strDetail.back() == '\n' || strDetail.back() == '\r'))
            strDetail.pop_back();
        strText += ": " + strDetail;
    }
    strText += UPDATE_CertificateCause(iCode, curl_version_info(CURLVERSION_NOW)->cainfo,
                                       UPDATE_BuildTime());
    return UPDATE_MaskUrls(strText);
}

std::string UPDATE_DescribeHttpCode(long lCode) {
    static const struct {
        long lCode;
        const char *pszText;
    } astCodes[] = {
        {200, "OK"},
        {206, "Partial Content: the rest of the package"},
        {301, "Moved Permanently"},
        {302, "Found (moved)"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized: the server wants a login"},
        {403, "Forbidden: the server refuses the file"},
        {404, "Not Found: no such file on the server"},
        {408, "Request Timeout"},
        {410, "Gone: the file was removed from the server"},
        {416, "Range Not Satisfiable: the server cannot send the rest from there"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    if (lCode == 0) return "no HTTP answer";
    for (const auto &stCode : astCodes) {
        if (stCode.lCode == lCode) return std::to_string(lCode) + " " + stCode.pszText;
    }
    if (lCode >= 500) return std::to_string(lCode) + " server error";
    if (lCode >= 400) return std::to_string(lCode) + " refused by the server";
    if (lCode >= 300) return std::to_string(lCode) + " redirect";
    return "HTTP status " + std::to_string(lCode);
}

namespace {

// Folds one header line of a response into its record: a status line starts a new response
// (after a redirect, or the first of an attempt), a field fills its member. True at the blank
// line that ends the headers.
bool FoldHeaderLine(const char *pBuf, size_t ulLen, DOWNLOAD_RESPONSE_S *pstResp) {
    std::string_view svLine(pBuf, ulLen);
    while (!svLine.empty() && (svLine.back() == '\n' || svLine.back() == '\r'))
        svLine.remove_suffix(1);
    std::string_view svValue;
    if (svLine.substr(0, 5) == "HTTP/") {
        *pstResp = DOWNLOAD_RESPONSE_S{};
        size_t ulSpace = svLine.find(' ');
        if (ulSpace != std::string_view::npos)
            pstResp->lCode = ParseCount(svLine.substr(ulSpace + 1));
    } else if (svLine.empty()) {
        pstResp->bHeadersDone = true;
        return true;
    } else if (HeaderValue(svLine, "content-length", &svValue)) {
        pstResp->llLength = ParseCount(svValue);
    } else if (HeaderValue(svLine, "content-range", &svValue)) {
        ParseContentRange(svValue, pstResp);
    } else if (HeaderValue(svLine, "location", &svValue)) {
        pstResp->strLocation.assign(svValue);
    } else if (HeaderValue(svLine, "etag", &svValue)) {
        pstResp->strETag.assign(svValue);
    } else if (HeaderValue(svLine, "last-modified", &svValue)) {
        pstResp->strLastModified.assign(svValue);
    } else if (HeaderValue(svLine, "retry-after", &svValue)) {
        pstResp->strRetryAfter.assign(svValue);
    } else if (HeaderValue(svLine, "date", &svValue)) {
        pstResp->strDate.assign(svValue);
    }
    return false;
}

}  // namespace

size_t UPDATE_DownloadHeaderCb(char *pBuf, size_t ulSize, size_t ulCount, void *pUser) {
    auto *pstXfer = static_cast<DOWNLOAD_TRANSFER_S *>(pUser);
    const size_t ulLen = ulSize * ulCount;
    DOWNLOAD_RESPONSE_S &stResp = pstXfer->stResp;
    if (FoldHeaderLine(pBuf, ulLen, &stResp)) {
        switch (UPDATE_ClassifyHttpAnswer(stResp.lCode, !stResp.strLocation.empty())) {
        case HTTP_ANSWER_E::INTERIM: break;
        case HTTP_ANSWER_E::REDIRECT:
            if (!AdmitRedirect(pstXfer)) return 0;
            break;
        case HTTP_ANSWER_E::PACKAGE:
            if (!AdmitResponse(pstXfer)) return 0;
            break;
        case HTTP_ANSWER_E::TRANSIENT:
        case HTTP_ANSWER_E::FINAL:
            // A package of unannounced size that arrived whole before its connection was cut:
            // the rest asked for is nothing, and the server says the file ends where the bytes
            // here end. The library takes that answer as the end of the download.
            if (stResp.lCode == 416 && pstXfer->llTotal > 0 &&
                stResp.llRangeTotal == pstXfer->llTotal && pstXfer->llWhole < 0) {
                pstXfer->llWhole = pstXfer->llTotal;
                break;
            }
            // No byte of an error page or a busy answer reaches the file: the attempt ends here,
            // and the status decides whether another one follows.
            pstXfer->bAnswerEnded = true;
            return 0;
        }
    }
    return ulLen;
}

size_t UPDATE_DownloadWriteCb(void *pData, size_t ulSize, size_t ulCount, void *pStream) {
    auto *pstXfer = static_cast<DOWNLOAD_TRANSFER_S *>(pStream);
    DOWNLOAD_RESPONSE_S &stResp = pstXfer->stResp;
    // Both factors widened first: on a 32-bit recorder their product would wrap in size_t.
    const long long llBytes = static_cast<long long>(ulSize) * static_cast<long long>(ulCount);
    const long long llAfter = pstXfer->llTotal + llBytes;
    // Only a 2xx answer's body is the package (the header callback ends every other answer
    // before its body).
    if (!stResp.Carries()) {
        pstXfer->bAnswerEnded = true;
        return 0;
    }
    char szReason[200] = {0};
    // A body is never taken past what it announced, past the largest package, or past the room
    // in /tmp: an endless answer would otherwise fill the recorder's RAM.
    if (stResp.llLength >= 0 && stResp.llReceived + llBytes > stResp.llLength) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the server sends more than the %lld bytes it announced.",
                      stResp.llLength);
    } else if (stResp.Carries() && pstXfer->llWhole >= 0 && llAfter > pstXfer->llWhole) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the server sends more than the %lld bytes it announced "
                      "for the package.",
                      pstXfer->llWhole);
    } else if (llAfter > UPDATE_DOWNLOAD_MAX_LEN) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: more than %lld bytes, the largest package, and no end "
                      "in sight.",
                      UPDATE_DOWNLOAD_MAX_LEN);
    } else if (pstXfer->llRoom >= 0 && llAfter > pstXfer->llRoom) {
        std::snprintf(szReason, sizeof(szReason),
                      "Download refused: the package does not fit in /tmp (more than %lld bytes "
                      "received, room for %lld bytes).",
                      pstXfer->llTotal, pstXfer->llRoom);
    }
    if (szReason[0] != '\0') {
        Refuse(pstXfer, szReason);
        return 0;
    }
    if (stResp.Carries() && !pstXfer->bAttemptTimed) {
        pstXfer->bAttemptTimed = true;
        pstXfer->tAttemptStart = std::chrono::steady_clock::now();
        pstXfer->llAttemptStart = pstXfer->llTotal;
    }
    // The stream is unbuffered (set when it was opened), so each chunk reaches the file at once:
    // an interrupted download leaves on disk everything that was received.
    errno = 0;
    size_t ulWritten = std::fwrite(pData, ulSize, ulCount, pstXfer->pFile);
    int iErr = errno;
    std::fflush(pstXfer->pFile);
    if (pstXfer->pWatch && ulWritten > 0) {
        pstXfer->pWatch->Data(static_cast<uint64_t>(pstXfer->llTotal),
                              static_cast<const unsigned char *>(pData), ulWritten * ulSize);
    }
    pstXfer->llTotal += static_cast<long long>(ulWritten * ulSize);
    stResp.llReceived += static_cast<long long>(ulWritten * ulSize);
    if (ulWritten != ulCount) {
        // A short count ends the attempt with a write error, which is not resumed.
        std::string strReason = std::string("Writing ") + UPDATE_LOCAL_BIN +
                                " failed: " + std::strerror(iErr ? iErr : EIO);
        if (iErr == ENOSPC || TmpIsFull()) strReason += " (/tmp is full)";
        Refuse(pstXfer, strReason + ".");
        return ulWritten;
    }
    if (stResp.Carries()) LogProgress(pstXfer);
    PLATFORM_USleep(1000);
    return ulWritten;
}

int UPDATE_DownloadProgressCb(void *pUser, double dTotal, double dNow, double dUpTotal,
                              double dUpNow) {
    (void)dUpTotal;
    (void)dUpNow;
    if (pUser != nullptr) {
        // Only the response that carries the package has progress: a redirect's own small body
        // or an error page is no part of the package.
        // The share is that of the whole package over all attempts, so that it never falls back
        // when a resumed attempt starts.
        const auto *pstXfer = static_cast<DOWNLOAD_TRANSFER_S *>(pUser);
        if (!pstXfer->stResp.Carries()) return 0;
        dTotal = pstXfer->llWhole > 0 ? static_cast<double>(pstXfer->llWhole) : 0.0;
        dNow = static_cast<double>(pstXfer->llTotal);
    }
    return ReportProgress(dTotal, dNow);
}

namespace {

// How an attempt ended, for the log and for the decision on another attempt.
struct ATTEMPT_END_S {
    bool bTransient = false;      // another attempt may mend it
    long long llServerWait = -1;  // the seconds the server asked to wait (Retry-After), -1: none
    std::string strMeaning;       // the code's meaning beside it in the log
    std::string strWhy;           // for an answer that asks to come back: the status and the wait
};

ATTEMPT_END_S JudgeAttempt(const DOWNLOAD_TRANSFER_S &stXfer, CURLcode enRet, const char *pszError,
                           const std::string &strProxy) {
    ATTEMPT_END_S stEnd;
    const DOWNLOAD_RESPONSE_S &stResp = stXfer.stResp;
    if (stXfer.bAnswerEnded) {
        stEnd.strMeaning = UPDATE_DescribeHttpCode(stResp.lCode);
        stEnd.bTransient = UPDATE_ClassifyHttpAnswer(stResp.lCode, !stResp.strLocation.empty()) ==
                           HTTP_ANSWER_E::TRANSIENT;
        if (stEnd.bTransient) {
            stEnd.llServerWait =
                UPDATE_RetryAfterSeconds(stResp.strRetryAfter, stResp.strDate, PLATFORM_Time());
            if (stEnd.llServerWait >= 0)
                stEnd.strWhy = stEnd.strMeaning + ": the server asks to wait " +
                               std::to_string(stEnd.llServerWait) + " s.";
            else stEnd.strWhy = stEnd.strMeaning + ": the server cannot answer now.";
        }
        return stEnd;
    }
    long lCode = stResp.lCode;
    stEnd.strMeaning = enRet != CURLE_OK ? UPDATE_DescribeCurlCode(enRet, pszError)
                                         : UPDATE_DescribeHttpCode(lCode);
    if (enRet != CURLE_OK) {
        stEnd.bTransient = IsTransient(enRet);
        // A stale proxy setting blocks every download: the proxy in the way is named.
        if (!strProxy.empty()) stEnd.strMeaning += "; through the proxy " + strProxy;
    }
    return stEnd;
}

// The If-Range of the next attempt: the validator of the file the first answer carried; none
// while nothing of it was received.
void SetIfRange(CURL *pCurl, CurlHeaders *pstHeaders, const std::string &strValidator) {
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, nullptr);
    if (pstHeaders->pList) curl_slist_free_all(pstHeaders->pList);
    pstHeaders->pList = nullptr;
    if (strValidator.empty()) return;
    pstHeaders->pList = curl_slist_append(nullptr, ("If-Range: " + strValidator).c_str());
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pstHeaders->pList);
}

}  // namespace
void UPDATE_SetDownloadWatch(UPDATE_DownloadWatch *pWatch) { g_pDownloadWatch.store(pWatch); }

int UPDATE_HttpDownload(DOWNLOAD_INFO_S *pstInfo) {
    // Written under a temporary name: the package's own name stands only for a whole download.
    const std::string strPart = std::string(pstInfo->szLocalFile) + UPDATE_DOWNLOAD_PART_SUFFIX;
    UniqueFile fileBin(PLATFORM_Fopen(strPart.c_str(), "w+b"));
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
        PLATFORM_Unlink(strPart.c_str());
        UPDATE_Log("NULL pointer\n");
        return -1;
    }
    DOWNLOAD_TRANSFER_S stXfer;
    stXfer.pFile = fileBin.Get();
    stXfer.pWatch = g_pDownloadWatch.load();
    // The library takes an address without a scheme for HTTP; other schemes it refuses below.
    stXfer.strScheme = UPDATE_UrlScheme(szUrl) == "https" ? "https" : "http";
    stXfer.llRoom = RoomInTmp();
    char szError[CURL_ERROR_SIZE] = {0};

    CURL *pCurl = stCurl.pHandle;
    curl_easy_setopt(pCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_DownloadWriteCb);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, g_lLowSpeedTime.load());
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &stXfer);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_DownloadProgressCb);
    curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, &stXfer);
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, 3L);
    // The package comes over HTTP(S) only, and an HTTPS address is never left for a plain one:
    // the header callback refuses such a redirect with a message, the library refuses the rest.
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR,
                     stXfer.strScheme == "https" ? "https" : "http,https");
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, UPDATE_DownloadHeaderCb);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &stXfer);
    curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
    UPDATE_TlsSuitesApply(pCurl);

    CURLcode enRet = CURLE_OK;
    CurlHeaders stHeaders;
    const std::string strProxy = UPDATE_ProxyFor(szUrl);
    DOWNLOAD_RETRY_S stRetry;
    // The head fetch's waiting for the server counts for the download too.
    stRetry.llWaited = g_lHeadWaited.exchange(0);
    for (unsigned uiAttempt = 1;; ++uiAttempt) {
        stXfer.stResp = DOWNLOAD_RESPONSE_S{};
        stXfer.bAttemptTimed = false;
        stXfer.bAnswerEnded = false;
        // Each attempt starts again at the address asked for, through its redirects.
        stXfer.strScheme = UPDATE_UrlScheme(szUrl) == "https" ? "https" : "http";
        const long long llAttemptFrom = stXfer.llTotal;
        szError[0] = '\0';
        long long llAttemptSeconds = 0;
        enRet = TimedPerform(pCurl, &llAttemptSeconds);
        long lCode = 0;
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        const ATTEMPT_END_S stEnd = JudgeAttempt(stXfer, enRet, szError, strProxy);
        if (enRet != CURLE_OK || lCode != 200) {
            UPDATE_Log("Http breakpoint transmission fails. err is %d/%d (%s)\n",
                       static_cast<int>(enRet), static_cast<int>(lCode), stEnd.strMeaning.c_str());
        }
        if (enRet == CURLE_RANGE_ERROR && stXfer.llTotal > 0 && stXfer.strFailure.empty()) {
            // The library keeps nothing of a whole file sent instead of the rest.
            Refuse(&stXfer,
                   "Download refused: the server sends the whole file instead of the rest "
                   "from byte " +
                       std::to_string(stXfer.llTotal) +
                       ": the package on the server changed, or the server takes no "
                       "ranges.");
        }
        const long long llReceived = stXfer.llTotal - llAttemptFrom;
        // The offset is a signed 32-bit count; the largest package keeps within it.
        curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM, static_cast<long>(stXfer.llTotal));
        // Another attempt needs a failure that one can mend, something left to fetch, and an
        // attempt that did not end at the very length it announced.
        const bool bRetry =
            enRet != CURLE_OK && stXfer.strFailure.empty() && stEnd.bTransient &&
            !(stXfer.llWhole >= 0 && stXfer.llTotal >= stXfer.llWhole) &&
            !(llReceived >= 1 && AsCount(llReceived) == AsCount(stXfer.stResp.llLength));
        if (!bRetry) break;
        if (!stEnd.strWhy.empty()) UPDATE_Log("%s\n", stEnd.strWhy.c_str());
        const long long llPause =
            UPDATE_RetryPause(&stRetry, llAttemptSeconds, llReceived > 0, stEnd.llServerWait);
        if (llPause < 0) {
            UPDATE_Log(
                "Download given up after %u attempts and %lld s of waiting for the server, "
                "%lld bytes received.\n",
                uiAttempt, stRetry.llWaited, stXfer.llTotal);
            break;
        }
        const char *pszWhat = stXfer.bAnswerEnded                 ? "Download put off"
                              : enRet == CURLE_OPERATION_TIMEDOUT ? "Download stalled"
                                                                  : "Download interrupted";
        if (stXfer.llTotal == 0)
            UPDATE_Log("%s: nothing received yet, the download starts again.\n", pszWhat);
        else if (stXfer.llWhole >= 0)
            UPDATE_Log("%s: resuming from byte %lld of %lld.\n", pszWhat, stXfer.llTotal,
                       stXfer.llWhole);
        else UPDATE_Log("%s: resuming from byte %lld.\n", pszWhat, stXfer.llTotal);
        // The rest is asked for only of the file the first answer carried.
        SetIfRange(pCurl, &stHeaders, stXfer.llTotal > 0 ? stXfer.strValidator : "");
        // The pause is the download's own honest wait: the watch counts no stall meanwhile.
        UPDATE_Log("Attempt %u in %lld s (%lld of %lld s of waiting for the server spent).\n",
                   uiAttempt + 1, llPause, stRetry.llWaited, static_cast<long long>(WaitLimit()));
        UPDATE_SuspendStallCount();
        PLATFORM_Sleep(static_cast<unsigned>(llPause));
        UPDATE_ResumeStallCount();
    }

    // A transfer that ended normally but brought less than the server announced for the package
    // (a resumed answer cut short) is no package.
    bool bIncomplete = enRet == CURLE_OK && stXfer.llWhole >= 0 && stXfer.llTotal < stXfer.llWhole;
    if (enRet != CURLE_OK || bIncomplete) {
        stCurl.Reset();
        SetStat(pstInfo, UPDATE_DOWNLOAD_FAILED);
        fileBin.Close();
        PLATFORM_Unlink(strPart.c_str());
        UPDATE_WriteDownloadStat();
        std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                             PLATFORM_ShellPath(UPDATE_DOWNLOAD_STAT_FILE);
        FUNC_RunShellCmd(strCmd.c_str());
        UPDATE_ForgetDownloadStat();
        if (bIncomplete) {
            UPDATE_Log("The download ended after %lld of the %lld bytes announced.\n",
                       stXfer.llTotal, stXfer.llWhole);
        } else if (stXfer.bAnswerEnded) {
            // An answer that carries no package is named for what it is.
            UPDATE_Log("Download failed: the server answers %s.\n",
                       UPDATE_DescribeHttpCode(stXfer.stResp.lCode).c_str());
        } else {
            std::string strMeaning =
                stXfer.strFailure.empty()
                    ? UPDATE_DescribeCurlCode(enRet, szError)
                    : UPDATE_DescribeCurlCode(enRet, nullptr) + "; " + stXfer.strFailure;
            UPDATE_Log("Fail to call curl_easy_perform, err:%d (%s)\n", static_cast<int>(enRet),
                       strMeaning.c_str());
        }
        return UPDATE_DOWNLOAD_FAILED;
    }

    // The size is judged from what arrived over all attempts, not from the last attempt's length:
    // a package sent without a length (chunked) or finished by a short resumed attempt is whole.
    stCurl.Reset();
    fileBin.Close();
    if (stXfer.llTotal < UPDATE_DOWNLOAD_MIN_LEN) {
        PLATFORM_Unlink(strPart.c_str());
        SetStat(pstInfo, UPDATE_DOWNLOAD_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_Log("File too small, maybe no file on website.\n");
        return UPDATE_DOWNLOAD_TOO_SMALL;
    }
    // Only the whole download takes the package's name.
    if (PLATFORM_Rename(strPart.c_str(), pstInfo->szLocalFile) != 0) {
        int iErr = errno;
        PLATFORM_Unlink(strPart.c_str());
        SetStat(pstInfo, UPDATE_DOWNLOAD_FAILED);
        UPDATE_WriteDownloadStat();
        UPDATE_Log("Renaming %s to %s failed: %s.\n", strPart.c_str(), pstInfo->szLocalFile,
                   std::strerror(iErr));
        return UPDATE_DOWNLOAD_FAILED;
    }
    SetStat(pstInfo, UPDATE_DOWNLOAD_OK);
    // The status file normally keeps the last progress record, 100 by then. A package whose
    // size was not announced had no rate to show: its end is recorded as 100 here, so that
    // the folding of later progress reaches 100 too.
    if (pstInfo->uiDownloadRate != 100) {
        pthread_mutex_lock(&g_stProgressLock);
        pstInfo->uiDownloadRate = 100;
        pthread_mutex_unlock(&g_stProgressLock);
        UPDATE_WriteDownloadStat();
    }
    return UPDATE_DOWNLOAD_OK;
}

namespace {

// The head fetch: the 206 answer's body, kept up to one head; a longer body is cut off there.
struct HEAD_FETCH_S {
    DOWNLOAD_TRANSFER_S stXfer;  // status, lengths and redirects, as for the download
    std::string strHead;
};

size_t HeadWriteCb(void *pData, size_t ulSize, size_t ulCount, void *pUser) {
    auto *pstFetch = static_cast<HEAD_FETCH_S *>(pUser);
    const size_t ulLen = ulSize * ulCount;
    // Only a partial answer carries the head; a whole file or an error page is not read on.
    if (pstFetch->stXfer.stResp.lCode != 206) return pstFetch->stXfer.stResp.Carries() ? 0 : ulLen;
    const size_t ulRoom =
        UPDATE_HEAD_LEN - std::min<size_t>(UPDATE_HEAD_LEN, pstFetch->strHead.size());
    const size_t ulTake = std::min(ulLen, ulRoom);
    pstFetch->strHead.append(static_cast<const char *>(pData), ulTake);
    return ulTake == ulLen ? ulLen : 0;
}

size_t HeadHeaderCb(char *pBuf, size_t ulSize, size_t ulCount, void *pUser) {
    auto *pstFetch = static_cast<HEAD_FETCH_S *>(pUser);
    // The head request reuses the download's header rules (redirect schemes, status lines) but
    // none of its package size rules: only the redirect check can end it.
    DOWNLOAD_RESPONSE_S &stResp = pstFetch->stXfer.stResp;
    if (!FoldHeaderLine(pBuf, ulSize * ulCount, &stResp)) return ulSize * ulCount;
    switch (UPDATE_ClassifyHttpAnswer(stResp.lCode, !stResp.strLocation.empty())) {
    case HTTP_ANSWER_E::INTERIM:
    case HTTP_ANSWER_E::PACKAGE: break;
    case HTTP_ANSWER_E::REDIRECT:
        if (!AdmitRedirect(&pstFetch->stXfer)) return 0;
        break;
    case HTTP_ANSWER_E::TRANSIENT:
    case HTTP_ANSWER_E::FINAL:
        // An error page or a busy answer is not read: its status says all.
        pstFetch->stXfer.bAnswerEnded = true;
        return 0;
    }
    return ulSize * ulCount;
}

}  // namespace

int UPDATE_HttpFetchHead(const char *url, char *pszVersion, char *pszCompatList) {
    char szUrl[UPDATE_URL_LEN];
    FUNC_CopyText(szUrl, url ? url : "");
    CurlHandle stCurl;
    if (stCurl.pHandle == nullptr) return UPDATE_HEAD_NOT_OFFERED;
    HEAD_FETCH_S stFetch;
    stFetch.stXfer.strScheme = UPDATE_UrlScheme(szUrl) == "https" ? "https" : "http";
    char szError[CURL_ERROR_SIZE] = {0};
    const std::string strRange = "0-" + std::to_string(UPDATE_HEAD_LEN - 1);
    CURL *pCurl = stCurl.pHandle;
    curl_easy_setopt(pCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pCurl, CURLOPT_RANGE, strRange.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, HeadWriteCb);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &stFetch);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, HeadHeaderCb);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &stFetch);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, g_lLowSpeedTime.load());
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, 3L);
    UPDATE_TlsSuitesApply(pCurl);
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR,
                     stFetch.stXfer.strScheme == "https" ? "https" : "http,https");
    curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
    // A server that cannot answer now (a busy or restarting one, one not reachable yet) is asked
    // again after a pause, as the download would; what that waiting took counts for the download.
    const std::string strProxy = UPDATE_ProxyFor(szUrl);
    DOWNLOAD_RETRY_S stRetry;
    CURLcode enRet = CURLE_OK;
    for (unsigned uiAttempt = 1;; ++uiAttempt) {
        stFetch.stXfer.stResp = DOWNLOAD_RESPONSE_S{};
        stFetch.stXfer.bAnswerEnded = false;
        stFetch.stXfer.strFailure.clear();
        stFetch.stXfer.strScheme = UPDATE_UrlScheme(szUrl) == "https" ? "https" : "http";
        stFetch.strHead.clear();
        szError[0] = '\0';
        long long llAttemptSeconds = 0;
        enRet = TimedPerform(pCurl, &llAttemptSeconds);
        const ATTEMPT_END_S stEnd = JudgeAttempt(stFetch.stXfer, enRet, szError, strProxy);
        const bool bHead = stFetch.stXfer.stResp.lCode == 206 &&
                           (enRet == CURLE_OK || stFetch.strHead.size() == UPDATE_HEAD_LEN);
        if (bHead || enRet == CURLE_OK || !stEnd.bTransient || !stFetch.stXfer.strFailure.empty())
            break;
        UPDATE_Log("No package head by a range request yet (%s).\n", stEnd.strMeaning.c_str());
        if (!stEnd.strWhy.empty()) UPDATE_Log("%s\n", stEnd.strWhy.c_str());
        const long long llPause =
            UPDATE_RetryPause(&stRetry, llAttemptSeconds, false, stEnd.llServerWait);
        if (llPause < 0) break;
        UPDATE_Log("Head request %u in %lld s (%lld of %lld s of waiting for the server spent).\n",
                   uiAttempt + 1, llPause, stRetry.llWaited, static_cast<long long>(WaitLimit()));
        UPDATE_SuspendStallCount();
        PLATFORM_Sleep(static_cast<unsigned>(llPause));
        UPDATE_ResumeStallCount();
    }
    g_lHeadWaited.store(static_cast<long>(std::min<long long>(stRetry.llWaited, LONG_MAX)));
    long lCode = stFetch.stXfer.stResp.lCode;
    // A head shorter than a whole head is a package of that length (a short package is no error
    // for the head read); the gate reads it as the head read from the file would.
    // A file too small to be a package is left to the whole download, which says so as always.
    const long long llFile = stFetch.stXfer.stResp.llRangeTotal;
    if (lCode == 206 && llFile >= 0 && llFile < UPDATE_DOWNLOAD_MIN_LEN) {
        UPDATE_Log(
            "No package head by a range request (the file has %lld bytes, too few for a "
            "package): the whole package is downloaded.\n",
            llFile);
        return UPDATE_HEAD_NOT_OFFERED;
    }
    if (lCode == 206 && (enRet == CURLE_OK || stFetch.strHead.size() == UPDATE_HEAD_LEN)) {
        std::memset(pszVersion, 0, UPDATE_HEAD_VERSION_LEN);
        std::memset(pszCompatList, 0, UPDATE_HEAD_COMPAT_LEN);
        const std::string &strHead = stFetch.strHead;
        std::memcpy(pszVersion, strHead.data(),
                    std::min<size_t>(strHead.size(), UPDATE_HEAD_VERSION_LEN));
        if (strHead.size() > UPDATE_HEAD_VERSION_LEN)
            std::memcpy(pszCompatList, strHead.data() + UPDATE_HEAD_VERSION_LEN,
                        strHead.size() - UPDATE_HEAD_VERSION_LEN);
        UPDATE_Log(
            "Package head fetched by a range request (%zu bytes): the version is checked "
            "before the download.\n",
            strHead.size());
        return UPDATE_HEAD_FETCHED;
    }
    std::string strMeaning = enRet != CURLE_OK && lCode == 0 && !stFetch.stXfer.bAnswerEnded
                                 ? UPDATE_DescribeCurlCode(enRet, szError)
                                 : UPDATE_DescribeHttpCode(lCode);
    UPDATE_Log("No package head by a range request (%s): the whole package is downloaded.\n",
               strMeaning.c_str());
    return UPDATE_HEAD_NOT_OFFERED;
}

int UPDATE_CloudDownload(const char *url) {
    if (PLATFORM_Access(UPDATE_LOCAL_BIN, F_OK) == 0) {
        // The package already in /tmp is taken as it is. Say so: an operator who asked for
        // another address sees why nothing was fetched.
        struct stat stStat {};
        long long llSize = PLATFORM_Stat(UPDATE_LOCAL_BIN, &stStat) == 0 ? stStat.st_size : -1;
        char szVersion[UPDATE_HEAD_VERSION_LEN + 1] = {0};
        UniqueFd fdBin(PLATFORM_Open(UPDATE_LOCAL_BIN, O_RDONLY));
        ssize_t iGot = fdBin ? PLATFORM_Read(fdBin.Get(), szVersion, UPDATE_HEAD_VERSION_LEN) : -1;
        std::string strVersion;
        for (ssize_t i = 0; i < iGot && szVersion[i] != '\0'; ++i) {
            unsigned char c = static_cast<unsigned char>(szVersion[i]);
            strVersion += (c >= ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
        }
        UPDATE_Log(
            "Reusing the package already in %s (%lld bytes, version \"%s\"): nothing is "
            "downloaded from %s\n",
            UPDATE_LOCAL_BIN, llSize, strVersion.c_str(), UPDATE_MaskUrl(url ? url : "").c_str());
        return 0;
    }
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
