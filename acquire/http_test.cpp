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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/progress.h"
#include "common/fd.h"
#include "common/log.h"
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
    bool bGarbage = false;           // not HTTP at all
    size_t ulCloseAfter = SIZE_MAX;  // announce the whole body, close after this many bytes
};

struct REQUEST_S {
    std::string strTarget;
    std::string strRange;
};

// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, one connection at a time, serving
// one body at /file, redirect chains at /r/N (N hops before /file), and the faults above. It stops
// with its owner, and never lingers more than a minute on one connection.
class TestHttpServer {
public:
    TestHttpServer(std::string strBody, SERVER_FAULT_S stFault)
        : m_strBody(std::move(strBody)), m_stFault(stFault) {
        m_fdListen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int iOne = 1;
        setsockopt(m_fdListen.Get(), SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
        sockaddr_in stAddr{};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    // Waits until the client gives up the connection (or the server stops, or a minute passed).
    void WaitForClose(int iFd) {
        auto tStart = std::chrono::steady_clock::now();
        bool bHooked = false;
        while (!m_bStop && std::chrono::steady_clock::now() - tStart < std::chrono::seconds(60)) {
            if (!bHooked && std::chrono::steady_clock::now() - tStart > std::chrono::milliseconds(1500)) {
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
        bool bFirst;
        {
            std::lock_guard<std::mutex> lock(m_stLock);
            bFirst = m_vecRequests.empty();
            m_vecRequests.push_back(stReq);
        }
        if (m_stFault.bGarbage) {
            SendAll(iFd, "this is not a web server\r\n\r\n\x01\x02\x03 garbage\r\n");
            return;
        }
        if (stReq.strTarget.rfind("/r/", 0) == 0) {
            int iHops = std::atoi(stReq.strTarget.c_str() + 3);
            std::string strNext = iHops > 1 ? "/r/" + std::to_string(iHops - 1) : "/file";
            SendAll(iFd, "HTTP/1.1 302 Found\r\nLocation: " + strNext +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
        std::string strHead;
        if (!stReq.strRange.empty() && !m_stFault.bRefuseRanges) {
            ulFrom = std::strtoul(stReq.strRange.c_str(), nullptr, 10);
            if (ulFrom >= m_strBody.size()) {
                SendAll(iFd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n");
                return;
            }
            strHead = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                      std::to_string(ulFrom) + "-" + std::to_string(m_strBody.size() - 1) + "/" +
                      std::to_string(m_strBody.size()) + "\r\n";
        } else {
            strHead = "HTTP/1.1 200 OK\r\n";
        }
        if (!m_stFault.bNoLength)
            strHead += "Content-Length: " + std::to_string(m_strBody.size() - ulFrom) + "\r\n";
        strHead += "Connection: close\r\n\r\n";
        if (!SendAll(iFd, strHead)) return;
        size_t ulLimit = m_strBody.size() - ulFrom;
        bool bStall = bFirst && m_stFault.ulStallAfter != SIZE_MAX;
        if (bStall) ulLimit = std::min(ulLimit, m_stFault.ulStallAfter);
        if (m_stFault.ulCloseAfter != SIZE_MAX) ulLimit = std::min(ulLimit, m_stFault.ulCloseAfter);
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
        DeviceRootTest::TearDown();
    }
    int Download(const std::string &strUrl) {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CloudDownload(strUrl.c_str());
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }
    // After a result of 2 or 4: no package, no status file, failure published.
    void ExpectFailureFolded(unsigned uiStat) {
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_FALSE(Exists("/tmp/download_stat.log"));
        EXPECT_EQ(Read("/tmp/update_rate.log"), "101");
        EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
        EXPECT_NE(m_strOut.find("Download failed err is[" + std::to_string(uiStat) + "]\n"),
                  std::string::npos);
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
    EXPECT_EQ(m_strOut.find("Http breakpoint"), std::string::npos);
    EXPECT_STREQ(g_stDownloadInfo.szUrl, stServer.Url().c_str());
    EXPECT_STREQ(g_stDownloadInfo.szLocalFile, "/tmp/Program.bin");
}

TEST_F(HttpTest, ResumesAfterAStallFromTheByteWhereItStopped) {
    const std::string strBody = Body(1500000);
    SERVER_FAULT_S stFault;
    stFault.ulStallAfter = 1000000;
    TestHttpServer stServer(strBody, stFault);
    std::string strStatAtStall, strRateAtStall;
    size_t ulOnDiskAtStall = 0;
    stServer.OnStall([&] {
        strStatAtStall = Read("/tmp/download_stat.log");
        strRateAtStall = Read("/tmp/update_rate.log");
        ulOnDiskAtStall = Read("/tmp/Program.bin").size();
    });
    ASSERT_EQ(Download(stServer.Url()), 0);
    EXPECT_EQ(Read("/tmp/Program.bin"), strBody);
    auto vecReq = stServer.Requests();
    ASSERT_EQ(vecReq.size(), 2U);
    EXPECT_EQ(vecReq[0].strRange, "");
    EXPECT_EQ(vecReq[1].strRange, "1000000-");
    // While the transfer stalled: all that was received is on disk, the status file holds the
    // rate of the attempt, and the published progress is half of it.
    EXPECT_EQ(ulOnDiskAtStall, 1000000U);
    EXPECT_EQ(strStatAtStall, "Stat:0,DownladRate:66");
    EXPECT_EQ(strRateAtStall, "33");
    EXPECT_NE(m_strOut.find("Http breakpoint transmission fails. err is 28/200\n"),
              std::string::npos);
    EXPECT_NE(m_strOut.find("Http breakpoint transmission fails. err is 0/206\n"),
              std::string::npos);
    EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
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

TEST_F(HttpTest, EndsWithFourWhenTheTransferFails) {
    const FAIL_CASE_S astCases[] = {
        {"stall before the first byte", Fault([](auto &f) { f.ulStallAfter = 0; }), "/file",
         CURLE_OPERATION_TIMEDOUT, 1},
        {"ranges refused after a stall",
         Fault([](auto &f) { f.ulStallAfter = 1000000; f.bRefuseRanges = true; }), "/file",
         CURLE_RANGE_ERROR, 2},
        {"four redirects", {}, "/r/4", CURLE_TOO_MANY_REDIRECTS, 4},
        {"garbage", Fault([](auto &f) { f.bGarbage = true; }), "/file", -1, 1},
        {"early close", Fault([](auto &f) { f.ulCloseAfter = 50000; }), "/file",
         CURLE_PARTIAL_FILE, 1},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        RunShell("rm -rf " + Host("/tmp/*"));
        UPDATE_ResetProgressState();
        TestHttpServer stServer(Body(1500000), stCase.stFault);
        ASSERT_EQ(Download(stServer.Url(stCase.pszPath)), 4);
        EXPECT_EQ(stServer.Requests().size(), stCase.ulRequests);
        ExpectFailureFolded(4);
        if (stCase.iCurlCode >= 0) {
            EXPECT_NE(m_strOut.find("Fail to call curl_easy_perform, err:" +
                                    std::to_string(stCase.iCurlCode) + "\n"),
                      std::string::npos)
                << m_strOut;
        } else {
            EXPECT_NE(m_strOut.find("Fail to call curl_easy_perform, err:"), std::string::npos);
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

TEST_F(HttpTest, EndsWithTwoWithoutAUsableLength) {
    struct {
        const char *pszName;
        SERVER_FAULT_S stFault;
        size_t ulBody;
        const char *pszAttempt;
    } astCases[] = {
        {"404 with a short page", Fault([](auto &f) { f.bNotFound = true; }), 100000,
         "Http breakpoint transmission fails. err is 0/404\n"},
        {"no length", Fault([](auto &f) { f.bNoLength = true; }), 100000, nullptr},
        {"a length under 10240", {}, 10239, nullptr},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        RunShell("rm -rf " + Host("/tmp/*"));
        UPDATE_ResetProgressState();
        TestHttpServer stServer(Body(stCase.ulBody), stCase.stFault);
        ASSERT_EQ(Download(stServer.Url()), 2);
        ExpectFailureFolded(2);
        EXPECT_NE(m_strOut.find("File too small, maybe no file on website.\n"), std::string::npos);
        if (stCase.pszAttempt) {
            EXPECT_NE(m_strOut.find(stCase.pszAttempt), std::string::npos);
        }
    }
    // 10240 bytes is enough.
    RunShell("rm -rf " + Host("/tmp/*"));
    UPDATE_ResetProgressState();
    TestHttpServer stServer(Body(10240), {});
    EXPECT_EQ(Download(stServer.Url()), 0);
}

TEST_F(HttpTest, TakesAnExistingPackageWithoutAnyRequest) {
    Write("/tmp/Program.bin", "already here");
    TestHttpServer stServer(Body(20000), {});
    ASSERT_EQ(Download(stServer.Url()), 0);
    EXPECT_TRUE(stServer.Requests().empty());
    EXPECT_EQ(Read("/tmp/Program.bin"), "already here");
    EXPECT_FALSE(Exists("/tmp/download_stat.log"));
    EXPECT_EQ(g_stDownloadInfo.szUrl[0], '\0');
}

TEST_F(HttpTest, ReportsFilesThatCannotBeOpenedOrWritten) {
    TestHttpServer stServer(Body(200000), {});
    // The package file cannot be created: the status file keeps its set-up record.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 2, EACCES);
    ASSERT_EQ(Download(stServer.Url()), -1);
    EXPECT_NE(m_strOut.find("Fail to open file\n"), std::string::npos);
    EXPECT_EQ(Read("/tmp/download_stat.log"), "Stat:1,DownladRate:0");
    EXPECT_TRUE(stServer.Requests().empty());
    PLATFORM_ClearFaults();

    // The status file cannot be set up.
    RunShell("rm -rf " + Host("/tmp/*"));
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 1, EACCES);
    EXPECT_EQ(Download(stServer.Url()), -1);
    EXPECT_NE(m_strOut.find("failed to init download stat\n"), std::string::npos);
    PLATFORM_ClearFaults();

    // Writes that fail end the attempt with a write error, which is not resumed.
    RunShell("rm -rf " + Host("/tmp/*"));
    ASSERT_EQ(symlink("/dev/full", Host("/tmp/full").c_str()), 0);
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    FUNC_CopyText(g_stDownloadInfo.szUrl, stServer.Url().c_str());
    FUNC_CopyText(g_stDownloadInfo.szLocalFile, "/tmp/full");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpDownload(&g_stDownloadInfo), 4);
    m_strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(m_strOut.find("Fail to call curl_easy_perform, err:23\n"), std::string::npos);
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

}  // namespace
