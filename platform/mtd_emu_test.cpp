#include "platform/mtd_emu.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/mtd.h"

namespace {

std::string Slurp(const std::string &strPath) {
    std::ifstream stIn(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
}

TEST(MtdDesc, FormatIsDecimalWithOptionalKeysOnlyWhenSet) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.bNand = true;
    stDesc.ulSize = 0x800000;
    stDesc.ulEraseSize = 0x20000;
    stDesc.ulWriteSize = 2048;
    stDesc.aulBadBlocks = {0x40000, 0x100000};
    stDesc.astLocked = {{0, 0x20000}};
    stDesc.ulFailWrite = 3;
    stDesc.astOther = {{"label", "boot"}};
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stDesc),
              "type=nand\nsize=8388608\nerasesize=131072\nwritesize=2048\n"
              "badblocks=262144,1048576\nlocked=0+131072\nfail_write=3\n"
              "erase_count=0\nwrite_count=0\nlabel=boot\n");

    stDesc = PLATFORM_MTD_DESC_S();
    stDesc.bNand = false;
    stDesc.ulSize = 0x20000;
    stDesc.ulEraseSize = 0x10000;
    stDesc.ulWriteSize = 1;
    stDesc.astStuck = {{100, 4}, {0x10000, 1}};
    stDesc.bNoBbt = true;
    stDesc.ulFailErase = 2;
    stDesc.ulEraseCount = 5;
    stDesc.ulWriteCount = 7;
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stDesc),
              "type=nor\nsize=131072\nerasesize=65536\nwritesize=1\nbadblocks=\nlocked=\n"
              "stuck=100+4,65536+1\nbbt=none\nfail_erase=2\nerase_count=5\nwrite_count=7\n");
}

TEST(MtdDesc, ParsedTextFormatsBackTheSameValues) {
    const std::string strText =
        "# made by hand\n"
        "type=nand\r\n"
        "size=0x800000\n"
        "\n"
        "erasesize=0x20000 \n"
        "badblocks=0x40000,,1048576\n"
        "locked=0+0x20000,0x60000+131072\n"
        "stuck=8292+4\n"
        "bbt=none\n"
        "fail_erase=2\n"
        "fail_write=3\n"
        "erase_count=4\n"
        "write_count=7\n"
        "label=a=b\n";
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(strText, &stDesc));
    EXPECT_TRUE(stDesc.bNand);
    EXPECT_EQ(stDesc.ulSize, 0x800000u);
    EXPECT_EQ(stDesc.ulEraseSize, 0x20000u);
    EXPECT_EQ(stDesc.ulWriteSize, 2048u);  // the NAND default
    EXPECT_EQ(stDesc.aulBadBlocks, (std::vector<uint32_t>{0x40000, 0x100000}));
    EXPECT_EQ(stDesc.astLocked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x20000}, {0x60000, 0x20000}}));
    EXPECT_EQ(stDesc.astStuck, (std::vector<std::pair<uint32_t, uint32_t>>{{8292, 4}}));
    EXPECT_TRUE(stDesc.bNoBbt);
    EXPECT_EQ(stDesc.ulFailErase, 2u);
    EXPECT_EQ(stDesc.ulFailWrite, 3u);
    EXPECT_EQ(stDesc.ulEraseCount, 4u);
    EXPECT_EQ(stDesc.ulWriteCount, 7u);
    EXPECT_EQ(stDesc.astOther, (std::vector<std::pair<std::string, std::string>>{{"label", "a=b"}}));

    PLATFORM_MTD_DESC_S stBack;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(PLATFORM_MtdFormatDesc(stDesc), &stBack));
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stBack), PLATFORM_MtdFormatDesc(stDesc));

    // NOR writes bytes.
    ASSERT_TRUE(PLATFORM_MtdParseDesc("type=nor\nsize=65536\nerasesize=65536\n", &stDesc));
    EXPECT_EQ(stDesc.ulWriteSize, 1u);
}

