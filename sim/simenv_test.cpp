/*
 * Checks the checksum, the reader, the builder and the printer of environment copies. Fixed
 * checksums anchor the results outside the code under test, since builder and reader use the same
 * routine and would agree even on a wrong one. The reader's table mixes such images with built
 * ones and with damaged, cut or blank ones. The printer is fed a structure filled by hand, so its
 * test depends on no image.
 */
#include "sim/simenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Vars = std::vector<std::string>;

// Puts a given checksum, right or wrong, before the data, low byte first.
std::string WithCrc(uint32_t ulCrc, const std::string &strData) {
    std::string strImage;
    for (int i = 0; i < 4; ++i) strImage += static_cast<char>(ulCrc >> (8 * i));
    return strImage + strData;
}

// Works on its own copy and changes a single bit, which a CRC-32 always detects.
std::string Flip(std::string strImage, size_t ulAt) {
    strImage[ulAt] = static_cast<char>(strImage[ulAt] ^ 0x01);
    return strImage;
}

// 0xCBF43926 is the well-known check value of this CRC for the digits 1 to 9.
TEST(SimEnv, ChecksumKnownValues) {
    EXPECT_EQ(SIM_EnvCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(SIM_EnvCrc32("", 0), 0u);
}

TEST(SimEnv, ValiditySizesAndVariables) {
    const Vars astrBoot = {"bootargs=console=ttyS0,115200", "bootcmd=nand read 0x82000000 0x400000",
                           "ethaddr=00:11:22:33:44:55"};
    // Checksums of these two images come from zlib, not from the reader's own CRC.
    std::string strSmall =
        WithCrc(0xa3c4020a, std::string("a=b\0\0", 5) + std::string(0x20000 - 9, '\0'));
    static const char kVars[] =
        "bootcmd=nand read 0x82000000 0x400000\0ethaddr=00:11:22:33:44:55\0\0";
    // sizeof also counts the literal's own NUL, so one zero more than the empty entry is copied;
    // it merges with the zero fill, whose length is worked out from strVars.size().
    std::string strVars(kVars, sizeof(kVars));
    std::string strLarge =
        WithCrc(0xfdad36e6, strVars + std::string(0x80000 - 4 - strVars.size(), '\0'));
    // No NUL anywhere in the data, yet a matching checksum: the reader must report the size as
    // valid and return one entry of 0x20000 - 4 characters.
    std::string strUnterminated = std::string(0x20000, 'x');
    uint32_t ulCrc = SIM_EnvCrc32(strUnterminated.data() + 4, 0x20000 - 4);
    strUnterminated = WithCrc(ulCrc, strUnterminated.substr(4));

    // Offset 0x30000 lies past the 128 KiB area, so the flip there leaves that size valid, while
    // flips at 4 (first data byte) and 0 (checksum) invalidate it. The cut image is too short for
    // its own size to be tried, and 0x1FFFF bytes are one short of the smallest.
    struct Case {
        const char *pszName;
        std::string strImage;
        std::vector<uint32_t> aulValid;
        Vars astrVars;
        bool bTerminated;
    } astCases[] = {
        {"128 KiB image", strSmall, {0x20000}, {"a=b"}, true},
        {"512 KiB image",
         strLarge,
         {0x80000},
         {"bootcmd=nand read 0x82000000 0x400000", "ethaddr=00:11:22:33:44:55"},
         true},
        {"128 KiB environment in a 512 KiB partition",
         SIM_MakeEnv(astrBoot, 0x20000, 0x80000),
         {0x20000},
         astrBoot,
         true},
        {"512 KiB environment", SIM_MakeEnv(astrBoot, 0x80000, 0x80000), {0x80000}, astrBoot, true},
        {"a byte past the 128 KiB area changed",
         Flip(SIM_MakeEnv(astrBoot, 0x20000, 0x80000), 0x30000),
         {0x20000},
         astrBoot,
         true},
        {"a variable's byte changed", Flip(strSmall, 4), {}, {}, false},
        {"the checksum changed", Flip(strSmall, 0), {}, {}, false},
        {"a 512 KiB environment cut to 128 KiB", strLarge.substr(0, 0x20000), {}, {}, false},
        {"erased", std::string(0x80000, '\xFF'), {}, {}, false},
        {"zeros", std::string(0x20000, '\0'), {}, {}, false},
        {"shorter than any environment", strSmall.substr(0, 0x1FFFF), {}, {}, false},
        {"no end entry", strUnterminated, {0x20000}, {std::string(0x20000 - 4, 'x')}, false},
        {"no variables", SIM_MakeEnv({}, 0x20000, 0x20000), {0x20000}, {}, true},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        SIM_ENV_S stEnv = SIM_ReadEnv(stCase.strImage);
        EXPECT_EQ(stEnv.aulValidSizes, stCase.aulValid);
        EXPECT_EQ(stEnv.astrVars, stCase.astrVars);
        EXPECT_EQ(stEnv.bTerminated, stCase.bTerminated);
    }
}

// The fill differs from the default 0xFF, so the test shows that the argument is used.
TEST(SimEnv, MadeImagesHaveTheirLengthFillAndChecksumWord) {
    std::string strImage = SIM_MakeEnv({"a=1"}, 0x20000, 0x40000, '\x5A');
    ASSERT_EQ(strImage.size(), 0x40000u);
    EXPECT_EQ(strImage.substr(4, 5), std::string("a=1\0\0", 5));
    EXPECT_EQ(strImage.substr(0x20000), std::string(0x20000, '\x5A'));
    uint32_t ulStored = 0;
    // Decodes the word here rather than through the reader, which fixes the byte order
    // independently.
    for (int i = 3; i >= 0; --i)
        ulStored = (ulStored << 8) | static_cast<unsigned char>(strImage[i]);
    EXPECT_EQ(ulStored, SIM_EnvCrc32(strImage.data() + 4, 0x20000 - 4));
}

TEST(SimEnv, PrintedForm) {
    SIM_ENV_S stValid;
    stValid.aulValidSizes = {0x20000, 0x80000};
    // The three kinds of escape in one entry: the tab becomes \x09, the backslash is doubled and
    // the byte 0x80 becomes \x80.
    stValid.astrVars = {"a=1", std::string("odd=tab\there\\\x80", 14)};
    stValid.bTerminated = true;
    EXPECT_EQ(SIM_FormatEnv("/dev/mtd2", stValid),
              "/dev/mtd2: valid 0x20000 0x80000\n  a=1\n  odd=tab\\x09here\\\\\\x80\n");
    stValid.bTerminated = false;
    stValid.astrVars = {};
    EXPECT_EQ(SIM_FormatEnv("/dev/mtd2", stValid),
              "/dev/mtd2: valid 0x20000 0x80000, unterminated\n");
    EXPECT_EQ(SIM_FormatEnv("/dev/mtd7", SIM_ENV_S{}), "/dev/mtd7: invalid\n");
}

}  // namespace
