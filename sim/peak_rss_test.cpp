#include "sim/peak_rss.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>

#include <fstream>
#include <string>
#include <vector>

namespace {

long Measure(std::vector<std::string> astrArgs, int *piStatus) {
    std::vector<char *> apszArgv;
    for (auto &str : astrArgs) apszArgv.push_back(str.data());
    apszArgv.push_back(nullptr);
    long lPeak = -1;
    *piStatus = SIM_RunMeasured(apszArgv.data(), &lPeak);
    return lPeak;
}

// This process's resident set in KiB.
long ResidentKiB() {
    std::ifstream stStatus("/proc/self/status");
    std::string strKey;
    long lValue = 0;
    while (stStatus >> strKey) {
        if (strKey == "VmRSS:" && stStatus >> lValue) return lValue;
    }
    return -1;
}

// dd holds one block of bs bytes and fills it: its peak grows with bs. A shell that runs dd
// reports dd's peak too (the child it waited for). The children start as copies of this
// process, so the blocks are sized above its own resident set.
TEST(PeakRss, FollowsWhatTheProgramAndItsChildrenTouch) {
    const long lBaseKiB = ResidentKiB();
    ASSERT_GT(lBaseKiB, 0);
    const long lBigMiB = lBaseKiB / 1024 + 32;
    const std::string strBs = "bs=" + std::to_string(lBigMiB) + "M";
    struct Case {
        std::vector<std::string> astrArgs;
        long lAtLeastKiB;
    } astCases[] = {
        {{"dd", "if=/dev/zero", "of=/dev/null", "bs=1M", "count=2"}, 1024},
        {{"dd", "if=/dev/zero", "of=/dev/null", strBs, "count=1"}, lBigMiB * 1024},
        {{"sh", "-c", "dd if=/dev/zero of=/dev/null " + strBs + " count=1; true"}, lBigMiB * 1024},
    };
    long lSmall = 0;
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.astrArgs.back());
        int iStatus = -1;
        long lPeak = Measure(stCase.astrArgs, &iStatus);
        EXPECT_EQ(iStatus, 0);
        EXPECT_GE(lPeak, stCase.lAtLeastKiB);
        // The copy of this process and the program add a few MiB, never a second block.
        EXPECT_LT(lPeak, std::max(stCase.lAtLeastKiB, lBaseKiB) + 16 * 1024);
        if (stCase.lAtLeastKiB == 1024) lSmall = lPeak;
    }
    EXPECT_LT(lSmall, lBigMiB * 1024 - 16 * 1024);
}

TEST(PeakRss, PassesTheExitStatusOn) {
    struct Case {
        std::vector<std::string> astrArgs;
        int iStatus;
    } astCases[] = {
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
        {{"/nonexistent/program"}, 127},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.astrArgs.back());
        int iStatus = -1;
        Measure(stCase.astrArgs, &iStatus);
        EXPECT_EQ(iStatus, stCase.iStatus);
    }
}

// Two programs holding a block each at the same time: the largest single figure holds one
// block, the tree's holds both. In the second case one of them is an orphan (its shell ended
// first), which the measuring process keeps in the tree as its subreaper (where the system lets
// it become one: qemu's user-mode emulation does not).
TEST(PeakRss, TheTreeSumsWhatIsAliveAtOnce) {
    // Blocks above this process's resident set (its copies before their exec count too), and
    // enough of them for about half a second of copying each, so that the two overlap.
    const long lBaseKiB = ResidentKiB();
    ASSERT_GT(lBaseKiB, 0);
    const long lBlockMiB = lBaseKiB / 1024 + 32;
    const std::string strDd = "dd if=/dev/zero of=/dev/null bs=" + std::to_string(lBlockMiB) +
                              "M count=" + std::to_string(std::max(4L, 12000 / lBlockMiB));
    for (bool bOrphan : {false, true}) {
        SCOPED_TRACE(bOrphan ? "an orphan" : "two children");
        std::vector<std::string> astrArgs = {"sh", "-c",
                                             (bOrphan ? "(" + strDd + " &); " : strDd + " & ") +
                                                 strDd + "; sleep 0.2; wait"};
        std::vector<char *> apszArgv;
        for (auto &str : astrArgs) apszArgv.push_back(str.data());
        apszArgv.push_back(nullptr);
        long lPeak = -1;
        long lTree = -1;
        ASSERT_EQ(SIM_RunMeasuredTree(apszArgv.data(), &lPeak, &lTree, 1000), 0);
        EXPECT_GE(lPeak, lBlockMiB * 1024);
        EXPECT_LT(lPeak, 2 * lBlockMiB * 1024);
        int iReaper = 0;
        if (bOrphan && (prctl(PR_GET_CHILD_SUBREAPER, &iReaper, 0, 0, 0) != 0 || iReaper == 0))
            continue;
        EXPECT_GE(lTree, 2 * lBlockMiB * 1024);
    }
}

}  // namespace