TEST(MtdDesc, MalformedTextsAreRefused) {
    const std::string strBase = "type=nand\nsize=0x100000\nerasesize=0x20000\n";
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(strBase, &stDesc));
    for (const char *pszBad : {"size\n", "=3\n", "size=-1\n", "size= 1\n", "size=0x1000000000\n",
                               "badblocks=1,x\n", "erasesize=0x\n", "locked=5\n", "stuck=1+\n",
                               "type=emmc\n", "write_count=seven\n"}) {
        EXPECT_FALSE(PLATFORM_MtdParseDesc(strBase + pszBad, &stDesc)) << pszBad;
    }
    // No usable geometry.
    for (const char *pszBad : {"size=0x100000\nerasesize=0x20000\n",         // no type
                               "type=nand\nerasesize=0x20000\n",             // no size
                               "type=nand\nsize=0x100000\n",                 // no erase size
                               "type=nand\nsize=0x110000\nerasesize=0x20000\n",
                               "type=nor\nsize=0x20000\nerasesize=0x10000\nwritesize=3\n"}) {
        EXPECT_FALSE(PLATFORM_MtdParseDesc(pszBad, &stDesc)) << pszBad;
    }
    // A refused value leaves the description as it was.
    stDesc.ulSize = 7;
    EXPECT_FALSE(PLATFORM_MtdSetDescKey(&stDesc, "size", "0x"));
    EXPECT_EQ(stDesc.ulSize, 7u);
}

TEST(MtdDesc, NumbersAreWholeUnsignedNumbers) {
    struct Case {
        const char *pszText;
        bool bOk;
        uint64_t ullValue;
    } astCases[] = {{"0", true, 0},      {"131072", true, 131072}, {"0x20000", true, 0x20000},
                    {"010", true, 8},    {"", false, 0},           {"-1", false, 0},
                    {"+1", false, 0},    {"12k", false, 0},        {" 1", false, 0},
                    {"1 ", false, 0},    {"0x", false, 0},         {"99999999999999999999", false, 0}};
    for (const auto &stCase : astCases) {
        uint64_t ull = 99;
        EXPECT_EQ(PLATFORM_ParseNumber(stCase.pszText, &ull), stCase.bOk) << stCase.pszText;
        EXPECT_EQ(ull, stCase.bOk ? stCase.ullValue : 99u) << stCase.pszText;
    }
}

// ---- one device, several processes ---------------------------------------------------------------

class EmuShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string strTemplate = PLATFORM_MapPath("/tmp") + "/emu_test.XXXXXX";
        ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
        m_strDir = strTemplate;
        m_strDev = m_strDir + "/mtd4";
    }
    void TearDown() override {
        std::string strCmd = "rm -rf '" + m_strDir + "'";
        ASSERT_EQ(std::system(strCmd.c_str()), 0);
    }
    void Make(PLATFORM_MTD_DESC_S stDesc) {
        stDesc.bNand = true;
        stDesc.ulSize = 0x100000;
        stDesc.ulEraseSize = 0x20000;
        stDesc.ulWriteSize = 2048;
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(m_strDev, stDesc), 0);
    }
    int Open() const { return PLATFORM_MtdOpen(m_strDev.c_str(), O_RDWR); }
    static ssize_t WritePage(int iFd, uint32_t ulAt) {
        std::vector<unsigned char> aucPage(2048, 0x5A);
        if (PLATFORM_MtdLseek(iFd, ulAt, SEEK_SET) != static_cast<off_t>(ulAt)) return -2;
        return PLATFORM_MtdWrite(iFd, aucPage.data(), aucPage.size());
    }
    // Runs fnChild in a forked process and returns its exit status (fnChild ends it).
    static int InChild(const std::function<void()> &fnChild) {
        pid_t pid = fork();
        if (pid == 0) {
            fnChild();
            _exit(99);
        }
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    PLATFORM_MTD_DESC_S Desc() const {
        PLATFORM_MTD_DESC_S stDesc;
        EXPECT_EQ(PLATFORM_MtdReadDesc(m_strDev, &stDesc), 0);
        return stDesc;
    }
    std::string m_strDir;
    std::string m_strDev;
};

