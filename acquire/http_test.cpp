#include "acquire/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acquire/progress.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/text.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"
#include <curl/curl.h>

namespace {

using namespace testsupport;

// What the loopback test server does wrong, if anything.
struct SERVER_FAULT_S {
    size_t ulStallAfter = SIZE_MAX;  // first (unranged) request: send this many bytes, then stall
    bool bRefuseRanges = false;      // answer a ranged request with the whole body and 200
    bool bNotFound = false;          // 404 with a short page
    bool bNoLength = false;          // no Content-Length, the end of the body is the close
    bool bChunked = false;           // the body in chunks, no Content-Length
    bool bEndless = false;           // chunked, and the chunks never end
    long long llAnnounce = -1;       // with bChunked/bEndless: also send this Content-Length
    bool bGarbage = false;           // not HTTP at all
    size_t ulCloseAfter = SIZE_MAX;  // announce the whole body, close after this many bytes
    size_t ulRedirectBody = 0;       // redirects carry an HTML body of this many bytes
    std::string strAwayTo;           // /away redirects here
    long long llRangeTotal = -2;     // ranged answers: this total in Content-Range (-1: "*")
    size_t ulRangeBytes = SIZE_MAX;  // ranged answers: only this many bytes of the rest
    std::string strETag;             // sent with every answer of the file when not empty; an
                                     // If-Range for another tag gets the whole file (200)
    bool bIgnoreIfRange = false;     // send the rest whatever If-Range names
    size_t ulCutFirstAfter = SIZE_MAX;  // the first request for the file: this many bytes, then
                                        // the connection is closed
    bool bNoLastChunk = false;          // chunked: the first answer closes before its last chunk
    bool bReset = false;                // the first request for the file: the connection is reset
    // Requests for the file by number (0: the first) that get a whole answer of their own
    // (status line, headers and body) instead of the file.
    std::map<size_t, std::string> mapAnswers;
};

struct REQUEST_S {
    std::string strTarget;
    std::string strRange;
    std::string strIfRange;
};

// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, one connection at a time, serving
// one body at /file, redirect chains at /r/N (N hops before /file), and the faults above. It stops
// with its owner, and never lingers more than a minute on one connection.
class TestHttpServer {
public:
    TestHttpServer(std::string strBody, SERVER_FAULT_S stFault, unsigned short usPort = 0)
        : m_strBody(std::move(strBody)), m_stFault(std::move(stFault)) {
        m_fdListen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int iOne = 1;
        setsockopt(m_fdListen.Get(), SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
        sockaddr_in stAddr{};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        stAddr.sin_port = htons(usPort);
        if (::bind(m_fdListen.Get(), reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0 ||
            ::listen(m_fdListen.Get(), 8) != 0)
            return;
        socklen_t ulLen = sizeof(stAddr);
        getsockname(m_fdListen.Get(), reinterpret_cast<sockaddr *>(&stAddr), &ulLen);
        m_usPort = ntohs(stAddr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TestHttpServer() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::string Url(const std::string &strPath = "/file") const {
        return "http://127.0.0.1:" + std::to_string(m_usPort) + strPath;
    }
    std::vector<REQUEST_S> Requests() {
        std::lock_guard<std::mutex> lock(m_stLock);
        return m_vecRequests;
    }
    // Called once while the server stalls, a moment after the stall began.
    void OnStall(std::function<void()> pfnHook) { m_pfnOnStall = std::move(pfnHook); }
    // Where /away redirects to (set once the server's own address is known).
    void SetAwayTo(std::string strTo) {
        std::lock_guard<std::mutex> lock(m_stLock);
        m_stFault.strAwayTo = std::move(strTo);
    }
    // Called when a request for the file itself arrives, before it is answered.
    void OnFileRequest(std::function<void()> pfnHook) { m_pfnOnFile = std::move(pfnHook); }
    // Serves another file from now on (from a hook, which runs on the server's thread).
    void Replace(std::string strBody, std::string strETag) {
        m_strBody = std::move(strBody);
        m_stFault.strETag = std::move(strETag);
    }

private:
    void Serve() {
        while (!m_bStop) {
            pollfd stPoll{m_fdListen.Get(), POLLIN, 0};
            if (::poll(&stPoll, 1, 50) <= 0) continue;
            UniqueFd fdConn(::accept4(m_fdListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fdConn) Handle(fdConn.Get());
        }
    }
    bool SendAll(int iFd, const char *pData, size_t ulLen) {
        while (ulLen > 0) {
            ssize_t iSent = ::send(iFd, pData, ulLen, MSG_NOSIGNAL);
            if (iSent <= 0) return false;
            pData += iSent;
            ulLen -= static_cast<size_t>(iSent);
        }
        return true;
    }
    bool SendAll(int iFd, const std::string &strData) {
        return SendAll(iFd, strData.data(), strData.size());
    }
    // The body from ulFrom in chunks of 16 KiB and the last chunk; an endless body repeats the
    // body until the client closes the connection (or the server stops, or a minute passed).
    void SendChunked(int iFd, size_t ulFrom) {
        auto tStart = std::chrono::steady_clock::now();
        size_t ulPos = ulFrom;
        while (!m_bStop && std::chrono::steady_clock::now() - tStart < std::chrono::seconds(60)) {
            if (ulPos >= m_strBody.size()) {
                if (!m_stFault.bEndless) break;
                ulPos = 0;
            }
            size_t ulLen = std::min<size_t>(16384, m_strBody.size() - ulPos);
            char szSize[32];
            std::snprintf(szSize, sizeof(szSize), "%zx\r\n", ulLen);
            if (!SendAll(iFd, szSize) || !SendAll(iFd, m_strBody.data() + ulPos, ulLen) ||
                !SendAll(iFd, "\r\n"))
                return;
            ulPos += ulLen;
        }
        if (m_stFault.bNoLastChunk && !m_bLastChunkSkipped) {
            m_bLastChunkSkipped = true;
            return;
        }
        SendAll(iFd, "0\r\n\r\n");
    }
    // Waits until the client gives up the connection (or the server stops, or a minute passed).
    void WaitForClose(int iFd) {
        auto tStart = std::chrono::steady_clock::now();
        bool bHooked = false;
        while (!m_bStop && std::chrono::steady_clock::now() - tStart < std::chrono::seconds(60)) {
            if (!bHooked &&
                std::chrono::steady_clock::now() - tStart > std::chrono::milliseconds(1500)) {
                bHooked = true;
                if (m_pfnOnStall) m_pfnOnStall();
            }
            pollfd stPoll{iFd, POLLIN, 0};
            if (::poll(&stPoll, 1, 50) > 0) {
                char acBuf[256];
                if (::recv(iFd, acBuf, sizeof(acBuf), 0) <= 0) return;
            }
        }
    }
    void Handle(int iFd) {
        std::string strRequest;
        char acBuf[4096];
        while (strRequest.find("\r\n\r\n") == std::string::npos) {
            pollfd stPoll{iFd, POLLIN, 0};
            if (::poll(&stPoll, 1, 5000) <= 0) return;
            ssize_t iGot = ::recv(iFd, acBuf, sizeof(acBuf), 0);
            if (iGot <= 0) return;
            strRequest.append(acBuf, static_cast<size_t>(iGot));
        }
        REQUEST_S stReq;
        size_t ulSp1 = strRequest.find(' ');
        size_t ulSp2 = strRequest.find(' ', ulSp1 + 1);
        stReq.strTarget = strRequest.substr(ulSp1 + 1, ulSp2 - ulSp1 - 1);
        size_t ulRange = strRequest.find("\r\nRange: bytes=");
        if (ulRange != std::string::npos) {
            size_t ulStart = ulRange + 15;
            stReq.strRange = strRequest.substr(ulStart, strRequest.find("\r\n", ulStart) - ulStart);
        }
        size_t ulIfRange = strRequest.find("\r\nIf-Range: ");
        if (ulIfRange != std::string::npos) {
            size_t ulStart = ulIfRange + 12;
            stReq.strIfRange =
                strRequest.substr(ulStart, strRequest.find("\r\n", ulStart) - ulStart);
        }
        {
            std::lock_guard<std::mutex> lock(m_stLock);
            m_vecRequests.push_back(stReq);
        }
        if (m_stFault.bGarbage) {
            SendAll(iFd, "this is not a web server\r\n\r\n\x01\x02\x03 garbage\r\n");
            return;
        }
        if (stReq.strTarget.rfind("/r/", 0) == 0 || stReq.strTarget == "/away") {
            std::string strNext;
            {
                std::lock_guard<std::mutex> lock(m_stLock);
                strNext = m_stFault.strAwayTo;
            }
            if (stReq.strTarget != "/away") {
                int iHops = std::atoi(stReq.strTarget.c_str() + 3);
                strNext = iHops > 1 ? "/r/" + std::to_string(iHops - 1) : "/file";
            }
            std::string strPage = std::string(m_stFault.ulRedirectBody, 'x');
            SendAll(iFd, "HTTP/1.1 302 Found\r\nLocation: " + strNext +
                             "\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(strPage.size()) + "\r\nConnection: close\r\n\r\n" +
                             strPage);
            return;
        }
        if (m_pfnOnFile) m_pfnOnFile();
        const size_t ulFileRequest = m_ulFileRequests++;
        if (ulFileRequest == 0 && m_stFault.bReset) {
            // Closing with data unread and no linger sends a reset instead of an orderly end.
            linger stLinger{1, 0};
            setsockopt(iFd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
            return;
        }
        if (auto it = m_stFault.mapAnswers.find(ulFileRequest); it != m_stFault.mapAnswers.end()) {
            SendAll(iFd, it->second);
            return;
        }
        if (m_stFault.bNotFound) {
            std::string strPage = "<html><body>404 Not Found</body></html>\n";
            SendAll(iFd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(strPage.size()) + "\r\nConnection: close\r\n\r\n" +
                             strPage);
            return;
        }
        size_t ulFrom = 0;
        size_t ulEnd = m_strBody.size();
        std::string strHead;
        // Like a web server: the rest is sent only of the file If-Range names.
        const bool bSameFile = stReq.strIfRange.empty() || m_stFault.bIgnoreIfRange ||
                               stReq.strIfRange == m_stFault.strETag;
        if (!stReq.strRange.empty() && !m_stFault.bRefuseRanges && bSameFile) {
            ulFrom = std::strtoul(stReq.strRange.c_str(), nullptr, 10);
            if (ulFrom >= m_strBody.size()) {
                SendAll(iFd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                 std::to_string(m_strBody.size()) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            if (m_stFault.ulRangeBytes != SIZE_MAX)
                ulEnd = std::min(ulEnd, ulFrom + m_stFault.ulRangeBytes);
            // "FIRST-LAST": up to and with LAST.
            size_t ulDash = stReq.strRange.find('-');
            if (ulDash + 1 < stReq.strRange.size())
                ulEnd = std::min(ulEnd, static_cast<size_t>(std::strtoul(
                                            stReq.strRange.c_str() + ulDash + 1, nullptr, 10)) +
                                            1);
            std::string strTotal = std::to_string(m_strBody.size());
            if (m_stFault.llRangeTotal == -1) strTotal = "*";
            if (m_stFault.llRangeTotal >= 0) strTotal = std::to_string(m_stFault.llRangeTotal);
            strHead = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                      std::to_string(ulFrom) + "-" + std::to_string(ulEnd - 1) + "/" + strTotal +
                      "\r\n";
        } else {
            strHead = "HTTP/1.1 200 OK\r\n";
        }
        if (!m_stFault.strETag.empty()) strHead += "ETag: " + m_stFault.strETag + "\r\n";
        const bool bChunked = m_stFault.bChunked || m_stFault.bEndless;
        if (bChunked) {
            strHead += "Transfer-Encoding: chunked\r\n";
            if (m_stFault.llAnnounce >= 0)
                strHead += "Content-Length: " + std::to_string(m_stFault.llAnnounce) + "\r\n";
        } else if (!m_stFault.bNoLength) {
            strHead += "Content-Length: " + std::to_string(ulEnd - ulFrom) + "\r\n";
        }
        strHead += "Connection: close\r\n\r\n";
        if (!SendAll(iFd, strHead)) return;
        if (bChunked) {
            SendChunked(iFd, ulFrom);
            return;
        }
        size_t ulLimit = ulEnd - ulFrom;
        // The first request for the file itself stalls (redirects before it do not count).
        bool bStall = !m_bStalled && stReq.strRange.empty() && m_stFault.ulStallAfter != SIZE_MAX;
        if (bStall) m_bStalled = true;
        if (bStall) ulLimit = std::min(ulLimit, m_stFault.ulStallAfter);
        if (m_stFault.ulCloseAfter != SIZE_MAX) ulLimit = std::min(ulLimit, m_stFault.ulCloseAfter);
        if (ulFileRequest == 0 && m_stFault.ulCutFirstAfter != SIZE_MAX)
            ulLimit = std::min(ulLimit, m_stFault.ulCutFirstAfter);
        if (!SendAll(iFd, m_strBody.data() + ulFrom, ulLimit)) return;
        if (bStall) WaitForClose(iFd);
    }

    std::string m_strBody;
    SERVER_FAULT_S m_stFault;
    UniqueFd m_fdListen;
    unsigned short m_usPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_stLock;
    std::vector<REQUEST_S> m_vecRequests;
    std::function<void()> m_pfnOnStall;
    std::function<void()> m_pfnOnFile;
    bool m_bStalled = false;
    size_t m_ulFileRequests = 0;
    bool m_bLastChunkSkipped = false;
    std::thread m_thread;
};

std::string Body(size_t ulLen) {
    std::string strData(ulLen, '\0');
    uint32_t uiState = 12345;
    for (auto &c : strData) {
        uiState = uiState * 1103515245U + 12345U;
        c = static_cast<char>(uiState >> 24);
    }
    return strData;
}

class HttpTest : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        // A stall is seen after a second instead of 30.
        UPDATE_SetLowSpeedTimeForTest(1);
    }
    void TearDown() override {
        UPDATE_SetLowSpeedTimeForTest(0);
        UPDATE_SetTmpRoomForTest(-1);
        UPDATE_SetWaitLimitForTest(0);
        DeviceRootTest::TearDown();
    }
    int Download(const std::string &strUrl) {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CloudDownload(strUrl.c_str());
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }
    void Fresh() {
        RunShell("rm -rf " + Host("/tmp/*"));
        UPDATE_ResetProgressState();
        ClearPauses();
    }
    bool Said(const std::string &strText) const {
        return m_strOut.find(strText) != std::string::npos;
    }
    // After a result of 2 or 4: no package, no status file, failure published.
    void ExpectFailureFolded(unsigned uiStat) {
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_FALSE(Exists("/tmp/download_stat.log"));
        EXPECT_EQ(Read("/tmp/update_rate.log"), "101");
        EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
        const char *pszMeaning = uiStat == 2 ? "(the file is too small to be a package)"
                                             : "(the transfer failed or the status file is gone)";
        EXPECT_TRUE(
            Said("Download failed err is[" + std::to_string(uiStat) + "] " + pszMeaning + "\n"))
            << m_strOut;
    }
    std::string m_strOut;
};

TEST_F(HttpTest, DownloadsTheWholePackage) {
    const std::string strBody = Body(3 * 1024 * 1024 + 17);
    TestHttpServer stServer(strBody, {});
    ASSERT_EQ(Download(stServer.Url()), 0);
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
    // Every publication during the download is half the download rate.
    EXPECT_EQ(Read("/tmp/update_rate.log"), "50");
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, 0);
    EXPECT_EQ(stServer.Requests().size(), 1U);
    EXPECT_FALSE(Said("Http breakpoint"));
    EXPECT_STREQ(g_stDownloadInfo.szUrl, stServer.Url().c_str());
    EXPECT_STREQ(g_stDownloadInfo.szLocalFile, "/tmp/Program.bin");
    // A progress line at every tenth, each with the bytes, the total, a rate and the time left.
    for (unsigned uiTenth = 1; uiTenth <= 10; ++uiTenth) {
        long long llAt = static_cast<long long>(strBody.size()) * uiTenth / 10;
        std::string strLine = "Download " + std::to_string(uiTenth * 10) + "%: ";
        size_t ulPos = m_strOut.find(strLine);
        ASSERT_NE(ulPos, std::string::npos) << strLine << m_strOut;
        std::string strRest = m_strOut.substr(ulPos, m_strOut.find('\n', ulPos) - ulPos);
        long long llBytes = std::atoll(strRest.c_str() + strLine.size());
        EXPECT_GE(llBytes, llAt) << strRest;
        EXPECT_NE(strRest.find(" of " + std::to_string(strBody.size()) + " bytes, "),
                  std::string::npos)
            << strRest;
        EXPECT_NE(strRest.find("iB/s, "), std::string::npos) << strRest;
        EXPECT_NE(strRest.find(uiTenth == 10 ? "nothing left" : " s left"), std::string::npos)
            << strRest;
    }
    EXPECT_EQ(CountOf(m_strOut, "Download 100%: "), 1U);
}

// A stall within the last bytes of the package is resumed like any other, and the package is
// judged by what arrived over both attempts, not by the few bytes of the last one.
TEST_F(HttpTest, ResumesAfterAStallFromTheByteWhereItStopped) {
    for (size_t ulStallAt : {size_t{1000000}, size_t{1499999}}) {
        SCOPED_TRACE(ulStallAt);
        Fresh();
        const std::string strBody = Body(1500000);
        SERVER_FAULT_S stFault;
        stFault.ulStallAfter = ulStallAt;
        TestHttpServer stServer(strBody, stFault);
        std::string strStatAtStall, strRateAtStall;
        size_t ulOnDiskAtStall = 0;
        bool bPackageAtStall = true;
        stServer.OnStall([&] {
            strStatAtStall = Read("/tmp/download_stat.log");
            strRateAtStall = Read("/tmp/update_rate.log");
            ulOnDiskAtStall = Read("/tmp/Program.bin.part").size();
            bPackageAtStall = Exists("/tmp/Program.bin");
        });
        ASSERT_EQ(Download(stServer.Url()), 0) << m_strOut;
        EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
        auto vecReq = stServer.Requests();
        ASSERT_EQ(vecReq.size(), 2U);
        EXPECT_EQ(vecReq[0].strRange, "");
        EXPECT_EQ(vecReq[1].strRange, std::to_string(ulStallAt) + "-");
        // While the transfer stalled: all that was received is on disk, the status file holds
        // the rate of the attempt, and the published progress is half of it.
        unsigned uiRate = static_cast<unsigned>(ulStallAt * 100 / strBody.size());
        EXPECT_EQ(ulOnDiskAtStall, ulStallAt);
        // The part received stands under its temporary name only, and is gone at the end.
        EXPECT_FALSE(bPackageAtStall);
        EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
        // One pause before the resumed attempt, of whole seconds within the pause range.
        ASSERT_EQ(Pauses(1000000).size(), 1U);
        EXPECT_EQ(Pauses(1000000)[0] % 1000000ULL, 0U);
        EXPECT_GE(Pauses(1000000)[0], 1000000ULL * UPDATE_RESUME_PAUSE_MIN_S);
        EXPECT_LE(Pauses(1000000)[0], 1000000ULL * UPDATE_RESUME_PAUSE_MAX_S);
        const std::string strPause = std::to_string(Pauses(1000000)[0] / 1000000ULL);
        EXPECT_TRUE(Said("Attempt 2 in " + strPause + " s (" + strPause +
                         " of 1800 s of waiting for the server spent).\n"))
            << m_strOut;
        ClearPauses();
        EXPECT_EQ(strStatAtStall, "Stat:0,DownladRate:" + std::to_string(uiRate));
        EXPECT_EQ(strRateAtStall, std::to_string(uiRate / 2));
        EXPECT_TRUE(Said("Http breakpoint transmission fails. err is 28/200 (Timeout was reached"))
            << m_strOut;
        EXPECT_TRUE(
            Said("Http breakpoint transmission fails. err is 0/206 (206 Partial Content: "
                 "the rest of the package)\n"));
        EXPECT_TRUE(Said("Download stalled: resuming from byte " + std::to_string(ulStallAt) +
                         " of 1500000.\n"));
        EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
        EXPECT_FALSE(Said("File too small"));
        EXPECT_EQ(CountOf(m_strOut, "Download 100%: 1500000 of 1500000 bytes, "), 1U);
    }
}

// Connections cut while the body comes are resumed from the running total, with a random pause
// before each attempt; the published share of the package never falls at a resume. An attempt
// that brought bytes costs none of the time for waiting, and the next pause is drawn from the
// first window again: a package cut in every answer still arrives.
TEST_F(HttpTest, ResumesInterruptedConnectionsWithPauses) {
    const struct {
        const char *pszName;
        size_t ulCloseAfter;
        int iResult;
        size_t ulRequests;
    } astCases[] = {
        {"three cuts", 400000, 0, 4},
        {"a cut in every answer", 50000, 0, 30},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        const std::string strBody = Body(1500000);
        SERVER_FAULT_S stFault;
        stFault.ulCloseAfter = stCase.ulCloseAfter;
        stFault.strETag = "\"a1\"";
        TestHttpServer stServer(strBody, stFault);
        // The status file's share as each attempt begins.
        std::vector<unsigned> vecRates;
        stServer.OnFileRequest([&] {
            unsigned uiRate = 0, uiStat = 0;
            UPDATE_ReadDownloadStat(&uiRate, &uiStat);
            vecRates.push_back(uiRate);
        });
        ASSERT_EQ(Download(stServer.Url()), stCase.iResult) << m_strOut;
        auto vecReq = stServer.Requests();
        ASSERT_EQ(vecReq.size(), stCase.ulRequests);
        for (size_t i = 1; i < vecReq.size(); ++i) {
            EXPECT_EQ(vecReq[i].strRange, std::to_string(i * stCase.ulCloseAfter) + "-");
            EXPECT_EQ(vecReq[i].strIfRange, "\"a1\"");
            EXPECT_TRUE(Said("Download interrupted: resuming from byte " +
                             std::to_string(i * stCase.ulCloseAfter) + " of 1500000.\n"));
        }
        EXPECT_EQ(vecReq[0].strIfRange, "");
        ASSERT_EQ(Pauses(1000000).size(), stCase.ulRequests - 1);
        for (auto ullPause : Pauses(1000000)) {
            EXPECT_GE(ullPause, 1000000ULL * UPDATE_RESUME_PAUSE_MIN_S);
            EXPECT_LE(ullPause, 1000000ULL * UPDATE_RESUME_PAUSE_MAX_S);
        }
        for (size_t i = 1; i < vecRates.size(); ++i) {
            EXPECT_EQ(vecRates[i], i * stCase.ulCloseAfter * 100 / strBody.size()) << i;
        }
        EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
        if (stCase.iResult == 0) {
            EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
            EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
        }
    }
}

// A resumed attempt continues only the file the first answer carried. A package replaced on the
// server during a stall ends the download as a failure, whether the server sends the new file
// whole (it honours If-Range) or sends the new file's rest (it ignores If-Range); nothing of the
// two builds is left as the package.
TEST_F(HttpTest, NeverSplicesTwoBuilds) {
    const struct {
        const char *pszName;
        bool bReplace;
        bool bIgnoreIfRange;
        int iResult;
        const char *pszMessage;
    } astCases[] = {
        {"the same file", false, false, 0, nullptr},
        {"replaced, the whole new file sent", true, false, 4,
         "Download refused: the server sends the whole file instead of the rest from byte "
         "700000: the package on the server changed, or the server takes no ranges.\n"},
        {"replaced, If-Range ignored", true, true, 4,
         "Download refused: the package on the server changed during the download (ETag \"b2\", "
         "first \"a1\"): its rest cannot continue the bytes received.\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        const std::string strOld = Body(1500000);
        std::string strNew = strOld;
        for (size_t i = 0; i < strNew.size(); i += 4096) strNew[i] = static_cast<char>(~strNew[i]);
        SERVER_FAULT_S stFault;
        stFault.ulStallAfter = 700000;
        stFault.strETag = "\"a1\"";
        stFault.bIgnoreIfRange = stCase.bIgnoreIfRange;
        TestHttpServer stServer(strOld, stFault);
        if (stCase.bReplace) stServer.OnStall([&] { stServer.Replace(strNew, "\"b2\""); });
        ASSERT_EQ(Download(stServer.Url()), stCase.iResult) << m_strOut;
        auto vecReq = stServer.Requests();
        ASSERT_EQ(vecReq.size(), 2U);
        EXPECT_EQ(vecReq[1].strIfRange, "\"a1\"");
        EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
        if (stCase.iResult == 0) {
            EXPECT_EQ(Read("/tmp/Program.bin"), strOld);
        } else {
            EXPECT_TRUE(Said(stCase.pszMessage)) << m_strOut;
            ExpectFailureFolded(4);
        }
    }
}

// The progress callback runs many times a second: the status and rate files are replaced (a new
// file each time) only when the record they hold changes.
TEST_F(HttpTest, ProgressFilesAreRewrittenOnlyWhenTheyChange) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    FUNC_CopyText(g_stDownloadInfo.szUrl, "http://127.0.0.1/Program.bin");
    DOWNLOAD_TRANSFER_S stXfer;
    stXfer.stResp.lCode = 200;
    stXfer.stResp.bHeadersDone = true;
    stXfer.llWhole = 1000;
    auto Inode = [this](const char *pszPath) {
        struct stat stStat {};
        return ::stat(Host(pszPath).c_str(), &stStat) == 0 ? stStat.st_ino : ino_t{0};
    };
    const struct {
        long long llTotal;
        bool bChanges;
        const char *pszStat;
        const char *pszRate;
    } astSteps[] = {
        {10, true, "Stat:0,DownladRate:1", "0"},    {19, false, "Stat:0,DownladRate:1", "0"},
        {19, false, "Stat:0,DownladRate:1", "0"},   {20, true, "Stat:0,DownladRate:2", "1"},
        {500, true, "Stat:0,DownladRate:50", "25"}, {509, false, "Stat:0,DownladRate:50", "25"},
    };
    ino_t uiStatIno = 0, uiRateIno = 0;
    for (const auto &stStep : astSteps) {
        SCOPED_TRACE(stStep.llTotal);
        stXfer.llTotal = stStep.llTotal;
        EXPECT_EQ(UPDATE_DownloadProgressCb(&stXfer, 0, 0, 0, 0), 0);
        EXPECT_EQ(Read("/tmp/download_stat.log"), stStep.pszStat);
        EXPECT_EQ(Read("/tmp/update_rate.log"), stStep.pszRate);
        EXPECT_EQ(Inode("/tmp/download_stat.log") != uiStatIno, stStep.bChanges);
        EXPECT_EQ(Inode("/tmp/update_rate.log") != uiRateIno, stStep.bChanges);
        uiStatIno = Inode("/tmp/download_stat.log");
        uiRateIno = Inode("/tmp/update_rate.log");
    }
    // A progress file that was removed, or replaced by another process's record of the same
    // length, is written again, even with the same record.
    ::unlink(Host("/tmp/update_rate.log").c_str());
    UPDATE_SetUpdateRate(0);
    EXPECT_EQ(Read("/tmp/update_rate.log"), "25");
    Write("/tmp/other.new", "31");
    ASSERT_EQ(::rename(Host("/tmp/other.new").c_str(), Host("/tmp/update_rate.log").c_str()), 0);
    UPDATE_SetUpdateRate(0);
    EXPECT_EQ(Read("/tmp/update_rate.log"), "25");
}

struct FAIL_CASE_S {
    const char *pszName;
    SERVER_FAULT_S stFault;
    const char *pszPath;
    int iCurlCode;  // -1: any non-zero code
    size_t ulRequests;
};

SERVER_FAULT_S Fault(const std::function<void(SERVER_FAULT_S &)> &pfnSet) {
    SERVER_FAULT_S stFault;
    pfnSet(stFault);
    return stFault;
}

// The head is fetched by a range request; whatever else the server answers offers no head, and
// the caller downloads the whole package instead. Nothing is written to /tmp either way.
TEST_F(HttpTest, FetchesThePackageHeadByARange) {
    std::string strPkg = Body(300000);
    std::memcpy(strPkg.data(), "PUB:V3.2.1$x$V3.2.1$12\0", 23);
    const struct {
        const char *pszName;
        SERVER_FAULT_S stFault;
        size_t ulBody;
        const char *pszPath;
        int iResult;
        const char *pszSaid;
    } astCases[] = {
        {"a range answer",
         {},
         strPkg.size(),
         "/file",
         UPDATE_HEAD_FETCHED,
         "Package head fetched by a range request (2048 bytes)"},
        {"behind a redirect",
         {},
         strPkg.size(),
         "/r/1",
         UPDATE_HEAD_FETCHED,
         "Package head fetched by a range request (2048 bytes)"},
        {"a file too small to be a package",
         {},
         10239,
         "/file",
         UPDATE_HEAD_NOT_OFFERED,
         "No package head by a range request (the file has 10239 bytes, too few for a package): "
         "the whole package is downloaded.\n"},
        {"the smallest package",
         {},
         10240,
         "/file",
         UPDATE_HEAD_FETCHED,
         "Package head fetched by a range request (2048 bytes)"},
        {"ranges refused", Fault([](auto &f) { f.bRefuseRanges = true; }), strPkg.size(), "/file",
         UPDATE_HEAD_NOT_OFFERED,
         "No package head by a range request (200 OK): the whole package is downloaded.\n"},
        {"404", Fault([](auto &f) { f.bNotFound = true; }), strPkg.size(), "/file",
         UPDATE_HEAD_NOT_OFFERED,
         "No package head by a range request (404 Not Found: no such file on the server): the "
         "whole package is downloaded.\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        const std::string strBody = strPkg.substr(0, stCase.ulBody);
        TestHttpServer stServer(strBody, stCase.stFault);
        char szVersion[UPDATE_HEAD_VERSION_LEN];
        char szCompat[UPDATE_HEAD_COMPAT_LEN];
        std::memset(szVersion, 'v', sizeof(szVersion));
        std::memset(szCompat, 'c', sizeof(szCompat));
        testing::internal::CaptureStdout();
        int iRet = UPDATE_HttpFetchHead(stServer.Url(stCase.pszPath).c_str(), szVersion, szCompat);
        m_strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, stCase.iResult);
        EXPECT_TRUE(Said(stCase.pszSaid)) << m_strOut;
        auto vecReq = stServer.Requests();
        ASSERT_FALSE(vecReq.empty());
        EXPECT_EQ(vecReq.back().strRange, "0-2047");
        if (iRet == UPDATE_HEAD_FETCHED) {
            // The head as the package holds it, zeros past a short package's end.
            std::string strHead = strBody.substr(0, 2048);
            strHead.resize(2048, '\0');
            EXPECT_EQ(std::string(szVersion, sizeof(szVersion)), strHead.substr(0, 256));
            EXPECT_EQ(std::string(szCompat, sizeof(szCompat)), strHead.substr(256));
        }
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
    }
}

TEST_F(HttpTest, EndsWithFourWhenTheTransferFails) {
    const FAIL_CASE_S astCases[] = {
        {"ranges refused after a stall", Fault([](auto &f) {
             f.ulStallAfter = 1000000;
             f.bRefuseRanges = true;
         }),
         "/file", CURLE_RANGE_ERROR, 2},
        {"four redirects", {}, "/r/4", CURLE_TOO_MANY_REDIRECTS, 4},
        {"garbage", Fault([](auto &f) { f.bGarbage = true; }), "/file", -1, 1},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        TestHttpServer stServer(Body(1500000), stCase.stFault);
        ASSERT_EQ(Download(stServer.Url(stCase.pszPath)), 4);
        EXPECT_EQ(stServer.Requests().size(), stCase.ulRequests);
        ExpectFailureFolded(4);
        if (stCase.iCurlCode >= 0) {
            // The code and, beside it, what it means.
            EXPECT_TRUE(
                Said("Fail to call curl_easy_perform, err:" + std::to_string(stCase.iCurlCode) +
                     " (" + curl_easy_strerror(static_cast<CURLcode>(stCase.iCurlCode))))
                << m_strOut;
        } else {
            EXPECT_TRUE(Said("Fail to call curl_easy_perform, err:"));
        }
    }
}

TEST_F(HttpTest, FollowsThreeRedirects) {
    const std::string strBody = Body(200000);
    TestHttpServer stServer(strBody, {});
    ASSERT_EQ(Download(stServer.Url("/r/3")), 0);
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    auto vecReq = stServer.Requests();
    ASSERT_EQ(vecReq.size(), 4U);
    EXPECT_EQ(vecReq[3].strTarget, "/file");
}

// The small body of each redirect is no part of the package: nothing is reported for it, so no
// progress shows before the package's first byte.
TEST_F(HttpTest, RedirectsReportNoProgress) {
    const std::string strBody = Body(300000);
    SERVER_FAULT_S stFault;
    stFault.ulRedirectBody = 145;
    TestHttpServer stServer(strBody, stFault);
    std::string strStatAtFile = "unset";
    bool bRateFileAtFile = true;
    stServer.OnFileRequest([&] {
        strStatAtFile = Read("/tmp/download_stat.log");
        bRateFileAtFile = Exists("/tmp/update_rate.log");
    });
    ASSERT_EQ(Download(stServer.Url("/r/3")), 0);
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    EXPECT_EQ(strStatAtFile, "Stat:1,DownladRate:0");
    EXPECT_FALSE(bRateFileAtFile);
    EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
}

// Redirects leave HTTP(S) never, and HTTPS never for plain HTTP; the address asked for must be
// HTTP(S) too. A refused redirect names its target, with any login and query masked.
TEST_F(HttpTest, RefusesRedirectsToOtherSchemes) {
    const struct {
        const char *pszTo;
        const char *pszShown;
    } astCases[] = {
        {"ftp://127.0.0.1/Program.bin", "ftp://127.0.0.1/Program.bin"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"FTP://op:s3cret@127.0.0.1/p?token=t0k3n", "FTP://******@127.0.0.1/p?******"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszTo);
        Fresh();
        SERVER_FAULT_S stFault;
        stFault.strAwayTo = stCase.pszTo;
        TestHttpServer stServer(Body(300000), stFault);
        ASSERT_EQ(Download(stServer.Url("/away")), 4);
        EXPECT_EQ(stServer.Requests().size(), 1U);
        EXPECT_TRUE(Said(std::string("Redirect to ") + stCase.pszShown +
                         " refused: a download follows only HTTP and HTTPS addresses.\n"))
            << m_strOut;
        EXPECT_FALSE(Said("s3cret"));
        EXPECT_FALSE(Said("t0k3n"));
        ExpectFailureFolded(4);
    }
    // An HTTP address may lead to HTTPS (refused here by the server's lack of TLS, not by the
    // redirect rule).
    Fresh();
    SERVER_FAULT_S stFault;
    stFault.strAwayTo = "https://127.0.0.1:1/Program.bin";
    TestHttpServer stServer(Body(300000), stFault);
    UPDATE_SetWaitLimitForTest(60);
    EXPECT_EQ(Download(stServer.Url("/away")), 4);
    UPDATE_SetWaitLimitForTest(0);
    EXPECT_FALSE(Said("refused: "));
    const size_t ulAsked = stServer.Requests().size();
    // An address without a scheme is HTTP, and may lead to HTTP.
    Fresh();
    const std::string strBody = Body(300000);
    TestHttpServer stPlain(strBody, {});
    stPlain.SetAwayTo(stPlain.Url("/file"));
    EXPECT_EQ(Download(stPlain.Url("/away").substr(7)), 0) << m_strOut;
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    // An address that is not HTTP(S) is not fetched at all.
    Fresh();
    EXPECT_EQ(Download("ftp://127.0.0.1:" + stServer.Url("").substr(17) + "/file"), 4);
    EXPECT_TRUE(Said("Fail to call curl_easy_perform, err:1 (Unsupported protocol"));
    EXPECT_EQ(stServer.Requests().size(), ulAsked);
}

// Bodies that cannot be a package end the download at once, before /tmp fills up.
TEST_F(HttpTest, RefusesBodiesPastWhatWasAnnouncedOrWhatFits) {
    const long long llRoom = 3 * 1024 * 1024;
    const struct {
        const char *pszName;
        SERVER_FAULT_S stFault;
        size_t ulBody;
        std::string strMessage;
        size_t ulRequests;
    } astCases[] = {
        {"endless", Fault([](auto &f) { f.bEndless = true; }), 100000,
         "Download refused: the package does not fit in /tmp (more than ", 1},
        {"announced larger than the room",
         {},
         5000000,
         "Download refused: the package does not fit in /tmp (5000000 bytes announced, room for " +
             std::to_string(llRoom) + " bytes).\n",
         1},
        {"more than the length it announced", Fault([](auto &f) {
             f.bEndless = true;
             f.llAnnounce = 20000;
         }),
         100000, "Download refused: the server sends more than the 20000 bytes it announced.\n", 1},
        {"resumed answer for a larger file", Fault([](auto &f) {
             f.ulStallAfter = 1000000;
             f.llRangeTotal = 2500000;
         }),
         1500000,
         "Download refused: the server now announces 2500000 bytes for the package it announced "
         "as 1500000 bytes: another file, not the rest of this one.\n",
         2},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        UPDATE_SetTmpRoomForTest(llRoom);
        TestHttpServer stServer(Body(stCase.ulBody), stCase.stFault);
        ASSERT_EQ(Download(stServer.Url()), 4) << m_strOut;
        EXPECT_TRUE(Said(stCase.strMessage)) << m_strOut;
        EXPECT_EQ(stServer.Requests().size(), stCase.ulRequests);
        ExpectFailureFolded(4);
        size_t ulPos = m_strOut.find("(more than ");
        if (std::string(stCase.pszName) == "endless") {
            // It stopped within the room: what it had received and the next chunk did not fit.
            ASSERT_NE(ulPos, std::string::npos);
            long long llHad = std::atoll(m_strOut.c_str() + ulPos + 11);
            EXPECT_LE(llHad, llRoom);
            EXPECT_GT(llHad, llRoom - 64 * 1024);
            EXPECT_TRUE(Said(" bytes received, room for " + std::to_string(llRoom) + " bytes).\n"));
        }
    }
}

// A resumed answer that ends before the size announced for the package leaves no package.
TEST_F(HttpTest, ResumedAnswerCutShortIsAFailure) {
    SERVER_FAULT_S stFault;
    stFault.ulStallAfter = 1000000;
    stFault.ulRangeBytes = 100000;
    TestHttpServer stServer(Body(1500000), stFault);
    ASSERT_EQ(Download(stServer.Url()), 4);
    EXPECT_TRUE(Said("The download ended after 1100000 of the 1500000 bytes announced.\n"))
        << m_strOut;
    ExpectFailureFolded(4);
}

// The size is judged by what arrived: a whole package sent without a length is taken, and so is
// one of exactly 10,240 bytes; an error page or a smaller file is "too small".
TEST_F(HttpTest, JudgesTheSizeByWhatArrived) {
    const struct {
        const char *pszName;
        SERVER_FAULT_S stFault;
        size_t ulBody;
        int iResult;
        const char *pszAttempt;
    } astCases[] = {
        {"a length under 10240", {}, 10239, 2, nullptr},
        {"9000 bytes without a length", Fault([](auto &f) { f.bChunked = true; }), 9000, 2,
         nullptr},
        {"10240 bytes", {}, 10240, 0, nullptr},
        {"no length, the end is the close", Fault([](auto &f) { f.bNoLength = true; }), 300000, 0,
         nullptr},
        {"chunked", Fault([](auto &f) { f.bChunked = true; }), 300000, 0, nullptr},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        const std::string strBody = Body(stCase.ulBody);
        TestHttpServer stServer(strBody, stCase.stFault);
        ASSERT_EQ(Download(stServer.Url()), stCase.iResult) << m_strOut;
        if (stCase.iResult == 2) {
            ExpectFailureFolded(2);
            EXPECT_TRUE(Said("File too small, maybe no file on website.\n"));
        } else {
            EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
            // The end is recorded as 100 even when no size was announced, so the progress
            // published after the download can still reach 100.
            EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
            UPDATE_SetUpdateRate(100);
            EXPECT_EQ(Read("/tmp/update_rate.log"), "100");
        }
        if (stCase.pszAttempt) {
            EXPECT_TRUE(Said(stCase.pszAttempt)) << m_strOut;
        }
    }
}

TEST_F(HttpTest, LogsTheProgressOfAPackageOfUnknownSize) {
    const std::string strBody = Body(5 * 1024 * 1024);
    TestHttpServer stServer(strBody, Fault([](auto &f) { f.bChunked = true; }));
    ASSERT_EQ(Download(stServer.Url()), 0);
    // At 1 MiB and at every doubling.
    for (const char *pszAt : {"Download: 10", "Download: 20", "Download: 41"}) {
        EXPECT_TRUE(Said(pszAt)) << pszAt << m_strOut;
    }
    EXPECT_EQ(CountOf(m_strOut, " bytes of a size not announced, "), 3U);
}

// The short cut says what it reuses, and never shows a login or a query of the address.
TEST_F(HttpTest, TakesAnExistingPackageWithoutAnyRequest) {
    Write("/tmp/Program.bin", std::string("PUB:V3.2.1$x$V3.2.1$12\0junk", 27));
    TestHttpServer stServer(Body(20000), {});
    std::string strUrl =
        "http://op:s3cret@127.0.0.1:" + stServer.Url("").substr(17) + "/file?token=t0k3n";
    ASSERT_EQ(Download(strUrl), 0);
    EXPECT_TRUE(stServer.Requests().empty());
    EXPECT_EQ(Read("/tmp/Program.bin").size(), 27U);
    EXPECT_FALSE(Exists("/tmp/download_stat.log"));
    EXPECT_EQ(g_stDownloadInfo.szUrl[0], '\0');
    EXPECT_TRUE(
        Said("Reusing the package already in /tmp/Program.bin (27 bytes, version "
             "\"PUB:V3.2.1$x$V3.2.1$12\"): nothing is downloaded from "
             "http://******@127.0.0.1:" +
             stServer.Url("").substr(17) + "/file?******\n"))
        << m_strOut;
    EXPECT_FALSE(Said("s3cret"));
    EXPECT_FALSE(Said("t0k3n"));
}

TEST_F(HttpTest, ReportsFilesThatCannotBeOpenedOrWritten) {
    TestHttpServer stServer(Body(200000), {});
    // The package file cannot be created: the status file keeps its set-up record.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 2, EACCES);
    ASSERT_EQ(Download(stServer.Url()), -1);
    EXPECT_TRUE(Said("Fail to open file\n"));
    EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:1,DownladRate:0");
    EXPECT_TRUE(stServer.Requests().empty());
    PLATFORM_ClearFaults();

    // The status file cannot be set up.
    RunShell("rm -rf " + Host("/tmp/*"));
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 1, EACCES);
    EXPECT_EQ(Download(stServer.Url()), -1);
    EXPECT_TRUE(Said("failed to init download stat\n"));
    PLATFORM_ClearFaults();

    // Writes that fail end the attempt with a write error, which is not resumed; a full device
    // says so.
    RunShell("rm -rf " + Host("/tmp/*"));
    ASSERT_EQ(symlink("/dev/full", Host("/tmp/full.part").c_str()), 0);
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    FUNC_CopyText(g_stDownloadInfo.szUrl, stServer.Url().c_str());
    FUNC_CopyText(g_stDownloadInfo.szLocalFile, "/tmp/full");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpDownload(&g_stDownloadInfo), 4);
    m_strOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Said("Writing /tmp/Program.bin failed: No space left on device (/tmp is full).\n"))
        << m_strOut;
    EXPECT_TRUE(
        Said("Fail to call curl_easy_perform, err:23 (Failed writing received data to "
             "disk/application; Writing /tmp/Program.bin failed: No space left on "
             "device (/tmp is full).)\n"))
        << m_strOut;
    EXPECT_EQ(stServer.Requests().size(), 1U);
}

TEST_F(HttpTest, CutsAnOverlongUrlTo255Characters) {
    TestHttpServer stServer(Body(20000), {});
    std::string strUrl = stServer.Url("/file?") + std::string(400, 'q');
    Download(strUrl);
    auto vecReq = stServer.Requests();
    ASSERT_EQ(vecReq.size(), 1U);
    EXPECT_EQ(stServer.Url("").size() + vecReq[0].strTarget.size(), 255U);
    EXPECT_EQ(std::strlen(g_stDownloadInfo.szUrl), 255U);
}

TEST(HttpCodes, MeaningsBesideTheCodes) {
    EXPECT_EQ(UPDATE_DescribeHttpCode(404), "404 Not Found: no such file on the server");
    EXPECT_EQ(UPDATE_DescribeHttpCode(0), "no HTTP answer");
    EXPECT_EQ(UPDATE_DescribeHttpCode(418), "418 refused by the server");
    EXPECT_EQ(UPDATE_DescribeHttpCode(599), "599 server error");
    EXPECT_EQ(UPDATE_DescribeCurlCode(CURLE_PEER_FAILED_VERIFICATION,
                                      "SSL certificate problem: unable to get local issuer "
                                      "certificate\n"),
              std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) +
                  ": SSL certificate problem: unable to get local issuer certificate");
    // A detail that names an address shows it masked.
    EXPECT_EQ(UPDATE_DescribeCurlCode(CURLE_COULDNT_CONNECT, "to http://u:p@h/x?k=v"),
              std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) +
                  ": to http://******@h/x?******");
}

// The library the updater is linked with. Its default trust store, which every HTTPS download
// uses, is the build's CA bundle. The self-contained build's libcurl speaks HTTP and HTTPS only,
// through mbedTLS, and resolves names with c-ares, which needs no NSS module at run time.
TEST(HttpLibrary, TrustsTheBuildsCaBundleAndSpeaksWhatTheBuildAllows) {
    const curl_version_info_data *pstInfo = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(pstInfo->cainfo, nullptr);
    EXPECT_STREQ(pstInfo->cainfo, UPDATE_CA_BUNDLE);
    EXPECT_NE(pstInfo->features & CURL_VERSION_SSL, 0);
    std::set<std::string> setProtocols;
    for (const char *const *ppszName = pstInfo->protocols; *ppszName; ++ppszName)
        setProtocols.insert(*ppszName);
    EXPECT_TRUE(setProtocols.count("http") && setProtocols.count("https"));
#if UPDATE_STATIC
    EXPECT_EQ(setProtocols, (std::set<std::string>{"http", "https"}));
    ASSERT_NE(pstInfo->ssl_version, nullptr);
    EXPECT_EQ(std::string(pstInfo->ssl_version).rfind("mbedTLS/2.28.", 0), 0U)
        << pstInfo->ssl_version;
    EXPECT_NE(pstInfo->features & CURL_VERSION_ASYNCHDNS, 0);
    EXPECT_NE(pstInfo->ares, nullptr);
    EXPECT_EQ(pstInfo->features & (CURL_VERSION_HTTP2 | CURL_VERSION_LIBZ | CURL_VERSION_IDN), 0);
#endif
}

// ---- a busy server, a refused first connection, answers that are no package

// A whole answer of the test server: status, extra header lines, and an HTML body of that size.
std::string Answer(const std::string &strStatus, const std::string &strHeaders, size_t ulBody) {
    return "HTTP/1.1 " + strStatus + "\r\n" + strHeaders +
           "Content-Type: text/html\r\nContent-Length: " + std::to_string(ulBody) +
           "\r\nConnection: close\r\n\r\n" + std::string(ulBody, 'e');
}

TEST(HttpAnswers, ClassifiedByWhatTheyMeanForTheDownload) {
    const struct {
        long lCode;
        bool bLocation;
        HTTP_ANSWER_E enAnswer;
    } astCases[] = {
        {100, false, HTTP_ANSWER_E::INTERIM},   {200, false, HTTP_ANSWER_E::PACKAGE},
        {206, false, HTTP_ANSWER_E::PACKAGE},   {302, true, HTTP_ANSWER_E::REDIRECT},
        {302, false, HTTP_ANSWER_E::FINAL},     {304, false, HTTP_ANSWER_E::FINAL},
        {408, false, HTTP_ANSWER_E::TRANSIENT}, {429, false, HTTP_ANSWER_E::TRANSIENT},
        {500, false, HTTP_ANSWER_E::TRANSIENT}, {502, false, HTTP_ANSWER_E::TRANSIENT},
        {503, true, HTTP_ANSWER_E::TRANSIENT},  {504, false, HTTP_ANSWER_E::TRANSIENT},
        {400, false, HTTP_ANSWER_E::FINAL},     {401, false, HTTP_ANSWER_E::FINAL},
        {403, false, HTTP_ANSWER_E::FINAL},     {404, false, HTTP_ANSWER_E::FINAL},
        {410, false, HTTP_ANSWER_E::FINAL},     {416, false, HTTP_ANSWER_E::FINAL},
        {501, false, HTTP_ANSWER_E::FINAL},     {505, false, HTTP_ANSWER_E::FINAL},
        {0, false, HTTP_ANSWER_E::FINAL},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_ClassifyHttpAnswer(stCase.lCode, stCase.bLocation), stCase.enAnswer)
            << stCase.lCode;
    }
}

