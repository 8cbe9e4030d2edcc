#include "common/profiles.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Profiles, SelectionBindsProfileZeroToLayoutZero) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_GetPlatformInfo(&pstInfo), 0);
    ASSERT_NE(pstInfo, nullptr);
    EXPECT_EQ(pstInfo, g_astPlatformTable[0].pstInfo);
    EXPECT_EQ(pstInfo->pstLayout, g_astFlashLayoutTable[0].pstLayout);
    EXPECT_EQ(pstInfo->ulAttr, 1u);
    EXPECT_EQ(pstInfo->ulFlashType, PLATFORM_FLASH_NAND);
    EXPECT_EQ(pstInfo->ulUpdateMask, 0x000000FFu);
    EXPECT_EQ(UPDATE_UpdaterSlot(pstInfo), 8u);
    EXPECT_EQ(UPDATE_OemSlot(pstInfo), 10u);
}

TEST(Profiles, ProfileZeroPartitionMap) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_GetPlatformInfo(&pstInfo), 0);
    const struct {
        unsigned uiRole;
        uint32_t ulSlot;
        const char *pszDev;
    } astMap[] = {
        {PLATFORM_PART_TABLE, 0, nullptr},         {PLATFORM_PART_UBOOT, 0, "/dev/mtd1"},
        {PLATFORM_PART_ENV, 1, "/dev/mtd2"},       {PLATFORM_PART_CONFIG, 2, "/dev/mtd3"},
        {PLATFORM_PART_KERNEL, 3, "/dev/mtd4"},    {PLATFORM_PART_PROGRAM, 4, "/dev/mtd5"},
        {PLATFORM_PART_WEB, 5, "/dev/mtd6"},       {PLATFORM_PART_BAKENV, 9, "/dev/mtd7"},
        {PLATFORM_PART_SPARE8, 0, nullptr},        {PLATFORM_PART_SPARE9, 0, nullptr},
        {PLATFORM_PART_SLAVE_UBOOT, 0, nullptr},   {PLATFORM_PART_SLAVE_KERNEL, 0, nullptr},
        {PLATFORM_PART_SLAVE_PROGRAM, 0, nullptr}, {PLATFORM_PART_TVCONFIG, 0, nullptr},
    };
    for (const auto &stRow : astMap) {
        const PLATFORM_PART_S &stPart = pstInfo->astPart[stRow.uiRole];
        EXPECT_EQ(stPart.ulSlot, stRow.ulSlot) << stRow.uiRole;
        if (stRow.pszDev == nullptr) {
            EXPECT_EQ(stPart.pszDevPath, nullptr) << stRow.uiRole;
        } else {
            ASSERT_NE(stPart.pszDevPath, nullptr) << stRow.uiRole;
            EXPECT_STREQ(stPart.pszDevPath, stRow.pszDev) << stRow.uiRole;
        }
    }
}

