#include "install/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/text.h"
#include "package/identity.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/mtd.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

void PutProc(const char *pszDevPath, const char *pszText) {
    PLATFORM_MkdirAll("/proc", 0755);
    std::string strHost = PLATFORM_MapPath(pszDevPath);
    if (pszText == nullptr) {
        unlink(strHost.c_str());
        return;
    }
    std::ofstream(strHost) << pszText << "\n";
}

// The standard CRC-32 (reflected, polynomial 0xEDB88320), bit by bit, as boot-loader tools
// compute it.
uint32_t ReferenceCrc(const std::string &strData) {
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (unsigned char c : strData) {
        ulCrc ^= c;
        for (int i = 0; i < 8; ++i) ulCrc = (ulCrc >> 1) ^ (0xEDB88320u & (0u - (ulCrc & 1u)));
    }
    return ~ulCrc;
}

uint32_t StoredCrc(const std::string &strImage) {
    uint32_t ulCrc = 0;
    for (int i = 3; i >= 0; --i) ulCrc = (ulCrc << 8) | static_cast<unsigned char>(strImage[i]);
    return ulCrc;
}

TEST(NeedUpdateEnv, ProductLineBoardImageAndBootLoaderRevision) {
    struct Case {
        const char *pszInner, *pszBoard, *pszPub, *pszUboot;
        int iRet;
        const char *pszOut;
    } astCases[] = {
        {"XXXXK518L204D07.1", "HXQ-T514", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@32-C", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@64-C", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@32-CX", "B3121P20", "V1.57", 1, "Image need to update env\n"},
        {"WPLZK518L102D19", "HXQ-T514", "B3121P20", "0058", 1, "Image need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P14", "0058", 1, "Image need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P15", "V1.57", 1, "Local need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3123P00", "V1.57", 1, "Local need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P15", "0058", 0, ""},
        {"QMXTK518L204D07", "HXQ-T514", "B3123P00", nullptr, 0, ""},  // "Unknown"
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(std::string(stCase.pszPub) + " " + (stCase.pszUboot ? stCase.pszUboot : "-"));
        FUNC_CopyText(g_szLocalInnerVersion, stCase.pszInner);
        FUNC_CopyText(g_szImagePubVersion, stCase.pszPub);
        PutProc("/proc/board_type", stCase.pszBoard);
        PutProc("/proc/uboot_rev", stCase.pszUboot);
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_NeedUpdateEnv(), stCase.iRet);
        EXPECT_EQ(stCapture.Text(), stCase.pszOut);
    }
}

class EnvCrcTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLATFORM_ClearFaults();
        PLATFORM_MkdirAll("/dev", 0755);
        FUNC_CopyText(g_szImagePubVersion, "B3121P20");
    }
    void TearDown() override { PLATFORM_ClearFaults(); }
    // An environment partition holding variables (and a stale checksum).
    std::string MakeEnvDevice(const char *pszDev, uint32_t ulSize, char cSeed,
                              PLATFORM_MTD_DESC_S stDesc = {}) {
        stDesc.bNand = true;
        stDesc.ulSize = ulSize;
        stDesc.ulEraseSize = 0x20000;
        stDesc.ulWriteSize = 2048;
        std::string strHost = PLATFORM_MapPath(pszDev);
        EXPECT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
        std::string strImage(ulSize, '\0');
        for (size_t i = 0; i < strImage.size(); ++i) strImage[i] = static_cast<char>(cSeed + i % 251);
        static const char kVars[] = "bootargs=console=ttyS0\0bootcmd=nand read\0\0";
        const std::string strVars(kVars, sizeof(kVars) - 1);
        strImage.replace(4, strVars.size(), strVars);
        std::ofstream(strHost, std::ios::binary) << strImage;
        return strImage;
    }
    static std::string Read(const char *pszDev) { return ReadDev(pszDev); }
};