TEST(HttpAnswers, RetryAfterInSecondsOrAsADate) {
    // 2015-10-21 07:28:00 UTC
    const time_t tNow = 1445412480;
    const struct {
        const char *pszValue;
        const char *pszDate;
        long long llSeconds;
    } astCases[] = {
        {"10", "", 10},
        {"0", "", 0},
        {"", "", -1},
        {"10s", "", -1},
        {"soon", "", -1},
        // Against the recorder's clock when the answer has no Date.
        {"Wed, 21 Oct 2015 07:28:25 GMT", "", 25},
        // Against the server's own clock when it sent one (the recorder's may be years off).
        {"Wed, 21 Oct 2015 08:00:10 GMT", "Wed, 21 Oct 2015 08:00:00 GMT", 10},
        {"Wednesday, 21-Oct-15 07:28:40 GMT", "", 40},
        {"Wed Oct 21 07:29:00 2015", "", 60},
        // A date already past asks for no wait at all.
        {"Wed, 21 Oct 2015 07:00:00 GMT", "", 0},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_RetryAfterSeconds(stCase.pszValue, stCase.pszDate, tNow), stCase.llSeconds)
            << stCase.pszValue;
    }
}

// The window of the pause doubles at every attempt in a row that brought nothing, up to the cap
// (its lower end up to half the cap); an attempt that brought bytes starts it again; the server's
// wait is taken up to the cap; the waiting ends when its time is spent.
TEST(HttpRetry, PausesGrowWithinTheirWindowsAndEndWhenTheTimeIsSpent) {
    UPDATE_SetWaitLimitForTest(100000);
    DOWNLOAD_RETRY_S stRetry;
    long long llSum = 0;
    for (unsigned k = 0; k < 12; ++k) {
        long long llPause = UPDATE_RetryPause(&stRetry, 0, false, -1);
        const long long llLow = std::min<long long>(1LL << k, UPDATE_RETRY_PAUSE_CAP / 2);
        const long long llHigh = std::min<long long>(30LL << k, UPDATE_RETRY_PAUSE_CAP);
        EXPECT_GE(llPause, llLow) << k;
        EXPECT_LE(llPause, llHigh) << k;
        llSum += llPause;
    }
    EXPECT_EQ(stRetry.llWaited, llSum);
    // Bytes arrived: the first window again, and the attempt's own time is not counted.
    long long llPause = UPDATE_RetryPause(&stRetry, 500, true, -1);
    EXPECT_GE(llPause, 1);
    EXPECT_LE(llPause, 30);
    EXPECT_EQ(stRetry.llWaited, llSum + llPause);
    // An attempt that brought nothing counts with its own time.
    const long long llBefore = stRetry.llWaited;
    llPause = UPDATE_RetryPause(&stRetry, 40, false, 7);
    EXPECT_EQ(llPause, 7);
    EXPECT_EQ(stRetry.llWaited, llBefore + 40 + 7);
    EXPECT_EQ(UPDATE_RetryPause(&stRetry, 0, false, 100000), UPDATE_RETRY_PAUSE_CAP);
    EXPECT_EQ(UPDATE_RetryPause(&stRetry, 0, false, 0), 1);
    // The last pause is cut to what is left; then the time is spent.
    UPDATE_SetWaitLimitForTest(50);
    DOWNLOAD_RETRY_S stShort;
    EXPECT_EQ(UPDATE_RetryPause(&stShort, 0, false, 45), 45);
    EXPECT_EQ(UPDATE_RetryPause(&stShort, 0, false, 45), 5);
    EXPECT_EQ(UPDATE_RetryPause(&stShort, 0, false, 45), -1);
    UPDATE_SetWaitLimitForTest(0);
}

