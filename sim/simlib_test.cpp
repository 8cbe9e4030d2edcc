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

TEST(SimPaths, MapAndUnmapUnderARoot) {
    EXPECT_EQ(SIM_MapPath("/r", "/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(SIM_MapPath("/r", "/r/tmp/x"), "/r/tmp/x");
    EXPECT_EQ(SIM_MapPath("/r", "/rx"), "/r/rx");
    EXPECT_EQ(SIM_MapPath("/r", "rel"), "rel");
    EXPECT_EQ(SIM_UnmapPath("/r", "/r/tmp/x"), "/tmp/x");
    EXPECT_EQ(SIM_UnmapPath("/r", "/r"), "/");
    EXPECT_EQ(SIM_UnmapPath("/r", "/rx/y"), "/rx/y");
}

}  // namespace
