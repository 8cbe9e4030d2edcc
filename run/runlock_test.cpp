#include "run/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

namespace {

// Each case runs in processes of its own, so a lock taken never outlives the case.
int InChild(const std::function<int()> &pfnBody) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(pfnBody());
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 255;
}

int Code(UPDATE_RUN_LOCK_E enLock) { return static_cast<int>(enLock); }

constexpr int kTaken = static_cast<int>(UPDATE_RUN_LOCK_E::TAKEN);
constexpr int kHandedOn = static_cast<int>(UPDATE_RUN_LOCK_E::HANDED_ON);
constexpr int kBusy = static_cast<int>(UPDATE_RUN_LOCK_E::BUSY);
constexpr int kNone = static_cast<int>(UPDATE_RUN_LOCK_E::NONE);

// A process that holds the lock until told to end, and reports what a probe saw.
class Holder {
public:
    explicit Holder(const std::function<int()> &pfnInside = nullptr) {
        EXPECT_EQ(pipe(m_aiGo), 0);
        EXPECT_EQ(pipe(m_aiReport), 0);
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            close(m_aiGo[1]);
            close(m_aiReport[0]);
            int aiReport[2] = {Code(UPDATE_TakeRunLock()), -1};
            if (pfnInside) aiReport[1] = InChild(pfnInside);
            (void)!write(m_aiReport[1], aiReport, sizeof(aiReport));
            char c;
            (void)!read(m_aiGo[0], &c, 1);
            _exit(0);
        }
        close(m_aiGo[0]);
        close(m_aiReport[1]);
        EXPECT_EQ(read(m_aiReport[0], m_aiSeen, sizeof(m_aiSeen)),
                  static_cast<ssize_t>(sizeof(m_aiSeen)));
    }
    ~Holder() { End(); }
    void End() {
        if (m_pid <= 0) return;
        close(m_aiGo[1]);
        close(m_aiReport[0]);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    int Took() const { return m_aiSeen[0]; }
    int InsideSaw() const { return m_aiSeen[1]; }

private:
    pid_t m_pid = -1;
    int m_aiGo[2] = {-1, -1};
    int m_aiReport[2] = {-1, -1};
    int m_aiSeen[2] = {-1, -1};
};

class RunLock : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        unsetenv(UPDATE_LOCK_ENV);
    }
    void TearDown() override {
        unsetenv(UPDATE_LOCK_ENV);
        DeviceRootTest::TearDown();
    }
};

TEST_F(RunLock, FirstTakesItAndHandsItOnThroughTheEnvironment) {
    EXPECT_EQ(InChild([] {
                  if (UPDATE_TakeRunLock() != UPDATE_RUN_LOCK_E::TAKEN) return 1;
                  const char *pszEnv = std::getenv(UPDATE_LOCK_ENV);
                  int iFd = -1;
                  long lPid = 0;
                  if (!pszEnv || std::sscanf(pszEnv, "%d:%ld", &iFd, &lPid) != 2) return 2;
                  if (lPid != static_cast<long>(getpid())) return 3;
                  // Inherited across exec: no close-on-exec.
                  if (fcntl(iFd, F_GETFD) != 0) return 4;
                  // The same process again (as after its re-execution from RAM): still its own.
                  if (UPDATE_TakeRunLock() != UPDATE_RUN_LOCK_E::TAKEN) return 5;
                  return 0;
              }),
              0);
}

TEST_F(RunLock, SecondUpdateIsRefusedHowEverItCame) {
    Holder stHolder;
    ASSERT_EQ(stHolder.Took(), kTaken);
    // A process that did not inherit the lock: refused, whatever its environment claims.
    EXPECT_EQ(InChild([] { return Code(UPDATE_TakeRunLock()); }), kBusy);
    EXPECT_EQ(InChild([] {
                  setenv(UPDATE_LOCK_ENV, "0:1", 1);
                  int iRet = Code(UPDATE_TakeRunLock());
                  return std::getenv(UPDATE_LOCK_ENV) ? 100 : iRet;
              }),
              kBusy);
    EXPECT_EQ(InChild([] {
                  // Its own descriptor of the lock file holds nothing.
                  int iFd = PLATFORM_Open(UPDATE_LOCK_FILE, O_RDWR);
                  setenv(UPDATE_LOCK_ENV, (std::to_string(iFd) + ":1").c_str(), 1);
                  return Code(UPDATE_TakeRunLock());
              }),
              kBusy);
    stHolder.End();
    // Once the holder has ended, the next update takes it.
    EXPECT_EQ(InChild([] { return Code(UPDATE_TakeRunLock()); }), kTaken);
}

TEST_F(RunLock, TheUpdaterALockHolderLaunchesRuns) {
    Holder stHolder([] { return Code(UPDATE_TakeRunLock()); });
    EXPECT_EQ(stHolder.Took(), kTaken);
    EXPECT_EQ(stHolder.InsideSaw(), kHandedOn);
    // While the holder runs, nobody else does.
    EXPECT_EQ(InChild([] { return Code(UPDATE_TakeRunLock()); }), kBusy);
}

// A process whose lock file cannot be looked at does not trust the descriptor it was handed:
// it decides like any other start, and its own descriptor holding the lock makes that a refusal.
TEST_F(RunLock, AHandedLockWhoseFileCannotBeCheckedIsNotTrusted) {
    EXPECT_EQ(InChild([] {
                  if (UPDATE_TakeRunLock() != UPDATE_RUN_LOCK_E::TAKEN) return 100;
                  PLATFORM_InjectFault(PLATFORM_FAULT_E::STAT, 1, EIO, {{}, UPDATE_LOCK_FILE});
                  int iRet = Code(UPDATE_TakeRunLock());
                  if (PLATFORM_FaultPending(PLATFORM_FAULT_E::STAT)) return 101;
                  return iRet;
              }),
              kBusy);
}

TEST_F(RunLock, NoLockFileMeansNoLock) {
    ASSERT_EQ(::mkdir(PLATFORM_MapPath(UPDATE_LOCK_FILE).c_str(), 0755), 0);
    EXPECT_EQ(InChild([] { return Code(UPDATE_TakeRunLock()); }), kNone);
    ::rmdir(PLATFORM_MapPath(UPDATE_LOCK_FILE).c_str());
}

}  // namespace
