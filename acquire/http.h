// HTTP and HTTPS download of the package into /tmp/Program.bin, through a temporary name, with
// resume after a stall or an interrupted connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "acquire/landing.h"
#include "common/state.h"

// Results of the download.
inline constexpr int UPDATE_DOWNLOAD_OK = 0;
inline constexpr int UPDATE_DOWNLOAD_TOO_SMALL = 2;
inline constexpr int UPDATE_DOWNLOAD_FAILED = 4;
// The smallest package: fewer bytes received over all attempts are no package.
inline constexpr long long UPDATE_DOWNLOAD_MIN_LEN = 10240;
// The largest package: sub-image offsets are 32-bit counts and the resume offset is a signed
// 32-bit count, so no package of 2 GiB or more can be downloaded or read.
inline constexpr long long UPDATE_DOWNLOAD_MAX_LEN = 0x7fffffffLL;
// An attempt that receives less than 1 byte per second for this long is ended and resumed.
inline constexpr long UPDATE_LOW_SPEED_TIME_S = 30;
// Attempts end when the download has spent this long waiting for a server that could not serve
// it: every pause before an attempt, and every attempt that brought no byte, count; an attempt
// that brings bytes does not (a long download on a slow link is not ended by its own length).
// A build setting (UPDATE_DOWNLOAD_WAIT_LIMIT, seconds).
#ifndef UPDATE_DOWNLOAD_WAIT_LIMIT_S
#define UPDATE_DOWNLOAD_WAIT_LIMIT_S 1800
#endif
inline constexpr long long UPDATE_DOWNLOAD_WAIT_LIMIT = UPDATE_DOWNLOAD_WAIT_LIMIT_S;
// The pause before another attempt is a random whole number of seconds from a window, so that a
// fleet whose server restarted does not come back within the same second. The window is this
// range after an attempt that brought bytes (and after the first attempt); each attempt in a row
// that brings nothing doubles both ends, up to the cap (its lower end up to half the cap, so the
// fleet stays spread). A server's Retry-After is waited instead, up to the cap. The cap is a build
// setting (UPDATE_DOWNLOAD_PAUSE_CAP, seconds).
inline constexpr unsigned UPDATE_RESUME_PAUSE_MIN_S = 1;
inline constexpr unsigned UPDATE_RESUME_PAUSE_MAX_S = 30;
#ifndef UPDATE_DOWNLOAD_PAUSE_CAP_S
#define UPDATE_DOWNLOAD_PAUSE_CAP_S 300
#endif
inline constexpr unsigned UPDATE_RETRY_PAUSE_CAP = UPDATE_DOWNLOAD_PAUSE_CAP_S;
// The download is written to the package's name with this ending and renamed to the package's
// name only when it is complete: a cut download never stands as the package.
inline constexpr const char *UPDATE_DOWNLOAD_PART_SUFFIX = ".part";
// How often a download of unannounced size is logged: at this many bytes, then at every doubling.
inline constexpr long long UPDATE_DOWNLOAD_LOG_FIRST = 1024 * 1024;

// One HTTP response within an attempt (an attempt follows redirects: one response each).
struct DOWNLOAD_RESPONSE_S {
    long lCode = 0;               // status code; 0 until the status line arrived
    bool bHeadersDone = false;    // the blank line after the headers arrived
    long long llLength = -1;      // Content-Length, -1 when none was sent
    long long llRangeStart = -1;  // Content-Range: first byte, -1 when none
    long long llRangeTotal = -1;  // Content-Range: size of the whole file, -1 when none or "*"
    long long llReceived = 0;     // body bytes of this response written to the file
    std::string strLocation;      // Location header
    std::string strETag;          // ETag header
    std::string strLastModified;  // Last-Modified header
    std::string strRetryAfter;    // Retry-After header
    std::string strDate;          // Date header (the server's clock, for a Retry-After date)
    // A 2xx response carries (part of) the package; redirects and error pages do not.
    bool Carries() const { return bHeadersDone && lCode >= 200 && lCode < 300; }
};

// Sees the package's bytes as the cloud download writes them, so that the package is hashed
// while it arrives. Begin: a body starts, its first byte going to offset ullAt of the file (0:
// a whole body; a resumed one continues at the bytes the file holds). Data: bytes written at
// ullAt. Both are called by the download's own thread, the one that called the download.
class UPDATE_DownloadWatch {
public:
    virtual ~UPDATE_DownloadWatch() = default;
    virtual void Begin(uint64_t ullAt) = 0;
    virtual void Data(uint64_t ullAt, const unsigned char *pucData, size_t ulLen) = 0;
};
// The watch of the next downloads (null: none); the caller keeps it alive until it clears it.
void UPDATE_SetDownloadWatch(UPDATE_DownloadWatch *pWatch);

// One download in progress: the target file and what was received and announced over all
// attempts. The library's header, write and progress callbacks all get it.
struct DOWNLOAD_TRANSFER_S {
    FILE *pFile = nullptr;   // the target, open for the whole download
    std::string strScheme;   // scheme of the address asked for now ("http" or "https")
    long long llTotal = 0;   // bytes in the target over all attempts: the resume offset
    long long llWhole = -1;  // size of the whole package as the server announced it
    long long llRoom = -1;   // most bytes the target may grow to in /tmp (-1: unknown)
    // What identifies the file the first answer carried: its strong ETag, else its Last-Modified
    // (empty: neither was sent). A resumed attempt asks for the rest only of that file.
    std::string strValidator;
    bool bValidatorIsETag = false;
    DOWNLOAD_RESPONSE_S stResp;  // the response being received
    std::string strFailure;      // set when a callback ended the transfer: what a person reads
    // The header callback ended the attempt at an answer that carries no package (an error page,
    // a busy server): its status is stResp.lCode, and nothing of its body was read.
    bool bAnswerEnded = false;
    // Progress lines of the log: the last tenth logged (known size) or the next byte count to log
    // at (unknown size), and where the current attempt's rate is measured from.
    unsigned uiLoggedTenth = 0;
    long long llNextLogAt = UPDATE_DOWNLOAD_LOG_FIRST;
    bool bAttemptTimed = false;
    std::chrono::steady_clock::time_point tAttemptStart{};
    long long llAttemptStart = 0;
    UPDATE_DownloadWatch *pWatch = nullptr;  // sees the body bytes (UPDATE_SetDownloadWatch)
};