// 408, 429, 500, 502, 503 and 504, on the first attempt and on a resumed one: nothing of the
// answer reaches the file, the status and the wait are logged, the server's Retry-After is
// waited (as seconds or as a date), and the next attempt asks for the same file where it stopped.
TEST_F(HttpTest, AnswersOfABusyServerAreWaitedOutAndTheDownloadGoesOn) {
    const std::string strDate = "Date: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
    const struct {
        const char *pszStatus;
        std::string strHeaders;
        size_t ulPage;
        long long llWait;  // -1: no Retry-After, a pause of the window
        const char *pszWhy;
    } astCases[] = {
        {"408 Request Timeout", "", 120, -1, "408 Request Timeout: the server cannot answer now."},
        {"429 Too Many Requests", "Retry-After: 7\r\n", 200, 7,
         "429 Too Many Requests: the server asks to wait 7 s."},
        {"500 Internal Server Error", "", 36 * 1024, -1,
         "500 Internal Server Error: the server cannot answer now."},
        {"502 Bad Gateway", "", 300, -1, "502 Bad Gateway: the server cannot answer now."},
        {"503 Service Unavailable", "Retry-After: 10\r\n", 400, 10,
         "503 Service Unavailable: the server asks to wait 10 s."},
        {"504 Gateway Timeout", strDate + "Retry-After: Wed, 21 Oct 2015 07:28:12 GMT\r\n", 100, 12,
         "504 Gateway Timeout: the server asks to wait 12 s."},
    };
    const std::string strBody = Body(1500000);
    for (const auto &stCase : astCases) {
        for (bool bResumed : {false, true}) {
            SCOPED_TRACE(std::string(stCase.pszStatus) + (bResumed ? ", resumed" : ", first"));
            Fresh();
            SERVER_FAULT_S stFault;
            stFault.strETag = "\"a1\"";
            if (bResumed) stFault.ulCutFirstAfter = 400000;
            stFault.mapAnswers[bResumed ? 1 : 0] =
                Answer(stCase.pszStatus, stCase.strHeaders, stCase.ulPage);
            TestHttpServer stServer(strBody, stFault);
            std::string strPartAtAnswer = "unset";
            stServer.OnFileRequest([&] {
                if (stServer.Requests().size() == (bResumed ? 3U : 2U))
                    strPartAtAnswer = Read("/tmp/Program.bin.part");
            });
            ASSERT_EQ(Download(stServer.Url()), 0) << m_strOut;
            EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
            EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
            // The next attempt found on disk only what the package's own bytes were.
            EXPECT_EQ(strPartAtAnswer, strBody.substr(0, bResumed ? 400000 : 0));
            auto vecReq = stServer.Requests();
            ASSERT_EQ(vecReq.size(), bResumed ? 3U : 2U);
            const std::string strFrom = bResumed ? "400000-" : "";
            for (size_t i = bResumed ? 1 : 0; i < vecReq.size(); ++i) {
                EXPECT_EQ(vecReq[i].strRange, strFrom) << i;
                EXPECT_EQ(vecReq[i].strIfRange, bResumed ? "\"a1\"" : "") << i;
            }
            EXPECT_TRUE(Said(std::string(stCase.pszWhy) + "\n")) << m_strOut;
            EXPECT_FALSE(Said("the whole file instead of the rest"));
            EXPECT_TRUE(Said(bResumed ? "Download put off: resuming from byte 400000 of 1500000.\n"
                                      : "Download put off: nothing received yet, the download "
                                        "starts again.\n"))
                << m_strOut;
            const auto vecPauses = Pauses(1000000);
            ASSERT_EQ(vecPauses.size(), bResumed ? 2U : 1U);
            const unsigned long long ullWait = vecPauses.back() / 1000000ULL;
            if (stCase.llWait >= 0)
                EXPECT_EQ(ullWait, static_cast<unsigned long long>(stCase.llWait));
            else EXPECT_TRUE(ullWait >= 1 && ullWait <= 30) << ullWait;
        }
    }
}

