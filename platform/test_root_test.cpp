// Every unit test runs against a device root of its own (tests/unit/main.cpp makes it): nothing
// a test reaches (a reboot, a signal to process 1, a file under /tmp or /dev) can touch this
// machine. The seam refuses to signal process 1 under a device root unless it is the simulator's
// stand-in init.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/device.h"
#include "platform/programs.h"

TEST(DeviceRoot, PathsMapUnderTheRootAndBack) {
    const std::string &strRoot = PLATFORM_DeviceRoot();
    ASSERT_FALSE(strRoot.empty());
    EXPECT_EQ(PLATFORM_MapPath("/tmp/Program.bin"), strRoot + "/tmp/Program.bin");
    EXPECT_EQ(PLATFORM_MapPath("relative/x"), "relative/x");
    EXPECT_EQ(PLATFORM_UnmapPath((strRoot + "/dev/mtd4").c_str()), "/dev/mtd4");
    EXPECT_EQ(PLATFORM_UnmapPath("/elsewhere"), "/elsewhere");
    // Already mapped paths are not mapped twice.
    EXPECT_EQ(PLATFORM_MapPath((strRoot + "/tmp").c_str()), strRoot + "/tmp");
}

TEST(DeviceRoot, PathsMapUnderAGivenRoot) {
    EXPECT_EQ(PLATFORM_MapPathUnder("/r", "/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(PLATFORM_MapPathUnder("/r", "/r/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(PLATFORM_MapPathUnder("/r", "/r"), "/r");
    EXPECT_EQ(PLATFORM_MapPathUnder("/r", "/rx"), "/r/rx");
    EXPECT_EQ(PLATFORM_MapPathUnder("/r", "rel"), "rel");
    EXPECT_EQ(PLATFORM_MapPathUnder("", "/tmp/x"), "/tmp/x");
    EXPECT_EQ(PLATFORM_UnmapPathUnder("/r", "/r/tmp/x"), "/tmp/x");
    EXPECT_EQ(PLATFORM_UnmapPathUnder("/r", "/r"), "/");
    EXPECT_EQ(PLATFORM_UnmapPathUnder("/r", "/rx/y"), "/rx/y");
    EXPECT_EQ(PLATFORM_UnmapPathUnder("", "/tmp/x"), "/tmp/x");
    EXPECT_EQ(PLATFORM_ToolPath("/r"), "/r/bin:/r/sbin:/r/usr/bin:/r/usr/sbin");
}

TEST(DeviceRoot, ShellPathQuotesAnythingButPlainPathCharacters) {
    const std::string &strRoot = PLATFORM_DeviceRoot();
    EXPECT_EQ(PLATFORM_ShellPath("/tmp/psResult"), strRoot + "/tmp/psResult");
    EXPECT_EQ(PLATFORM_ShellPath("/tmp/a b;c'd"), "'" + strRoot + "/tmp/a b;c'\\''d'");
}

TEST(DeviceRoot, ProcessOneIsNeverSignalledOutsideTheSimulator) {
    ASSERT_FALSE(PLATFORM_DeviceRoot().empty());
    // Without the test program's ban, the device root alone still refuses.
    unsetenv("UPDATE_FORBID_INIT_SIGNAL");
    errno = 0;
    int iRet = PLATFORM_KillInit(0);
    int iErr = errno;
    setenv("UPDATE_FORBID_INIT_SIGNAL", "1", 1);
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iErr, EPERM);
    errno = 0;
    EXPECT_EQ(PLATFORM_KillInit(0), -1);
    EXPECT_EQ(errno, EPERM);
}
