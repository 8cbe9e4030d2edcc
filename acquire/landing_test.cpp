#include "acquire/landing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "acquire/http.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class LandingTest : public DeviceRootTest {
protected:
    void TearDown() override {
        UPDATE_EndRunDir(false);
        UPDATE_SetTmpRoomForTest(-1);
        DeviceRootTest::TearDown();
    }
    static std::string Land() {
        char szLanded[UPDATE_PATH_LEN] = {0};
        if (UPDATE_LandFetched(UPDATE_TRANS_TFTP, std::strcpy(szLanded, UPDATE_LOCAL_BIN)) != 0)
            return "";
        return szLanded;
    }
};

// A fetched package is moved by a rename into a folder of the run's own (mode 0700), whose file
// counts as one only the updater can change; at the end it goes back, or away.
TEST_F(LandingTest, AFetchedPackageIsMovedIntoTheRunsFolderAndBackAtTheEnd) {
    WriteDev("/tmp/Program.bin", "package", 0644);
    struct stat stBefore {};
    ASSERT_EQ(PLATFORM_Stat("/tmp/Program.bin", &stBefore), 0);
    const std::string strLanded = Land();
    ASSERT_FALSE(strLanded.empty());
    EXPECT_EQ(strLanded, std::string(UPDATE_RunDir()) + "/Program.bin");
    EXPECT_EQ(strLanded.rfind("/tmp/update-run.", 0), 0u) << strLanded;
    struct stat st {};
    ASSERT_EQ(PLATFORM_Stat(UPDATE_RunDir(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(PLATFORM_Stat(strLanded.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, stBefore.st_ino) << "a rename, not a copy";
    EXPECT_FALSE(ExistsDev("/tmp/Program.bin"));
    EXPECT_TRUE(UPDATE_PackageIsPrivate(strLanded.c_str()));
    // The folder given with its slash, as the hand-over's words give it.
    EXPECT_TRUE(UPDATE_PackageIsPrivate((std::string(UPDATE_RunDir()) + "//Program.bin").c_str()));

    const std::string strDir = UPDATE_RunDir();
    UPDATE_EndRunDir(true);
    EXPECT_EQ(ReadDev("/tmp/Program.bin"), "package");
    EXPECT_FALSE(ExistsDev(strDir));
    ASSERT_FALSE(Land().empty());
    UPDATE_EndRunDir(false);
    EXPECT_FALSE(ExistsDev("/tmp/Program.bin"));

    // Other kinds leave their package where it is.
    char szLocal[UPDATE_PATH_LEN] = "/data/Program.bin";
    EXPECT_EQ(UPDATE_LandFetched(UPDATE_TRANS_LOCAL, szLocal), 0);
    EXPECT_STREQ(szLocal, "/data/Program.bin");
}

// A fetched file that someone else may still write (another name of it, group or other write
// permission, another owner) is not used.
TEST_F(LandingTest, AFileOthersCanStillWriteIsRefused) {
    struct Case {
        const char *pszWhat;
        void (*pfnSpoil)();
    } astCases[] = {
        {"a second name", [] { PLATFORM_Link("/tmp/Program.bin", "/tmp/second"); }},
        {"group write", [] { PLATFORM_Chmod("/tmp/Program.bin", 0664); }},
        {"another owner",
         [] { ASSERT_EQ(::chown(PLATFORM_MapPath("/tmp/Program.bin").c_str(), 4321, 4321), 0); }},
    };
    for (const Case &stCase : astCases) {
        SCOPED_TRACE(stCase.pszWhat);
        PLATFORM_Unlink("/tmp/second");
        WriteDev("/tmp/Program.bin", "package", 0644);
        stCase.pfnSpoil();
        EXPECT_EQ(Land(), "");
        EXPECT_NE(Log().Since().find("/tmp/Program.bin is not a file only the updater can write"),
                  std::string::npos);
        EXPECT_FALSE(ExistsDev(std::string(UPDATE_RunDir()) + "/Program.bin"));
    }
}

// Only a run's folder holds a package that a second read gives unchanged: not a removable medium
// or a folder named like a run's that is not the updater's alone.
TEST_F(LandingTest, OnlyARunsFolderIsPrivate) {
    WriteDev("/data/Program.bin", "package", 0600);
    EXPECT_FALSE(UPDATE_PackageIsPrivate("/data/Program.bin"));
    WriteDev("/tmp/update-run.AbCdEf/Program.bin", "package", 0600);
    ASSERT_EQ(PLATFORM_Chmod("/tmp/update-run.AbCdEf", 0755), 0);
    EXPECT_FALSE(UPDATE_PackageIsPrivate("/tmp/update-run.AbCdEf/Program.bin"));
    ASSERT_EQ(PLATFORM_Chmod("/tmp/update-run.AbCdEf", 0700), 0);
    EXPECT_TRUE(UPDATE_PackageIsPrivate("/tmp/update-run.AbCdEf/Program.bin"));
    WriteDev("/tmp/update-run.AbCdEf/sub/Program.bin", "package", 0600);
    EXPECT_FALSE(UPDATE_PackageIsPrivate("/tmp/update-run.AbCdEf/sub/Program.bin"));
    ASSERT_EQ(::symlink(PLATFORM_MapPath("/data/Program.bin").c_str(),
                        PLATFORM_MapPath("/tmp/update-run.AbCdEf/Link.bin").c_str()),
              0);
    EXPECT_FALSE(UPDATE_PackageIsPrivate("/tmp/update-run.AbCdEf/Link.bin"));
}

// The folders of runs before (a killed run leaves its own) go; this run's and others' stay.
TEST_F(LandingTest, RunFoldersLeftBehindAreRemoved) {
    WriteDev("/tmp/update-run.Left01/Program.bin", "old package");
    WriteDev("/tmp/update-run.Other1/x", "x");
    ASSERT_EQ(::chown(PLATFORM_MapPath("/tmp/update-run.Other1").c_str(), 4321, 4321), 0);
    WriteDev("/tmp/keep.txt", "x");
    const std::string strOwn = UPDATE_RunDir();
    UPDATE_RemoveLeftRunDirs();
    EXPECT_FALSE(ExistsDev("/tmp/update-run.Left01"));
    EXPECT_TRUE(ExistsDev("/tmp/update-run.Other1/x"));
    EXPECT_TRUE(ExistsDev(strOwn));
    EXPECT_TRUE(ExistsDev("/tmp/keep.txt"));
}

// The room rule: the package and what the run still puts in /tmp, besides the reserve.
TEST_F(LandingTest, RoomIsWhatTmpOffersLessTheReserve) {
    UPDATE_SetTmpRoomForTest(5000);
    EXPECT_TRUE(UPDATE_TmpHasRoomFor(5000));
    EXPECT_FALSE(UPDATE_TmpHasRoomFor(5001));
    UPDATE_SetTmpRoomForTest(-1);
    EXPECT_GE(UPDATE_TmpRoom(), 0);
}

}  // namespace