// 403, 404 (with a short page and with a 36 KB one), 410: nothing of the answer is written,
// nothing is asked again, nothing is left in /tmp, and the run names the status.
TEST_F(HttpTest, AnswersThatAreNoPackageWriteNothingAndNameTheStatus) {
    const struct {
        const char *pszStatus;
        size_t ulPage;
        const char *pszSaid;
    } astCases[] = {
        {"403 Forbidden", 150, "403 Forbidden: the server refuses the file"},
        {"404 Not Found", 40, "404 Not Found: no such file on the server"},
        {"404 Not Found", 36 * 1024, "404 Not Found: no such file on the server"},
        {"410 Gone", 60, "410 Gone: the file was removed from the server"},
    };
    for (const auto &stCase : astCases) {
        for (bool bResumed : {false, true}) {
            SCOPED_TRACE(std::string(stCase.pszStatus) + " " + std::to_string(stCase.ulPage) +
                         (bResumed ? ", resumed" : ", first"));
            Fresh();
            SERVER_FAULT_S stFault;
            if (bResumed) stFault.ulCutFirstAfter = 400000;
            stFault.mapAnswers[bResumed ? 1 : 0] = Answer(stCase.pszStatus, "", stCase.ulPage);
            TestHttpServer stServer(Body(1500000), stFault);
            ASSERT_EQ(Download(stServer.Url()), 4) << m_strOut;
            EXPECT_EQ(stServer.Requests().size(), bResumed ? 2U : 1U);
            EXPECT_TRUE(
                Said(std::string("Download failed: the server answers ") + stCase.pszSaid + ".\n"))
                << m_strOut;
            EXPECT_FALSE(Said("File too small"));
            EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
            ExpectFailureFolded(4);
            EXPECT_TRUE(Pauses(1000000).size() == (bResumed ? 1U : 0U));
        }
    }
}

