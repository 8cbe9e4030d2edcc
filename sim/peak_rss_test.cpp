#include "sim/peak_rss.h"

#include <gtest/gtest.h>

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

// dd holds one block of bs bytes and fills it: its peak grows with bs. A shell that runs dd
// reports dd's peak too (the child it waited for).
TEST(PeakRss, FollowsWhatTheProgramAndItsChildrenTouch) {
    struct Case {
        std::vector<std::string> astrArgs;
        long lAtLeastKiB;
    } astCases[] = {
        {{"dd", "if=/dev/zero", "of=/dev/null", "bs=1M", "count=2"}, 1024},
        {{"dd", "if=/dev/zero", "of=/dev/null", "bs=24M", "count=1"}, 24 * 1024},
        {{"sh", "-c", "dd if=/dev/zero of=/dev/null bs=24M count=1; true"}, 24 * 1024},
    };
    long lSmall = 0;
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.astrArgs.back());
        int iStatus = -1;
        long lPeak = Measure(stCase.astrArgs, &iStatus);
        EXPECT_EQ(iStatus, 0);
        EXPECT_GE(lPeak, stCase.lAtLeastKiB);
        // Program and libraries add a few MiB at most, never a second copy of the block.
        EXPECT_LT(lPeak, stCase.lAtLeastKiB + 16 * 1024);
        if (stCase.lAtLeastKiB == 1024) lSmall = lPeak;
    }
    EXPECT_LT(lSmall, 16 * 1024);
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

}  // namespace
