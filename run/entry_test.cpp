#include "run/entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquire/progress.h"
#include "common/profiles.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

using namespace testsupport;

namespace {

// Replaces real sleeps with a counter; each requested pause lets a scripted worker step run.
class FakeClock {
public:
    FakeClock() {
        PLATFORM_SetSleepHook([this](unsigned long long ullMicro) {
            std::lock_guard<std::mutex> lock(m_stLock);
            m_aullSleeps.push_back(ullMicro);
        });
    }
    // The hook holds a pointer to this object, so it must be gone before the members are
    // destroyed.
    ~FakeClock() { PLATFORM_SetSleepHook(nullptr); }
    std::vector<unsigned long long> Sleeps() {
        std::lock_guard<std::mutex> lock(m_stLock);
        return m_aullSleeps;
    }

private:
    std::mutex m_stLock;
    std::vector<unsigned long long> m_aullSleeps;
};

class Watch : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        ASSERT_EQ(UPDATE_InitLock(), 0);
    }
};

}  // namespace

TEST_F(Watch, StallAfterThirtyGivesMinusFiveAfter601Polls) {
    FakeClock clock;
    UPDATE_SetUpdateState(0, 30, 0);
    StdoutCapture capture;
    // Polls 2 to 601 raise the stall count to 600, which is still allowed; poll 602 makes it 601
    // and returns before sleeping.
    EXPECT_EQ(UPDATE_Watch(), -5);
    // The first poll sees the rise to 30; then 601 polls without one.
    EXPECT_EQ(clock.Sleeps().size(), 601u);
    EXPECT_EQ(capture.Text(), "Begin to start watch!\n");
}

TEST_F(Watch, HundredEndsAtTheNextPollAndFinishEndsToo) {
    FakeClock clock;
    UPDATE_SetUpdateState(0, 100, 0);
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_Watch(), 0);
    EXPECT_TRUE(clock.Sleeps().empty());
    UPDATE_ResetProgressState();
    UPDATE_SetUpdateState(0, 0, 1);
    EXPECT_EQ(UPDATE_Watch(), 0);
}

TEST_F(Watch, ErrorCodeIsTheResult) {
    FakeClock clock;
    UPDATE_SetUpdateState(-4, 0, 0);
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_Watch(), -4);
    EXPECT_EQ(capture.Text(), "Begin to start watch!\nerr:-4!\n");
}

TEST_F(Watch, NoStallIsCountedWhileALaunchedUpdaterRuns) {
    // A worker thread suspends the stall count for 2000 polls, then publishes 100.
    std::atomic<unsigned> uiPolls{0};
    // The pause after poll 1 suspends the count, and the one after poll 2000 publishes 100, which
    // poll 2001 sees. Counted as stalls, that many polls would pass the limit of 600.
    PLATFORM_SetSleepHook([&](unsigned long long) {
        unsigned uiPoll = ++uiPolls;
        if (uiPoll == 1) UPDATE_SuspendStallCount();
        if (uiPoll == 2000) {
            UPDATE_ResumeStallCount();
            UPDATE_SetUpdateState(0, 100, 0);
        }
    });
    UPDATE_SetUpdateState(0, 20, 0);
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_Watch(), 0);
    EXPECT_EQ(uiPolls.load(), 2000u);
    // The hook refers to the local counter and must not outlive it.
    PLATFORM_SetSleepHook(nullptr);
}

TEST_F(Watch, BytesThatArriveAreProgressWhenNoShareIs) {
    // A download of unannounced size: the share stays 0 while 3000 polls see bytes arrive, then
    // the bytes stop and the watch ends the run 601 polls later.
    std::atomic<unsigned> uiPolls{0};
    PLATFORM_SetSleepHook([&](unsigned long long) {
        unsigned uiPoll = ++uiPolls;
        if (uiPoll <= 3000) {
            pthread_mutex_lock(&g_stProgressLock);
            g_stDownloadInfo.dNowSize += 1000;
            pthread_mutex_unlock(&g_stProgressLock);
        }
    });
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_Watch(), -5);
    EXPECT_EQ(uiPolls.load(), 3000u + 601u);
    PLATFORM_SetSleepHook(nullptr);
}

// A worker that cannot start is a failure the caller sees (it reports 101 and reboots): nothing
// of the worker runs.
TEST(StartWorker, AThreadThatCannotStartIsAFailure) {
    static std::atomic<int> s_iRuns{0};
    auto pfnWorker = [](void *) -> void * {
        s_iRuns++;
        return nullptr;
    };
    PLATFORM_InjectFault(PLATFORM_FAULT_E::THREAD, 1, EAGAIN);
    EXPECT_EQ(UPDATE_StartWorker(pfnWorker, nullptr), -1);
    PLATFORM_ClearFaults();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s_iRuns.load(), 0);
    ASSERT_EQ(UPDATE_StartWorker(pfnWorker, nullptr), 0);
    for (int i = 0; i < 200 && s_iRuns.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s_iRuns.load(), 1);
}

// The report compares type and platform mask only in the kernel, program, activex and oem bits:
// 0x00a3 and 0x00bf differ by 0x001c, outside those bits, so both count as all. 0x00e3 adds
// 0x0040, the handover flag, which silences the report. 0x0800 has no name in the table.
TEST(ReportResult, AllOneTypeAndHandover) {
    ASSERT_EQ(UPDATE_GetPlatformInfo(&g_pstPlatformInfo), 0);
    struct {
        uint16_t usType;
        const char *pszOut;
    } astCases[] = {
        {0x00a3, "update all success!\n"},
        {0x00bf, "update all success!\n"},
        {0x0001, "update uImage success!\n"},
        {0x0005, "update uImage success!\nupdate uboot success!\n"},
        {0x00e3, ""},
        {0x0800 | 0x0008, "update config success!\n"},
    };
    for (const auto &stCase : astCases) {
        UPDATE_PARAM_S stParam{};
        stParam.UpdateType = stCase.usType;
        std::string strOut;
        {
            StdoutCapture capture;
            UPDATE_ReportResult(&stParam);
            strOut = capture.Text();
        }
        EXPECT_EQ(strOut, stCase.pszOut) << stCase.usType;
    }
}

class Reboot : public testsupport::DeviceRootTest {};

TEST_F(Reboot, NineSecondsOfPausesThenTheResetNode) {
    FakeClock clock;
    Write("/proc/rmc/test", "");
    UPDATE_Reboot();
    EXPECT_EQ(clock.Sleeps(), (std::vector<unsigned long long>{6000000, 2000000, 1000000}));
    EXPECT_EQ(ReadDev("/proc/rmc/test"), "r");
}

TEST(Applets, TableAndLookup) {
    EXPECT_EQ(FUNC_FindApplet("update"), &UPDATE_Main);
    EXPECT_NE(FUNC_FindApplet("flashcp"), nullptr);
    EXPECT_NE(FUNC_FindApplet("flash_eraseall"), nullptr);
    EXPECT_EQ(FUNC_FindApplet("flashc"), nullptr);
    EXPECT_EQ(FUNC_FindApplet("-v"), nullptr);
    EXPECT_EQ(UPDATE_Fix(1), 0);
}