// A server that is busy for good: the attempts end when the time for waiting is spent; the
// pauses grow; nothing is left.
TEST_F(HttpTest, GivesUpWhenTheTimeForWaitingIsSpent) {
    UPDATE_SetWaitLimitForTest(900);
    SERVER_FAULT_S stFault;
    for (size_t i = 0; i < 200; ++i)
        stFault.mapAnswers[i] = Answer("503 Service Unavailable", "", 100);
    TestHttpServer stServer(Body(300000), stFault);
    ASSERT_EQ(Download(stServer.Url()), 4) << m_strOut;
    const auto vecPauses = Pauses(1000000);
    unsigned long long ullSum = 0;
    for (auto ull : vecPauses) ullSum += ull / 1000000ULL;
    // Every pause and the attempts themselves (all but instant here) make up the time.
    EXPECT_GE(ullSum, 890U);
    EXPECT_LE(ullSum, 900U);
    ASSERT_GE(vecPauses.size(), 4U);
    EXPECT_EQ(stServer.Requests().size(), vecPauses.size() + 1);
    EXPECT_TRUE(Said("Download given up after " + std::to_string(vecPauses.size() + 1) +
                     " attempts and 900 s of waiting for the server, 0 bytes received.\n"))
        << m_strOut;
    EXPECT_TRUE(Said("Download failed: the server answers 503 Service Unavailable.\n"));
    EXPECT_FALSE(Exists("/tmp/Program.bin.part"));
    ExpectFailureFolded(4);
}

