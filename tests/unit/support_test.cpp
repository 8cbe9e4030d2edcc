// The support library's own checks catch what they are there to catch: an operation that goes on
// after a failed call, an operation that never makes the call, a descriptor left open, and a test
// program that would leave its device root behind.
#include "tests/unit/support.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/fault.h"

namespace {

using namespace testsupport;

// The failures fn reports, each message with its trace.
Lines FailuresOf(const std::function<void()> &fn) {
    ::testing::TestPartResultArray stResults;
    {
        ::testing::ScopedFakeTestPartResultReporter stReporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &stResults);
        fn();
    }
    Lines astrOut;
    for (int i = 0; i < stResults.size(); ++i)
        astrOut.push_back(stResults.GetTestPartResult(i).message());
    return astrOut;
}

// Writes three pieces through the fault table; bStopOnFailure decides whether a failed write
// ends it (and what it reports).
struct ThreeWrites {
    bool bStopOnFailure = true;
    int iFd = -1;
    bool bOk = false;
    void Run() {
        bOk = true;
        for (int i = 0; i < 3; ++i) {
            if (PLATFORM_Write(iFd, "x", 1) != 1) {
                if (bStopOnFailure) {
                    bOk = false;
                    return;
                }
            }
        }
    }
};

class FaultSweepTest : public DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        m_iFd = ::open(Host("/tmp/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(m_iFd, 0);
    }
    void TearDown() override {
        ::close(m_iFd);
        DeviceRootTest::TearDown();
    }
    int m_iFd = -1;
};

TEST_F(FaultSweepTest, FailsEachCallInTurnUntilTheOperationGetsThrough) {
    ThreeWrites stOp;
    stOp.iFd = m_iFd;
    std::vector<unsigned> auiFailed;
    unsigned uiSucceeded = 0;
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::WRITE;
    stSweep.fnBody = [&] { stOp.Run(); };
    stSweep.fnFailed = [&](unsigned uiNth) {
        auiFailed.push_back(uiNth);
        EXPECT_FALSE(stOp.bOk);
    };
    stSweep.fnSucceeded = [&] {
        ++uiSucceeded;
        EXPECT_TRUE(stOp.bOk);
    };
    EXPECT_EQ(RunFaultSweep(stSweep), 3U);
    EXPECT_EQ(auiFailed, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(uiSucceeded, 1U);
}

TEST_F(FaultSweepTest, AnOperationThatIgnoresTheFailureFailsTheSweepInEachRound) {
    ThreeWrites stOp;
    stOp.iFd = m_iFd;
    stOp.bStopOnFailure = false;
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::WRITE;
    stSweep.fnBody = [&] { stOp.Run(); };
    stSweep.fnFailed = [&](unsigned) { EXPECT_FALSE(stOp.bOk) << "the failure was not reported"; };
    Lines astrFailures = FailuresOf([&] { RunFaultSweep(stSweep); });
    ASSERT_EQ(astrFailures.size(), 3U);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_NE(astrFailures[i].find("the failure was not reported"), std::string::npos);
        EXPECT_NE(astrFailures[i].find("write call " + std::to_string(i + 1) + " fails"),
                  std::string::npos)
            << astrFailures[i];
    }
}

TEST_F(FaultSweepTest, AnOperationWithoutSuchCallsFailsTheSweep) {
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::SPAWN;
    stSweep.fnBody = [] {};
    stSweep.fnFailed = [](unsigned) {};
    EXPECT_NONFATAL_FAILURE(RunFaultSweep(stSweep), "the sweep tests nothing");
}

TEST_F(FaultSweepTest, ADescriptorLeftOpenByARoundFailsTheSweep) {
    std::vector<int> aiLeaked;
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::OPEN;
    // Opens, and on a failure of the second call forgets to close the first descriptor.
    stSweep.fnBody = [&] {
        int iFirst = PLATFORM_Open("/tmp/out", O_RDONLY | O_CLOEXEC);
        int iSecond = PLATFORM_Open("/tmp/out", O_RDONLY | O_CLOEXEC);
        if (iSecond >= 0) {
            ::close(iSecond);
            ::close(iFirst);
        } else if (iFirst >= 0) {
            aiLeaked.push_back(iFirst);
        }
    };
    stSweep.fnFailed = [](unsigned) {};
    EXPECT_NONFATAL_FAILURE(RunFaultSweep(stSweep), "descriptors left open");
    ASSERT_EQ(aiLeaked.size(), 1U);
    ::close(aiLeaked[0]);
}

TEST(OpenFds, NewDescriptorsAreReportedAndClosedOnesAreNot) {
    auto mapBefore = OpenFds();
    int iFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(iFd, 0);
    Lines astrNew = NewFds(mapBefore);
    ::close(iFd);
    EXPECT_EQ(astrNew, Lines{std::to_string(iFd) + " -> /dev/null"});
    EXPECT_EQ(NewFds(mapBefore), Lines{});
}

// A test program removes its device root when it ends, also after a failing test, so that runs
// leave nothing in the temporary folder.
TEST(ProgramRoot, IsGoneWhenTheProgramEnds) {
    const std::string strTmp = ProgramRoot() + "/tmp/tmpdir";
    std::filesystem::create_directories(strTmp);
    const std::string strSelf = BuildDir() + "/unit_tests";
    for (const char *pszFilter :
         {"DeviceRoot.PathsMapUnderTheRootAndBack", "ProgramRoot.NoSuchTest"}) {
        int iStatus = RunShell("TMPDIR=" + ShellQuote(strTmp) + " " + ShellQuote(strSelf) +
                               " --gtest_filter=" + pszFilter + " >/dev/null 2>&1");
        EXPECT_EQ(iStatus, 0) << pszFilter;
        EXPECT_TRUE(std::filesystem::is_empty(strTmp)) << pszFilter;
    }
    // A failing test: the program fails, its root goes all the same.
    int iStatus = RunShell("TMPDIR=" + ShellQuote(strTmp) + " UPDATE_SUPPORT_TEST_FAIL=1 " +
                           ShellQuote(strSelf) +
                           " --gtest_filter=ProgramRoot.FailsOnRequest >/dev/null 2>&1");
    EXPECT_EQ(iStatus, 1);
    EXPECT_TRUE(std::filesystem::is_empty(strTmp));
}

// Fails only when the test above asks for it.
TEST(ProgramRoot, FailsOnRequest) { EXPECT_EQ(std::getenv("UPDATE_SUPPORT_TEST_FAIL"), nullptr); }

}  // namespace
