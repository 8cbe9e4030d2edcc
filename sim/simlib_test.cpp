/*
 * Checks that profile 0 yields a NAND layout whose formatted /proc/mtd text matches the expected
 * table byte for byte, and that an unknown profile key is refused.
 */
#include "sim/simlib.h"

#include <gtest/gtest.h>

namespace {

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
    // The filled layout is passed again because only the result matters here.
    EXPECT_EQ(SIM_GetLayout(9, &stLayout), -1);
}

}  // namespace