// What an HTTP answer means for the download.
enum class HTTP_ANSWER_E {
    INTERIM,    // 1xx: the real answer follows
    PACKAGE,    // 2xx: carries the package or a part of it
    REDIRECT,   // 3xx with a Location: followed
    TRANSIENT,  // 408, 429, 500, 502, 503, 504: the server cannot answer now; asked again later
    FINAL,      // any other: there is no package at this address
};
HTTP_ANSWER_E UPDATE_ClassifyHttpAnswer(long lCode, bool bHasLocation);
// The seconds a Retry-After value asks to wait: a number of seconds, or an HTTP date taken
// against the answer's own Date when it sent one (the recorder's clock may be wrong), else
// against tNow. -1 when there is no value or it cannot be read; a date past is 0.
long long UPDATE_RetryAfterSeconds(const std::string &strValue, const std::string &strDate,
                                   time_t tNow);

// The waiting of one download: what was spent, and how many attempts in a row brought nothing.
struct DOWNLOAD_RETRY_S {
    long long llWaited = 0;  // seconds spent waiting (pauses, and attempts that brought nothing)
    unsigned uiBarren = 0;   // attempts in a row that brought no byte
};
// After an attempt that another may mend: the pause before the next one in whole seconds, or -1
// when the waiting time is spent. llAttemptSeconds: how long the attempt took (counted when it
// brought nothing); llServerWait: what the server asked (Retry-After), -1 for none.
long long UPDATE_RetryPause(DOWNLOAD_RETRY_S *pstRetry, long long llAttemptSeconds, bool bBrought,
                            long long llServerWait);
// The proxy the environment names for a URL, as the library chooses it ("http_proxy" for http,
// "https_proxy" or "HTTPS_PROXY" for https, then "all_proxy" or "ALL_PROXY"; never "HTTP_PROXY";
// none for a host that "no_proxy" or "NO_PROXY" lists): "VALUE (from NAME)", or "" for none.
std::string UPDATE_ProxyFor(const std::string &strUrl);
// Removes what a download left under its temporary name (a run that ends while it is under way).
void UPDATE_RemoveDownloadPart();

// Downloads the URL into /tmp/Program.bin (through /tmp/Program.bin.part), unless that file exists
// already (then it is reused, which is logged, and the result is 0 at once).
int UPDATE_CloudDownload(const char *url);
// Results of the head fetch.
inline constexpr int UPDATE_HEAD_FETCHED = 0;      // the package's head is in the buffers
inline constexpr int UPDATE_HEAD_NOT_OFFERED = 1;  // no head by range: download the whole package
// Fetches the first UPDATE_HEAD_LEN bytes of the package at the URL by a range request, into
// pszVersion (UPDATE_HEAD_VERSION_LEN bytes) and pszCompatList (UPDATE_HEAD_COMPAT_LEN bytes), so
// that the compatibility gate can run before the whole package is downloaded. A server that
// answers without the range (or with an error, or not at all) offers no head: the whole package
// is then downloaded as without this step, and its own failure is reported there.
int UPDATE_HttpFetchHead(const char *url, char *pszVersion, char *pszCompatList);
// The transfer described by the download record (g_stDownloadInfo): 0, 2, 4 or -1.
int UPDATE_HttpDownload(DOWNLOAD_INFO_S *pstInfo);
// The library's write callback (pStream: the DOWNLOAD_TRANSFER_S): refuses a body that runs past
// what was announced, past the largest package or past the room in /tmp; otherwise writes the
// chunk unbuffered and flushed, logs the tenths of the download, then pauses 1 ms.
size_t UPDATE_DownloadWriteCb(void *pData, size_t ulSize, size_t ulCount, void *pStream);
// The library's header callback (pUser: the DOWNLOAD_TRANSFER_S): records each response's status,
// lengths and redirect target; refuses a redirect to another scheme than allowed, a package that
// cannot fit, and a resumed answer for another file than the first one.
size_t UPDATE_DownloadHeaderCb(char *pBuf, size_t ulSize, size_t ulCount, void *pUser);
// The library's progress callback (pUser: the DOWNLOAD_TRANSFER_S, or null to take the library's
// sizes as they are): records the share of the whole package received over all attempts and
// writes the status file when that share changed; redirect responses and error pages report
// nothing.
int UPDATE_DownloadProgressCb(void *pUser, double dTotal, double dNow, double dUpTotal,
                              double dUpNow);

// What a failure code of the library means, for the log ("Timeout was reached: ...").
std::string UPDATE_DescribeCurlCode(int iCode, const char *pszDetail);
// What an HTTP status code means, for the log ("404 Not Found").
std::string UPDATE_DescribeHttpCode(long lCode);

// Tests give /tmp this much room for the download (-1: measure it as always).
void UPDATE_SetTmpRoomForTest(long long llBytes);
// Tests shorten the low-speed time so that a stall is seen in seconds; 0 restores the default.
void UPDATE_SetLowSpeedTimeForTest(long lSeconds);
// Tests give a download this long to wait (seconds); 0 restores the build setting.
void UPDATE_SetWaitLimitForTest(long lSeconds);
