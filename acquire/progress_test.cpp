#include "acquire/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/types.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        UPDATE_ResetProgressState();
        PLATFORM_Unlink(UPDATE_RATE_FILE);
        PLATFORM_Unlink(UPDATE_DOWNLOAD_STAT_FILE);
        PLATFORM_Unlink(UPDATE_LOCAL_BIN);
    }
    void TearDown() override { UPDATE_ResetProgressState(); }
};

}  // namespace

TEST_F(Progress, StatusRecordIsReplacedWithoutStaleDigits) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadInfo), 0);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:1,DownladRate:0");
    g_stDownloadInfo.uiStat = 0;
    g_stDownloadInfo.uiDownloadRate = 37;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadDev(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:37");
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
    UPDATE_SetUpdateRate(50);
    EXPECT_EQ(ReadDev(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, -1);
    struct stat stStat {};
    EXPECT_NE(PLATFORM_Stat(UPDATE_LOCAL_BIN, &stStat), 0);
}

TEST_F(Progress, ReadDownloadStatMissingFileIsStatusFour) {
    unsigned uiRate = 9;
    unsigned uiStat = 9;
    UPDATE_ReadDownloadStat(&uiRate, &uiStat);
    EXPECT_EQ(uiStat, 4u);
    EXPECT_EQ(uiRate, 0u);
}