// A refused first connection (a server that is not up yet) is tried again like a resumed
// attempt's; the download starts once the server is there.
TEST_F(HttpTest, RetriesAFirstConnectionThatIsRefused) {
    unsigned short usPort = 0;
    {
        TestHttpServer stProbe(Body(10), {});
        usPort = static_cast<unsigned short>(std::atoi(stProbe.Url("").substr(17).c_str()));
    }
    const std::string strBody = Body(300000);
    std::unique_ptr<TestHttpServer> pServer;
    std::vector<unsigned long long> vecPauses;
    PLATFORM_SetSleepHook([&](unsigned long long ullMicro) {
        if (ullMicro < 1000000) return;
        vecPauses.push_back(ullMicro);
        if (vecPauses.size() == 3)
            pServer = std::make_unique<TestHttpServer>(strBody, SERVER_FAULT_S{}, usPort);
    });
    const int iRet = Download("http://127.0.0.1:" + std::to_string(usPort) + "/file");
    PLATFORM_SetSleepHook(nullptr);
    ASSERT_EQ(iRet, 0) << m_strOut;
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    EXPECT_EQ(vecPauses.size(), 3U);
    EXPECT_EQ(CountOf(m_strOut,
                      "Download interrupted: nothing received yet, the download starts "
                      "again.\n"),
              3U);
    EXPECT_TRUE(Said("err is 7/0 (Couldn't connect to server")) << m_strOut;
    // The windows of three attempts in a row that brought nothing.
    for (size_t i = 0; i < vecPauses.size(); ++i) {
        EXPECT_GE(vecPauses[i], 1000000ULL << i);
        EXPECT_LE(vecPauses[i], 30000000ULL << i);
    }
    ASSERT_TRUE(pServer);
    EXPECT_EQ(pServer->Requests().size(), 1U);
}