TEST_F(EmuShareTest, TheNthWriteFailsWhicheverProcessMakesIt) {
    // The updater's tools run one after the other on a device: the count goes on across them.
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.ulFailWrite = 4;
    Make(stDesc);
    int iFd = Open();
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(WritePage(iFd, 0), 2048);  // 1st
    EXPECT_EQ(InChild([&] {
                  int iChild = Open();
                  bool bOk = WritePage(iChild, 0x800) == 2048 && WritePage(iChild, 0x1000) == 2048;
                  PLATFORM_MtdClose(iChild);
                  _exit(bOk ? 0 : 1);
              }),
              0);  // 2nd and 3rd
    errno = 0;
    EXPECT_EQ(WritePage(iFd, 0x1800), -1);  // 4th
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(WritePage(iFd, 0x1800), 2048);  // 5th
    PLATFORM_MtdClose(iFd);
    EXPECT_EQ(Desc().ulWriteCount, 5u);
}

TEST_F(EmuShareTest, WriteCountsReachTheFileHoweverAToolEnds) {
    struct Case {
        const char *pszName;
        std::function<void(int)> fnEnd;
    } astCases[] = {
        {"closed", [](int iFd) {
             PLATFORM_MtdClose(iFd);
             _exit(0);
         }},
        {"exit without close", [](int) { std::exit(0); }},
        {"sync, then _exit", [](int) {
             PLATFORM_MtdSync();
             _exit(0);
         }},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Make({});
        EXPECT_EQ(InChild([&] {
                      int iFd = Open();
                      for (uint32_t i = 0; i < 6; ++i) {
                          if (WritePage(iFd, i * 2048) != 2048) _exit(1);
                      }
                      stCase.fnEnd(iFd);
                  }),
                  0);
        EXPECT_EQ(Desc().ulWriteCount, 6u);
        EXPECT_EQ(Desc().ulEraseCount, 0u);
    }
}

TEST_F(EmuShareTest, AProgramStartedMeanwhileSeesTheCountsAndItsChangesAreSeenAfter) {
    Make({});
    int iFd = Open();
    ASSERT_GE(iFd, 0);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(WritePage(iFd, i * 2048), 2048);
    // The shell copies the description while this process still has the device open.
    std::string strCopy = m_strDir + "/copy";
    std::string strCmd = "cat " + PLATFORM_MtdDescPath(m_strDev) + " > " + strCopy;
    ASSERT_EQ(PLATFORM_System(strCmd.c_str()), 0);
    EXPECT_NE(Slurp(strCopy).find("\nwrite_count=3\n"), std::string::npos) << Slurp(strCopy);

    // A child marks the third block bad; this descriptor, open all along, then sees the mark.
    long long llBlock = 0x40000;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llBlock), 0);
    EXPECT_EQ(InChild([&] {
                  int iChild = Open();
                  long long llMark = 0x40000;
                  int iRet = PLATFORM_MtdIoctl(iChild, MEMSETBADBLOCK, &llMark);
                  PLATFORM_MtdClose(iChild);
                  _exit(iRet == 0 ? 0 : 1);
              }),
              0);
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llBlock), 1);
    errno = 0;
    EXPECT_EQ(WritePage(iFd, 0x40000), -1);
    EXPECT_EQ(errno, EIO);
    PLATFORM_MtdClose(iFd);
    PLATFORM_MTD_DESC_S stDesc = Desc();
    EXPECT_EQ(stDesc.aulBadBlocks, (std::vector<uint32_t>{0x40000}));
    EXPECT_EQ(stDesc.ulWriteCount, 4u);
}

TEST_F(EmuShareTest, ADescriptionRewrittenHereAppliesToOpenDescriptors) {
    Make({});
    int iFd = Open();
    ASSERT_GE(iFd, 0);
    erase_info_user stErase {0, 0x20000};
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase), 0);
    ASSERT_EQ(WritePage(iFd, 0), 2048);
    PLATFORM_MTD_DESC_S stDesc = Desc();
    EXPECT_EQ(stDesc.ulEraseCount, 1u);
    EXPECT_EQ(stDesc.ulWriteCount, 1u);
    stDesc.ulFailErase = 2;
    stDesc.aulBadBlocks = {0x20000};
    ASSERT_EQ(PLATFORM_MtdWriteDesc(m_strDev, stDesc), 0);
    errno = 0;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(WritePage(iFd, 0x20000), -1);
    PLATFORM_MtdClose(iFd);
    stDesc = Desc();
    EXPECT_EQ(stDesc.ulEraseCount, 2u);
    EXPECT_EQ(stDesc.ulWriteCount, 2u);
}

}  // namespace