TEST_F(EnvCrcTest, BothCopiesGetAValidChecksumAndNothingElseChanges) {
    struct Case {
        const char *pszPub;
        uint32_t ulEnvSize;
    } astCases[] = {{"B3121P20", 0x80000}, {"B3122P15", 0x20000}};
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszPub);
        FUNC_CopyText(g_szImagePubVersion, stCase.pszPub);
        std::string strMain = MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
        std::string strBak = MakeEnvDevice("/dev/mtd7", 0x80000, 'k');
        ASSERT_EQ(UPDATE_UpdateEnvCrc(), 0);
        for (const auto &[pszDev, strBefore] : {std::pair{"/dev/mtd2", strMain}, std::pair{"/dev/mtd7", strBak}}) {
            std::string strAfter = Read(pszDev);
            ASSERT_EQ(strAfter.size(), strBefore.size());
            EXPECT_EQ(StoredCrc(strAfter), ReferenceCrc(strAfter.substr(4, stCase.ulEnvSize - 4))) << pszDev;
            EXPECT_EQ(strAfter.substr(4), strBefore.substr(4)) << pszDev;
        }
    }
}

TEST_F(EnvCrcTest, BothCopiesAreErasedBeforeEitherIsWritten) {
    MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    MakeEnvDevice("/dev/mtd7", 0x80000, 'k');
    // The very first write (the main copy's) fails: both copies are erased by then.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_WRITE, 1, EIO);
    StdoutCapture stCapture;
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
    EXPECT_EQ(stCapture.Text(), "Failed to wirte bakenv");
    EXPECT_EQ(Read("/dev/mtd2"), std::string(0x80000, '\xFF'));
    EXPECT_EQ(Read("/dev/mtd7"), std::string(0x80000, '\xFF'));
}

TEST_F(EnvCrcTest, TheMainCopyIsWrittenBeforeTheBackup) {
    std::string strMain = MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    PLATFORM_MTD_DESC_S stFail;
    stFail.ulFailWrite = 1;
    MakeEnvDevice("/dev/mtd7", 0x80000, 'k', stFail);
    StdoutCapture stCapture;
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
    EXPECT_EQ(stCapture.Text(), "Failed to wirte bakenv");
    std::string strAfter = Read("/dev/mtd2");
    EXPECT_EQ(strAfter.substr(4), strMain.substr(4));
    EXPECT_EQ(StoredCrc(strAfter), ReferenceCrc(strAfter.substr(4)));
    EXPECT_EQ(Read("/dev/mtd7"), std::string(0x80000, '\xFF'));
}

TEST_F(EnvCrcTest, AShortWriteIsAFailure) {
    MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    MakeEnvDevice("/dev/mtd7", 0x80000, 'k');
    // The main copy's third piece fails after two went in.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_WRITE, 3, EIO);
    StdoutCapture stCapture;
    EXPECT_NE(UPDATE_UpdateEnvCrc(), 0);
    EXPECT_EQ(stCapture.Text(), "Failed to wirte bakenv");
}

TEST_F(EnvCrcTest, AnEraseFaultOnTheBackupKeepsTheMainCopy) {
    std::string strMain = MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    PLATFORM_MTD_DESC_S stFail;
    stFail.ulFailErase = 1;
    std::string strBak = MakeEnvDevice("/dev/mtd7", 0x80000, 'k', stFail);
    StdoutCapture stCapture;
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
    EXPECT_EQ(stCapture.Text(), "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
    std::string strAfter = Read("/dev/mtd2");
    EXPECT_EQ(strAfter.substr(4), strMain.substr(4));
    EXPECT_EQ(StoredCrc(strAfter), ReferenceCrc(strAfter.substr(4)));
    EXPECT_EQ(Read("/dev/mtd7"), strBak);
}

TEST_F(EnvCrcTest, OpenAndEraseFailures) {
    MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    unlink(PLATFORM_MapPath("/dev/mtd7").c_str());
    {
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
        EXPECT_EQ(stCapture.Text(), "Failed to open /dev/mtd7\n");
    }
    unlink(PLATFORM_MapPath("/dev/mtd2").c_str());
    {
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
        EXPECT_EQ(stCapture.Text(), "Failed to open /dev/mtd2\n");
    }
    std::string strMain = MakeEnvDevice("/dev/mtd2", 0x80000, 'a');
    MakeEnvDevice("/dev/mtd7", 0x80000, 'k');
    PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_ERASE, 1, EIO);
    {
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
        EXPECT_EQ(stCapture.Text(), "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
    }
    EXPECT_EQ(Read("/dev/mtd2"), strMain);
}

}  // namespace
