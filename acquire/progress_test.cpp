#include "acquire/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// A fresh device root and progress state for each test (no rate file, status file, package or
// rate reserve left by another).
class Progress : public DeviceRootTest {};

}  // namespace

TEST_F(Progress, StatusRecordIsReplacedWithoutStaleDigits) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:1,DownladRate:0");
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.uiDownloadRate = 37;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:37");
    // Going from 37 to 3 shortens the text by one character. Overwriting in place without
    // truncating would leave the 7 behind and still read as 37.
    g_stDownloadInfo.uiDownloadRate = 3;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:3");
    // Every status write publishes 0 (nothing to fold: no cloud download started here).
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "0");
}

TEST_F(Progress, RateFileHoldsDigitsOnlyAndRepeatsAreHarmless) {
    UPDATE_SetUpdateRate(60);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "60");
    UPDATE_SetUpdateRate(100);
    UPDATE_SetUpdateRate(100);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "100");
    UPDATE_STATE_S stState = UPDATE_GetUpdateState();
    EXPECT_EQ(stState.iErrCode, 0);
    EXPECT_EQ(stState.uiRate, 100u);
}

TEST_F(Progress, FailureNeverFoldsAndSticks) {
    std::strcpy(g_stDownloadInfo.szUrl, "http://127.0.0.1/Program.bin");
    WriteDev(UPDATE_DOWNLOAD_STAT_FILE, "Stat:0,DownladRate:100");
    // Averaged with the stored 100, 101 would become (101 + 100) / 2 = 100 in whole numbers, and a
    // failure would read as success.
    UPDATE_SetUpdateRate(101);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
    // A later progress value does not clear the failure code.
    UPDATE_SetUpdateRate(20);
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
}

TEST_F(Progress, FoldingAfterACloudDownload) {
    std::strcpy(g_stDownloadInfo.szUrl, "http://127.0.0.1/Program.bin");
    WriteDev(UPDATE_DOWNLOAD_STAT_FILE, "Stat:0,DownladRate:100");
    // The published value is the mean of the download rate and the new rate: (100 + 20) / 2 = 60,
    // (100 + 60) / 2 = 80, (100 + 100) / 2 = 100. The garbage case below gives (0 + 50) / 2 = 25.
    const unsigned auiIn[] = {20, 60, 100};
    const char *apszOut[] = {"60", "80", "100"};
    for (int i = 0; i < 3; ++i) {
        UPDATE_SetUpdateRate(auiIn[i]);
        EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), apszOut[i]);
    }
    // Unparsable content folds as status 0, rate 0.
    WriteDev(UPDATE_DOWNLOAD_STAT_FILE, "garbage");
    UPDATE_SetUpdateRate(50);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "25");
}

TEST_F(Progress, MissingStatusFileAfterACloudDownloadIsAFailedDownload) {
    std::strcpy(g_stDownloadInfo.szUrl, "http://127.0.0.1/Program.bin");
    WriteDev(UPDATE_LOCAL_BIN, "partial");
    // SetUp removed the status file and the URL is set, so the 50 is turned into failure 101 and
    // the partial binary is deleted.
    UPDATE_SetUpdateRate(50);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
    struct stat stStat {};
    EXPECT_NE(PLATFORM_Stat(UPDATE_LOCAL_BIN, &stStat), 0);
}

TEST_F(Progress, ReadDownloadStatMissingFileIsStatusFour) {
    // Starting from 9 shows that the call itself stores the 0 and the 4.
    unsigned uiRate = 9;
    unsigned uiStat = 9;
    UPDATE_ReadDownloadStat(&uiRate, &uiStat);
    EXPECT_EQ(uiStat, 4u);
    EXPECT_EQ(uiRate, 0u);
}

namespace {

// Returns 0 when the file cannot be examined.
ino_t InodeOf(const char *pszDevPath) {
    struct stat stStat {};
    return PLATFORM_Stat(pszDevPath, &stStat) == 0 ? stStat.st_ino : 0;
}

// Names in /tmp that are neither of the two progress files (a scratch file left behind).
std::vector<std::string> Leftovers() {
    std::vector<std::string> vecNames;
    if (DIR *pDir = opendir(PLATFORM_MapPath("/tmp").c_str())) {
        while (dirent *pEntry = readdir(pDir)) {
            std::string strName = pEntry->d_name;
            if (strName.find(".new") != std::string::npos) vecNames.push_back(strName);
        }
        closedir(pDir);
    }
    return vecNames;
}

}  // namespace

