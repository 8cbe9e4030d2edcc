// The fault table of the seam: the kinds of file-system calls it can fail, and the filters that
// make "the n-th call" count only one thread's calls or one file's.
#include "platform/fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "platform/device.h"
#include "tests/unit/support.h"

using testsupport::DeviceRootTest;

namespace {

class FaultTest : public DeviceRootTest {};

// One seam call of each file-system kind and what must still be there when it failed.
struct FsCallCase {
    const char *pszName;
    PLATFORM_FAULT_E enKind;
    std::function<int()> fnCall;
    const char *pszStillThere;  // a device path the failed call left in place
};

TEST_F(FaultTest, EachFileSystemKindFailsItsCallWithTheErrnoAndDoesNothing) {
    struct stat stStat {};
    const FsCallCase astCases[] = {
        {"rename", PLATFORM_FAULT_E::RENAME, [] { return PLATFORM_Rename("/tmp/a", "/tmp/b"); },
         "/tmp/a"},
        {"link", PLATFORM_FAULT_E::LINK, [] { return PLATFORM_Link("/tmp/a", "/tmp/b"); },
         "/tmp/a"},
        {"unlink", PLATFORM_FAULT_E::UNLINK, [] { return PLATFORM_Unlink("/tmp/a"); }, "/tmp/a"},
        {"stat", PLATFORM_FAULT_E::STAT, [&] { return PLATFORM_Stat("/tmp/a", &stStat); },
         "/tmp/a"},
        {"lstat", PLATFORM_FAULT_E::STAT, [&] { return PLATFORM_Lstat("/tmp/a", &stStat); },
         "/tmp/a"},
    };
    for (const FsCallCase &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Write("/tmp/a", "x");
        ::unlink(Host("/tmp/b").c_str());
        PLATFORM_InjectFault(stCase.enKind, 2, EROFS);
        // The first call goes through (and is undone), the second fails.
        ASSERT_EQ(stCase.fnCall(), 0);
        Write("/tmp/a", "x");
        ::unlink(Host("/tmp/b").c_str());
        errno = 0;
        EXPECT_EQ(stCase.fnCall(), -1);
        EXPECT_EQ(errno, EROFS);
        EXPECT_TRUE(Exists(stCase.pszStillThere));
        EXPECT_FALSE(Exists("/tmp/b"));
        EXPECT_FALSE(PLATFORM_FaultPending(stCase.enKind));
        // Fired once: the next call goes through again.
        EXPECT_EQ(stCase.fnCall(), 0);
        PLATFORM_ClearFaults();
    }
}

TEST_F(FaultTest, AThreadFilterCountsOnlyThatThreadsCalls) {
    Write("/tmp/data", std::string(64, 'd'));
    int iFd = PLATFORM_Open("/tmp/data", O_RDONLY);
    ASSERT_GE(iFd, 0);
    char acBuf[8];
    // The fault is this thread's second read; another thread reads in between and neither takes
    // the fault nor moves the count.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 2, EIO, {std::this_thread::get_id(), ""});
    EXPECT_EQ(PLATFORM_Read(iFd, acBuf, sizeof(acBuf)), 8);
    ssize_t aiOther[3] = {0, 0, 0};
    std::thread thOther([&] {
        for (ssize_t &iGot : aiOther) iGot = PLATFORM_Read(iFd, acBuf, sizeof(acBuf));
    });
    thOther.join();
    for (ssize_t iGot : aiOther) EXPECT_EQ(iGot, 8);
    EXPECT_TRUE(PLATFORM_FaultPending(PLATFORM_FAULT_E::READ));
    EXPECT_EQ(PLATFORM_Read(iFd, acBuf, sizeof(acBuf)), -1);
    EXPECT_EQ(errno, EIO);
    ::close(iFd);
}

TEST_F(FaultTest, APathFilterCountsOnlyCallsOnThatFile) {
    Write("/tmp/one", std::string(64, '1'));
    Write("/tmp/two", std::string(64, '2'));
    int iOne = PLATFORM_Open("/tmp/one", O_RDONLY);
    int iTwo = PLATFORM_Open("/tmp/two", O_RDONLY);
    ASSERT_GE(iOne, 0);
    ASSERT_GE(iTwo, 0);
    char acBuf[8];
    // Reads: the path of the descriptor, as a device path (the root's own path does not count).
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 2, EIO, {{}, "/tmp/two"});
    EXPECT_EQ(PLATFORM_Read(iOne, acBuf, sizeof(acBuf)), 8);
    EXPECT_EQ(PLATFORM_Read(iTwo, acBuf, sizeof(acBuf)), 8);
    EXPECT_EQ(PLATFORM_Read(iOne, acBuf, sizeof(acBuf)), 8);
    EXPECT_EQ(PLATFORM_Read(iTwo, acBuf, sizeof(acBuf)), -1);
    EXPECT_EQ(errno, EIO);
    ::close(iOne);
    ::close(iTwo);
    // Opens and renames: the path given (for a rename either of the two).
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 1, ENOSPC, {{}, "two"});
    int iFd = PLATFORM_Open("/tmp/one", O_RDONLY);
    EXPECT_GE(iFd, 0);
    if (iFd >= 0) ::close(iFd);
    EXPECT_EQ(PLATFORM_Open("/tmp/two", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOSPC);
    PLATFORM_InjectFault(PLATFORM_FAULT_E::RENAME, 1, EXDEV, {{}, "/tmp/three"});
    EXPECT_EQ(PLATFORM_Rename("/tmp/one", "/tmp/four"), 0);
    EXPECT_EQ(PLATFORM_Rename("/tmp/four", "/tmp/three"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(Exists("/tmp/four"));
}

}  // namespace
