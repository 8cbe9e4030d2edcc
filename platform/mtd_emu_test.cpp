/*
 * Pins down the text form of emulated flash descriptions without creating a device or touching a
 * file. Descriptions are formatted from hand-filled structs and compared with exact text, then
 * hand-written text is parsed and checked field by field. A round trip ties the two directions
 * together. The remaining tests feed in malformed lines, unusable geometries and odd number
 * spellings, and check that a refused value leaves its target unchanged. No state is shared
 * between tests, so they can run in any order.
 */
#include "platform/mtd_emu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compares the whole text, so key order, decimal conversion and left-out keys are all checked at
// once: 0x800000 must appear as 8388608, and the unset stuck, bbt, fail_erase and cut_within must
// not appear.
TEST(MtdDesc, FormatIsDecimalWithOptionalKeysOnlyWhenSet) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.bNand = true;
    stDesc.ulSize = 0x800000;
    stDesc.ulEraseSize = 0x20000;
    stDesc.ulWriteSize = 2048;
    stDesc.aulBadBlocks = {0x40000, 0x100000};
    stDesc.astLocked = {{0, 0x20000}};
    stDesc.ulFailWrite = 3;
    stDesc.ulCutAfter = 9;
    stDesc.astOther = {{"label", "boot"}};
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stDesc),
              "type=nand\nsize=8388608\nerasesize=131072\nwritesize=2048\n"
              "badblocks=262144,1048576\nlocked=0+131072\nfail_write=3\n"
              "erase_count=0\nwrite_count=0\ncut_after=9\nlabel=boot\n");

    // Starts from a fresh struct, otherwise the label, fail_write and cut_after set above would
    // show up in the second text.
    stDesc = PLATFORM_MTD_DESC_S();
    stDesc.bNand = false;
    stDesc.ulSize = 0x20000;
    stDesc.ulEraseSize = 0x10000;
    stDesc.ulWriteSize = 1;
    // Stuck ranges need no block alignment: 100+4 covers bytes 100 to 103, and 65536+1 only the
    // first byte of the second block.
    stDesc.astStuck = {{100, 4}, {0x10000, 1}};
    stDesc.bNoBbt = true;
    stDesc.ulFailErase = 2;
    stDesc.ulEraseCount = 5;
    stDesc.ulWriteCount = 7;
    stDesc.ulCutWithin = 4;
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stDesc),
              "type=nor\nsize=131072\nerasesize=65536\nwritesize=1\nbadblocks=\nlocked=\n"
              "stuck=100+4,65536+1\nbbt=none\nfail_erase=2\nerase_count=5\nwrite_count=7\n"
              "cut_within=4\n");
}

TEST(MtdDesc, ParsedTextFormatsBackTheSameValues) {
    // Mixes spellings the parser must tolerate: a carriage return, a trailing space, a blank line,
    // a comment, hexadecimal beside decimal, and an empty list item.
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
        "cut_after=0x10\n"
        "cut_within=0\n"
        "label=a=b\n";
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(strText, &stDesc));
    EXPECT_TRUE(stDesc.bNand);
    EXPECT_EQ(stDesc.ulSize, 0x800000u);
    EXPECT_EQ(stDesc.ulEraseSize, 0x20000u);
    EXPECT_EQ(stDesc.ulWriteSize, 2048u);  // the NAND default
    // The empty item between the two commas adds no block at offset 0.
    EXPECT_EQ(stDesc.aulBadBlocks, (std::vector<uint32_t>{0x40000, 0x100000}));
    EXPECT_EQ(stDesc.astLocked,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x20000}, {0x60000, 0x20000}}));
    EXPECT_EQ(stDesc.astStuck, (std::vector<std::pair<uint32_t, uint32_t>>{{8292, 4}}));
    EXPECT_TRUE(stDesc.bNoBbt);
    EXPECT_EQ(stDesc.ulFailErase, 2u);
    EXPECT_EQ(stDesc.ulFailWrite, 3u);
    EXPECT_EQ(stDesc.ulEraseCount, 4u);
    EXPECT_EQ(stDesc.ulWriteCount, 7u);
    EXPECT_EQ(stDesc.ulCutAfter, 16u);
    EXPECT_EQ(stDesc.ulCutWithin, 0u);
    // A cut key named in the text is written back even as 0.
    EXPECT_NE(PLATFORM_MtdFormatDesc(stDesc).find("\ncut_after=16\ncut_within=0\n"),
              std::string::npos);
    // Only the first '=' separates key from value, so the value keeps its own.
    EXPECT_EQ(stDesc.astOther,
              (std::vector<std::pair<std::string, std::string>>{{"label", "a=b"}}));

    PLATFORM_MTD_DESC_S stBack;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(PLATFORM_MtdFormatDesc(stDesc), &stBack));
    // Compares texts because the struct defines no equality operator.
    EXPECT_EQ(PLATFORM_MtdFormatDesc(stBack), PLATFORM_MtdFormatDesc(stDesc));

    // NOR writes bytes.
    ASSERT_TRUE(PLATFORM_MtdParseDesc("type=nor\nsize=65536\nerasesize=65536\n", &stDesc));
    // The reused struct still held 2048 from the first parse, so 1 also shows that the old value
    // does not carry over.
    EXPECT_EQ(stDesc.ulWriteSize, 1u);
}

TEST(MtdDesc, MalformedTextsAreRefused) {
    // Valid by itself, as asserted first, so each refusal in the first loop comes from the
    // appended line alone. For example, 0x1000000000 is 2^36 and does not fit the 32-bit size.
    const std::string strBase = "type=nand\nsize=0x100000\nerasesize=0x20000\n";
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_TRUE(PLATFORM_MtdParseDesc(strBase, &stDesc));
    for (const char *pszBad :
         {"size\n", "=3\n", "size=-1\n", "size= 1\n", "size=0x1000000000\n", "badblocks=1,x\n",
          "erasesize=0x\n", "locked=5\n", "stuck=1+\n", "type=emmc\n", "write_count=seven\n"}) {
        EXPECT_FALSE(PLATFORM_MtdParseDesc(strBase + pszBad, &stDesc)) << pszBad;
    }
    // No usable geometry.
    for (const char *pszBad : {"size=0x100000\nerasesize=0x20000\n",  // no type
                               "type=nand\nerasesize=0x20000\n",      // no size
                               "type=nand\nsize=0x100000\n",          // no erase size
                               "type=nand\nsize=0x110000\nerasesize=0x20000\n",
                               "type=nor\nsize=0x20000\nerasesize=0x10000\nwritesize=3\n"}) {
        // In the last two texts, 0x110000 is 8.5 erase blocks of 0x20000, and 0x10000 leaves a
        // remainder of 1 when divided by 3.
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
    } astCases[] = {{"0", true, 0},   {"131072", true, 131072}, {"0x20000", true, 0x20000},
                    {"010", true, 8}, {"", false, 0},           {"-1", false, 0},
                    {"+1", false, 0}, {"12k", false, 0},        {" 1", false, 0},
                    {"1 ", false, 0}, {"0x", false, 0},         {"99999999999999999999", false, 0}};
    for (const auto &stCase : astCases) {
        // No case expects 99, so finding it afterwards proves that a failed parse did not write to
        // the output.
        uint64_t ull = 99;
        EXPECT_EQ(PLATFORM_ParseNumber(stCase.pszText, &ull), stCase.bOk) << stCase.pszText;
        EXPECT_EQ(ull, stCase.bOk ? stCase.ullValue : 99u) << stCase.pszText;
    }
}

}  // namespace
