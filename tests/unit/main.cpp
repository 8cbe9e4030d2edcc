// The unit tests' main: the whole program runs against a device root of its own, so nothing a test
// reaches (a reboot, a signal to process 1, a file under /tmp or /dev) can touch this machine. The
// seam refuses to signal process 1 under a device root unless it is the simulator's stand-in init.
#include <gtest/gtest.h>

#include "tests/unit/support.h"

int main(int argc, char **argv) {
    testsupport::MakeProgramRoot();
    ::testing::InitGoogleTest(&argc, argv);
    int iRet = RUN_ALL_TESTS();
    testsupport::RemoveProgramRoot();
    return iRet;
}