// Each record replaces the file whole (a new file renamed over it), so a reader that has the old
// one open keeps reading the old record, and no scratch file stays behind.
TEST_F(Progress, EveryRecordReplacesTheFileWhole) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    // Puts 20 in the rate file so that the 0 published by the next status write is a change and
    // replaces that file too.
    UPDATE_SetUpdateRate(20);
    std::ifstream oldStat(PLATFORM_MapPath(UPDATE_DOWNLOAD_STAT_FILE));
    std::ifstream oldRate(PLATFORM_MapPath(UPDATE_RATE_FILE));
    ino_t inoStat = InodeOf(UPDATE_DOWNLOAD_STAT_FILE);
    ino_t inoRate = InodeOf(UPDATE_RATE_FILE);
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.uiDownloadRate = 99;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    // The open streams keep the old inodes in use, so their numbers cannot be given to the new
    // files.
    EXPECT_NE(InodeOf(UPDATE_DOWNLOAD_STAT_FILE), inoStat);
    EXPECT_NE(InodeOf(UPDATE_RATE_FILE), inoRate);
    std::string strOldStat, strOldRate;
    // The first read happens after the replacement, so an in-place rewrite would show the new text
    // here.
    std::getline(oldStat, strOldStat);
    std::getline(oldRate, strOldRate);
    EXPECT_EQ(strOldStat, "Stat:1,DownladRate:0");
    EXPECT_EQ(strOldRate, "20");
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:99");
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "0");
    EXPECT_TRUE(Leftovers().empty());
}

// A reader that locks the status file to read it is waited for.
TEST_F(Progress, StatusWriterWaitsForAReaderThatLocksTheFile) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    int iFd = ::open(PLATFORM_MapPath(UPDATE_DOWNLOAD_STAT_FILE).c_str(), O_RDONLY);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(flock(iFd, LOCK_EX), 0);
    // An flock belongs to the open file description, so this thread can release the lock taken
    // through the same descriptor.
    std::thread reader([iFd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flock(iFd, LOCK_UN);
    });
    auto tStart = std::chrono::steady_clock::now();
    // The record has to differ from the one on file, or the write would be skipped and never meet
    // the lock.
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.uiDownloadRate = 5;
    EXPECT_EQ(UPDATE_WriteDownloadStat(), 0);
    // The 300 ms sleep may begin shortly before the clock is read, hence the 50 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(250));
    reader.join();
    ::close(iFd);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:5");
}

// A record that cannot take the file's place fails as a write, and leaves no scratch file.
TEST_F(Progress, ARecordThatCannotReplaceTheFileIsAFailedWrite) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    // The files' places are held by folders with something in them.
    for (const char *pszPath : {UPDATE_DOWNLOAD_STAT_FILE, UPDATE_RATE_FILE}) {
        PLATFORM_Unlink(pszPath);
        ASSERT_EQ(PLATFORM_MkdirAll((std::string(pszPath) + "/x").c_str(), 0755), 0);
    }
    testing::internal::CaptureStdout();
    // The record is unchanged since the initial write, but the file no longer holds it, so a write
    // is still attempted.
    EXPECT_EQ(UPDATE_WriteDownloadStat(), -1);
    UPDATE_SetUpdateRate(60);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("failed to write\n"), std::string::npos) << strOut;
    EXPECT_TRUE(Leftovers().empty());
    // The state still follows the publication.
    EXPECT_EQ(UPDATE_GetUpdateState().uiRate, 60u);
    // Unlinking does not remove a directory, so the folders must go here or they would block the
    // files of later tests.
    for (const char *pszPath : {UPDATE_DOWNLOAD_STAT_FILE, UPDATE_RATE_FILE}) {
        std::string strCmd = "rm -rf " + PLATFORM_MapPath(pszPath);
        ASSERT_EQ(std::system(strCmd.c_str()), 0);
    }
}

TEST_F(Progress, AFullTmpStillShows101FromTheKeptRecord) {
    UPDATE_SetUpdateRate(20);
    ASSERT_EQ(UPDATE_ReserveFailRecord(), 0);
    EXPECT_EQ(ReadDev(UPDATE_RATE_RESERVE), "101");
    // A progress value that finds no room is lost; the kept record stays for the failure.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::WRITE, 1, ENOSPC);
    UPDATE_SetUpdateRate(60);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "20");
    EXPECT_TRUE(ExistsDev(UPDATE_RATE_RESERVE));
    // The failure that finds no room is published by the rename, which takes none.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::WRITE, 1, ENOSPC);
    UPDATE_SetUpdateRate(101);
    PLATFORM_ClearFaults();
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "101");
    EXPECT_FALSE(ExistsDev(UPDATE_RATE_RESERVE));
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
    EXPECT_TRUE(Leftovers().empty());
    // Published once, the same failure is not written again; a new reserve is made and released.
    UPDATE_SetUpdateRate(101);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "101");
    ASSERT_EQ(UPDATE_ReserveFailRecord(), 0);
    UPDATE_ReleaseFailRecord();
    EXPECT_FALSE(ExistsDev(UPDATE_RATE_RESERVE));
}