// A first attempt whose connection is reset, or closed without an answer, is tried again; a
// package of unannounced size cut before its last chunk, with all its bytes here, ends with the
// server's 416 for the rest that is nothing.
TEST_F(HttpTest, FirstAttemptsCutOrResetAreTriedAgain) {
    const std::string strBody = Body(300000);
    const struct {
        const char *pszName;
        SERVER_FAULT_S stFault;
        const char *pszSaid;
        size_t ulRequests;
    } astCases[] = {
        {"reset", Fault([](auto &f) { f.bReset = true; }), "err is 56/0 (Failure when receiving",
         2},
        {"closed without an answer", Fault([](auto &f) { f.mapAnswers[0] = ""; }),
         "err is 52/0 (Server returned nothing", 2},
        {"chunked, cut before the last chunk", Fault([](auto &f) {
             f.bChunked = true;
             f.bNoLastChunk = true;
         }),
         "err is 0/416 (416 Range Not Satisfiable", 2},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        TestHttpServer stServer(strBody, stCase.stFault);
        ASSERT_EQ(Download(stServer.Url()), 0) << m_strOut;
        EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
        EXPECT_EQ(stServer.Requests().size(), stCase.ulRequests);
        EXPECT_TRUE(Said(stCase.pszSaid)) << m_strOut;
    }
}

