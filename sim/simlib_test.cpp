#include "sim/simlib.h"

#include <gtest/gtest.h>

namespace {

TEST(SimJournal, WordsRoundTripAndQuoting) {
    struct Case {
        std::vector<std::string> astrWords;
        const char *pszLine;
    } astCases[] = {
        {{"/usr/bin/killall", "daemon", "core"}, "/usr/bin/killall daemon core\n"},
        {{"/usr/bin/loadtools", "/tmp/a b.txt", "ManuInfo"}, "/usr/bin/loadtools \"/tmp/a b.txt\" ManuInfo\n"},
        {{"/bin/mount", ""}, "/bin/mount \"\"\n"},
        {{"/x", "say \"hi\"", "back\\slash"}, "/x \"say \\\"hi\\\"\" \"back\\\\slash\"\n"},
        {{"/x", "two\nlines"}, "/x \"two\\nlines\"\n"},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(SIM_FormatJournalLine(stCase.astrWords), stCase.pszLine);
        EXPECT_EQ(SIM_SplitJournalLine(stCase.pszLine), stCase.astrWords) << stCase.pszLine;
    }
}

TEST(SimSidecar, FormatParsesBackWithFaultsAndForeignKeys) {
    SIM_FLASH_S stFlash;
    stFlash.strType = "nand";
    stFlash.ulSize = 0x800000;
    stFlash.ulEraseSize = 0x20000;
    stFlash.ulWriteSize = 2048;
    stFlash.aulBadBlocks = {0x40000, 0x100000};
    stFlash.astrLocked = {"0+131072"};
    stFlash.ulFailWrite = 3;
    std::string strText = SIM_FormatSidecar(stFlash);
    EXPECT_NE(strText.find("badblocks=262144,1048576\n"), std::string::npos) << strText;
    EXPECT_NE(strText.find("fail_write=3\n"), std::string::npos);
    EXPECT_EQ(strText.find("fail_erase="), std::string::npos);
    EXPECT_NE(strText.find("erase_count=0\n"), std::string::npos);

    SIM_FLASH_S stBack;
    ASSERT_EQ(SIM_ParseSidecar(strText + "write_count=7\n", &stBack), 0);
    EXPECT_EQ(stBack.strType, "nand");
    EXPECT_EQ(stBack.ulSize, 0x800000u);
    EXPECT_EQ(stBack.ulEraseSize, 0x20000u);
    EXPECT_EQ(stBack.ulWriteSize, 2048u);
    EXPECT_EQ(stBack.aulBadBlocks, (std::vector<uint32_t>{0x40000, 0x100000}));
    EXPECT_EQ(stBack.astrLocked, (std::vector<std::string>{"0+131072"}));
    EXPECT_EQ(stBack.ulFailWrite, 3u);
    EXPECT_EQ(stBack.ulFailErase, 0u);
    EXPECT_EQ(stBack.mapOther["write_count"], "7");

    for (const char *pszBad : {"size\n", "=3\n", "size=-1\n", "badblocks=1,x\n", "erasesize=0x\n"}) {
        EXPECT_EQ(SIM_ParseSidecar(pszBad, &stBack), -1) << pszBad;
    }
}

TEST(SimLayout, ProfileZeroDevicesAndProcMtd) {
    SIM_LAYOUT_S stLayout;
    ASSERT_EQ(SIM_GetLayout(0, &stLayout), 0);
    EXPECT_EQ(stLayout.ulFlashType, 2u);
    EXPECT_EQ(SIM_FormatProcMtd(stLayout),
              "dev:    size   erasesize  name\n"
              "mtd1: 000c0000 00020000 \"uboot\"\n"
              "mtd2: 00080000 00020000 \"env\"\n"
              "mtd3: 00800000 00020000 \"config\"\n"
              "mtd4: 00800000 00020000 \"kernel\"\n"
              "mtd5: 06880000 00020000 \"program\"\n"
              "mtd6: 00500000 00020000 \"ActiveX\"\n"
              "mtd7: 00020000 00020000 \"backenv\"\n");
    EXPECT_EQ(SIM_GetLayout(9, &stLayout), -1);
}

TEST(SimNumbers, ParseAndPaths) {
    struct Case {
        const char *pszText;
        bool bOk;
        uint64_t ullValue;
    } astCases[] = {{"0", true, 0},      {"131072", true, 131072}, {"0x20000", true, 0x20000},
                    {"", false, 0},      {"-1", false, 0},         {"12k", false, 0},
                    {" 1", false, 0},    {"0x", false, 0}};
    for (const auto &stCase : astCases) {
        uint64_t ull = 99;
        EXPECT_EQ(SIM_ParseNumber(stCase.pszText, &ull), stCase.bOk) << stCase.pszText;
        if (stCase.bOk) {
            EXPECT_EQ(ull, stCase.ullValue) << stCase.pszText;
        }
    }
    EXPECT_EQ(SIM_MapPath("/r", "/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(SIM_MapPath("/r", "/r/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(SIM_MapPath("/r", "/rx"), "/r/rx");
    EXPECT_EQ(SIM_MapPath("/r", "rel"), "rel");
    EXPECT_EQ(SIM_UnmapPath("/r", "/r/tmp/x"), "/tmp/x");
    EXPECT_EQ(SIM_UnmapPath("/r", "/r"), "/");
    EXPECT_EQ(SIM_UnmapPath("/r", "/rx/y"), "/rx/y");
}

}  // namespace