TEST(Profiles, LayoutZeroRecords) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_GetPlatformInfo(&pstInfo), 0);
    const struct {
        unsigned uiRecord;
        const char *pszName;
        uint32_t ulOffset, ulSize, ulErase, ulFlag;
    } astRecords[] = {
        {0, "chip", 0x00000000, 0x08000000, 0x00020000, 1},
        {1, "uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
        {2, "env", 0x000C0000, 0x00080000, 0x00020000, 1},
        {3, "config", 0x00200000, 0x00800000, 0x00020000, 1},
        {4, "kernel", 0x00A00000, 0x00800000, 0x00020000, 1},
        {5, "program", 0x01200000, 0x06880000, 0x00020000, 1},
        {6, "ActiveX", 0x07B00000, 0x00500000, 0x00020000, 1},
        {7, "backenv", 0x07AA0000, 0x00020000, 0x00020000, 1},
        {8, "custom", 0x07AC0000, 0x00040000, 0x00020000, 1},
        {9, "", 0, 0, 0, 0},
        {10, "", 0, 0, 0, 0},
        {11, "", 0, 0, 0, 0},
        {12, "bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
        {13, "bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
        {14, "bootlogo_non.gz", 0x00140000, 0x00040000, 0x00020000, 0},
        {15, "", 0, 0, 0, 0},
        {16, "", 0, 0, 0, 0},
        {17, "erasecnt", 0x07A80000, 0x00020000, 0x00020000, 1},
    };
    for (const auto &stRow : astRecords) {
        const FLASH_PART_S &stPart = pstInfo->pstLayout->astPart[stRow.uiRecord];
        EXPECT_EQ(std::strncmp(stPart.szName, stRow.pszName, sizeof(stPart.szName)), 0)
            << stRow.uiRecord;
        EXPECT_EQ(stPart.ulOffset, stRow.ulOffset) << stRow.uiRecord;
        EXPECT_EQ(stPart.ulSize, stRow.ulSize) << stRow.uiRecord;
        EXPECT_EQ(stPart.ulEraseSize, stRow.ulErase) << stRow.uiRecord;
        EXPECT_EQ(stPart.ulFlag, stRow.ulFlag) << stRow.uiRecord;
    }
}

TEST(Profiles, LookupsStopAtTheirTablesAndNullDevicesMatchNothing) {
    EXPECT_EQ(UPDATE_FindPlatform(9), nullptr);
    EXPECT_EQ(UPDATE_FindFlashLayout(9), nullptr);
    PLATFORM_INFO_S *pstInfo = nullptr;
    EXPECT_EQ(UPDATE_GetPlatformInfoByKey(9, &pstInfo), -1);
    EXPECT_EQ(pstInfo, nullptr);
    for (uint32_t ulKey = 0; ulKey < PLATFORM_TABLE_SIZE; ++ulKey) {
        ASSERT_NE(UPDATE_FindPlatform(ulKey), nullptr) << ulKey;
        EXPECT_EQ(UPDATE_FindPlatform(ulKey)->ulKey, ulKey);
        EXPECT_EQ(UPDATE_FindFlashLayout(ulKey)->ulKey, ulKey);
    }
    ASSERT_EQ(UPDATE_GetPlatformInfo(&pstInfo), 0);
    EXPECT_FALSE(UPDATE_IsRoleDevice(pstInfo, PLATFORM_PART_TVCONFIG, "/dev/mtd9"));
    EXPECT_FALSE(UPDATE_IsRoleDevice(pstInfo, PLATFORM_PART_TABLE, "/dev/mtd0"));
    EXPECT_TRUE(UPDATE_IsRoleDevice(pstInfo, PLATFORM_PART_PROGRAM, "/dev/mtd5"));
    EXPECT_FALSE(UPDATE_IsRoleDevice(pstInfo, PLATFORM_PART_PROGRAM, "/dev/mtd50"));
    // The selected platform has no slave partitions: the slave steps never run.
    for (unsigned uiRecord : {9u, 10u, 11u, 16u}) {
        EXPECT_EQ(pstInfo->pstLayout->astPart[uiRecord].ulSize, 0u);
    }
}

TEST(Profiles, OtherProfilesByTheirDifferences) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    ASSERT_EQ(UPDATE_GetPlatformInfoByKey(3, &pstInfo), 0);
    EXPECT_EQ(pstInfo->ulAttr, 0u);
    EXPECT_EQ(pstInfo->ulFlashType, PLATFORM_FLASH_NOR);
    EXPECT_EQ(pstInfo->ulUpdateMask, 0x07FFu);
    EXPECT_STREQ(pstInfo->astPart[PLATFORM_PART_SLAVE_PROGRAM].pszDevPath, "/dev/mtd11");
    EXPECT_EQ(pstInfo->pstLayout->astPart[FLASH_PART_SLAVE_KERNEL].ulOffset, 0x01700000u);
    ASSERT_EQ(UPDATE_GetPlatformInfoByKey(4, &pstInfo), 0);
    EXPECT_STREQ(pstInfo->astPart[PLATFORM_PART_WEB].pszDevPath, "/dev/mtd7");
    EXPECT_EQ(pstInfo->pstLayout->astPart[FLASH_PART_CHIP].ulSize, 0x00800000u);
    ASSERT_EQ(UPDATE_GetPlatformInfoByKey(6, &pstInfo), 0);
    EXPECT_EQ(pstInfo->astPart[PLATFORM_PART_ENV].pszDevPath, nullptr);
    EXPECT_EQ(pstInfo->astPart[PLATFORM_PART_TVCONFIG].ulSlot, 14u);
    EXPECT_EQ(pstInfo->pstLayout->astPart[FLASH_PART_TVCONFIG].ulSize, 0x00A00000u);
}