// The head request waits out a busy server as the download does; what it waited counts for the
// download that follows.
TEST_F(HttpTest, HeadRequestWaitsOutABusyServer) {
    std::string strPkg = Body(300000);
    SERVER_FAULT_S stFault;
    stFault.mapAnswers[0] = Answer("503 Service Unavailable", "Retry-After: 20\r\n", 50);
    stFault.mapAnswers[2] = Answer("429 Too Many Requests", "Retry-After: 5\r\n", 50);
    TestHttpServer stServer(strPkg, stFault);
    char szVersion[UPDATE_HEAD_VERSION_LEN] = {0};
    char szCompat[UPDATE_HEAD_COMPAT_LEN] = {0};
    testing::internal::CaptureStdout();
    int iRet = UPDATE_HttpFetchHead(stServer.Url().c_str(), szVersion, szCompat);
    m_strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, UPDATE_HEAD_FETCHED) << m_strOut;
    EXPECT_EQ(std::string(szVersion, sizeof(szVersion)), strPkg.substr(0, 256));
    EXPECT_TRUE(Said("503 Service Unavailable: the server asks to wait 20 s.\n")) << m_strOut;
    EXPECT_TRUE(Said("Head request 2 in 20 s (20 of 1800 s of waiting for the server spent).\n"));
    ASSERT_EQ(Pauses(1000000).size(), 1U);
    EXPECT_EQ(Pauses(1000000)[0], 20000000ULL);
    ASSERT_EQ(Download(stServer.Url()), 0) << m_strOut;
    EXPECT_EQ(Read("/tmp/Program.bin"), strPkg);
    EXPECT_TRUE(Said("Attempt 2 in 5 s (25 of 1800 s of waiting for the server spent).\n"))
        << m_strOut;
}

// The proxy the environment names is the library's: lower-case http_proxy only for HTTP, either
// case for HTTPS, all_proxy after them, none for a host no_proxy lists; a failed connection
// through it names it (its login masked).
TEST_F(HttpTest, NamesTheProxyAFailedConnectionWentThrough) {
    const char *apszVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                              "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::string> mapSaved;
    for (const char *pszVar : apszVars) {
        if (const char *pszValue = std::getenv(pszVar)) mapSaved[pszVar] = pszValue;
        ::unsetenv(pszVar);
    }
    const struct {
        std::vector<std::pair<const char *, const char *>> vecEnv;
        const char *pszUrl;
        const char *pszProxy;
    } astCases[] = {
        {{}, "http://h/p", ""},
        {{{"HTTP_PROXY", "http://p1:3128"}}, "http://h/p", ""},
        {{{"http_proxy", "http://p1:3128"}}, "http://h/p", "http://p1:3128 (from http_proxy)"},
        {{{"http_proxy", "http://p1:3128"}}, "h/p", "http://p1:3128 (from http_proxy)"},
        {{{"http_proxy", "http://p1:3128"}}, "https://h/p", ""},
        {{{"HTTPS_PROXY", "http://p2:8080"}}, "HTTPS://h/p", "http://p2:8080 (from HTTPS_PROXY)"},
        {{{"ALL_PROXY", "socks5://u:pw@p3"}}, "http://h/p", "socks5://******@p3 (from ALL_PROXY)"},
        {{{"http_proxy", "http://p1"}, {"no_proxy", "example.org, H"}}, "http://h/p", ""},
        {{{"http_proxy", "http://p1"}, {"no_proxy", ".example.org"}},
         "http://cdn.example.org/p",
         ""},
        {{{"http_proxy", "http://p1"}, {"NO_PROXY", "*"}}, "http://u:p@h:80/p", ""},
        {{{"http_proxy", "http://p1"}, {"no_proxy", "::1"}}, "http://[::1]:80/p", ""},
        {{{"http_proxy", "http://p1"}, {"no_proxy", "ample.org"}},
         "http://example.org/p",
         "http://p1 (from http_proxy)"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszUrl);
        for (const auto &stVar : stCase.vecEnv) ::setenv(stVar.first, stVar.second, 1);
        EXPECT_EQ(UPDATE_ProxyFor(stCase.pszUrl), stCase.pszProxy);
        for (const auto &stVar : stCase.vecEnv) ::unsetenv(stVar.first);
    }
    // A proxy that is not there: the download waits for it, then names it.
    unsigned short usPort = 0;
    {
        TestHttpServer stProbe(Body(10), {});
        usPort = static_cast<unsigned short>(std::atoi(stProbe.Url("").substr(17).c_str()));
    }
    const std::string strProxy = "http://op:s3cret@127.0.0.1:" + std::to_string(usPort);
    ::setenv("http_proxy", strProxy.c_str(), 1);
    UPDATE_SetWaitLimitForTest(20);
    EXPECT_EQ(Download("http://127.0.0.1:1/Program.bin"), 4);
    ::unsetenv("http_proxy");
    EXPECT_TRUE(Said("; through the proxy http://******@127.0.0.1:" + std::to_string(usPort) +
                     " (from http_proxy)"))
        << m_strOut;
    EXPECT_FALSE(Said("s3cret"));
    for (const auto &stSaved : mapSaved) ::setenv(stSaved.first.c_str(), stSaved.second.c_str(), 1);
}

// The download's watch (UPDATE_SetDownloadWatch) sees every byte it writes to the package, at
// the offset it goes to, and a Begin where each body starts: 0 for the first answer, the bytes on
// disk for a resumed one. So a hash fed from it is the hash of the file.
TEST_F(HttpTest, TheWatchSeesEveryByteWrittenAtItsOffset) {
    struct Recorder final : UPDATE_DownloadWatch {
        std::vector<uint64_t> vecBegins;
        std::string strBytes;
        bool bOutOfOrder = false;
        void Begin(uint64_t ullAt) override { vecBegins.push_back(ullAt); }
        void Data(uint64_t ullAt, const unsigned char *pucData, size_t ulLen) override {
            if (ullAt != strBytes.size()) bOutOfOrder = true;
            strBytes.append(reinterpret_cast<const char *>(pucData), ulLen);
        }
    };
    struct Case {
        const char *pszName;
        SERVER_FAULT_S stFault;
        std::vector<uint64_t> vecBegins;
    } astCases[] = {
        {"one answer", {}, {0}},
        {"chunked", Fault([](auto &f) { f.bChunked = true; }), {0}},
        {"resumed after a stall", Fault([](auto &f) { f.ulStallAfter = 1000000; }), {0, 1000000}},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Fresh();
        const std::string strBody = Body(1500000);
        TestHttpServer stServer(strBody, stCase.stFault);
        Recorder stWatch;
        UPDATE_SetDownloadWatch(&stWatch);
        const int iRet = Download(stServer.Url());
        UPDATE_SetDownloadWatch(nullptr);
        ASSERT_EQ(iRet, 0) << m_strOut;
        EXPECT_EQ(stWatch.vecBegins, stCase.vecBegins);
        EXPECT_FALSE(stWatch.bOutOfOrder);
        EXPECT_TRUE(stWatch.strBytes == strBody) << stWatch.strBytes.size() << " bytes seen";
        EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    }
}

#if UPDATE_STATIC
// Any other scheme in the cloud address ends the download with the library's
// unsupported-protocol code, before any connection is made.
TEST_F(HttpTest, RefusesEverySchemeButHttpAndHttps) {
    TestHttpServer stServer(Body(20000), {});
    const std::string strAt = stServer.Url("").substr(std::string("http").size());
    const std::string astrUrls[] = {
        "file:///etc/hostname", "ftp" + strAt + "/file", "ftps" + strAt + "/file",
        "dict" + strAt + "/d",  "gopher" + strAt + "/g", "telnet" + strAt,
        "tftp" + strAt + "/t",  "ldap" + strAt + "/l",   "rtsp" + strAt + "/r",
        "smb" + strAt + "/s",   "scp" + strAt + "/s",    "mqtt" + strAt + "/m",
    };
    for (const auto &strUrl : astrUrls) {
        SCOPED_TRACE(strUrl);
        RunShell("rm -rf " + Host("/tmp/*"));
        UPDATE_ResetProgressState();
        EXPECT_EQ(Download(strUrl), 4);
        ExpectFailureFolded(4);
        EXPECT_NE(m_strOut.find("Fail to call curl_easy_perform, err:" +
                                std::to_string(CURLE_UNSUPPORTED_PROTOCOL) + " ("),
                  std::string::npos)
            << m_strOut;
    }
    EXPECT_TRUE(stServer.Requests().empty());
}
#endif

}  // namespace
