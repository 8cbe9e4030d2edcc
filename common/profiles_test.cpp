#include "common/profiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

namespace {

bool IsLogoRecord(unsigned uiRecord) {
    return uiRecord == FLASH_PART_LOGO_ZH || uiRecord == FLASH_PART_LOGO_EN ||
           uiRecord == FLASH_PART_LOGO_NON;
}

bool Overlap(const FLASH_PART_S &a, const FLASH_PART_S &b) {
    return uint64_t{a.ulOffset} < uint64_t{b.ulOffset} + b.ulSize &&
           uint64_t{b.ulOffset} < uint64_t{a.ulOffset} + a.ulSize;
}

bool Inside(const FLASH_PART_S &stInner, const FLASH_PART_S &stOuter) {
    return stInner.ulOffset >= stOuter.ulOffset && uint64_t{stInner.ulOffset} + stInner.ulSize <=
                                                       uint64_t{stOuter.ulOffset} + stOuter.ulSize;
}

// A profile on MTD devices (every role's device a /dev/mtdN), as against block devices.
bool IsMtdProfile(const PLATFORM_INFO_S &stInfo) {
    for (const auto &stPart : stInfo.astPart) {
        if (stPart.pszDevPath && std::strncmp(stPart.pszDevPath, "/dev/mtd", 8) != 0) return false;
    }
    return true;
}

PLATFORM_INFO_S *Profile(uint32_t ulKey) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    EXPECT_EQ(UPDATE_GetPlatformInfoByKey(ulKey, &pstInfo), 0) << ulKey;
    return pstInfo;
}

}  // namespace

// Every layout's partitions lie inside the flash device (from 0 to the end of the chip record),
// start and end on its erase blocks and overlap no other partition. The boot logos are areas,
// not partitions: each lies wholly inside one partition (the environment's block on the small
// flashes) or outside all of them.
TEST(Profiles, PartitionsLieInsideTheDeviceAndOverlapNothing) {
    for (uint32_t ulKey = 0; ulKey < PLATFORM_TABLE_SIZE; ++ulKey) {
        SCOPED_TRACE("layout " + std::to_string(ulKey));
        const PLATFORM_INFO_S *pstInfo = Profile(ulKey);
        ASSERT_NE(pstInfo, nullptr);
        const FLASH_LAYOUT_S &stLayout = *pstInfo->pstLayout;
        const FLASH_PART_S &stChip = stLayout.astPart[FLASH_PART_CHIP];
        const uint64_t ullEnd = uint64_t{stChip.ulOffset} + stChip.ulSize;
        // Block devices have no flash size: their records only must not overlap.
        const bool bFlash = IsMtdProfile(*pstInfo);
        EXPECT_EQ(bFlash, stChip.ulSize != 0);
        for (unsigned i = 1; i < FLASH_PART_COUNT; ++i) {
            const FLASH_PART_S &stPart = stLayout.astPart[i];
            SCOPED_TRACE("record " + std::to_string(i));
            if (stPart.ulSize == 0) {
                EXPECT_EQ(stPart.ulOffset, 0u);
                EXPECT_EQ(stPart.szName[0], '\0');
                continue;
            }
            EXPECT_NE(stPart.szName[0], '\0');
            EXPECT_EQ(stPart.ulEraseSize, stChip.ulEraseSize);
            if (bFlash) {
                EXPECT_LE(uint64_t{stPart.ulOffset} + stPart.ulSize, ullEnd);
            }
            if (IsLogoRecord(i)) {
                unsigned uiHolders = 0;
                for (unsigned j = 1; j < FLASH_PART_COUNT; ++j) {
                    const FLASH_PART_S &stOther = stLayout.astPart[j];
                    if (j == i || stOther.ulSize == 0) continue;
                    if (IsLogoRecord(j)) {
                        EXPECT_FALSE(Overlap(stPart, stOther)) << "logo record " << j;
                    } else if (Overlap(stPart, stOther)) {
                        EXPECT_TRUE(Inside(stPart, stOther)) << "straddles record " << j;
                        ++uiHolders;
                    }
                }
                EXPECT_LE(uiHolders, 1u);
                continue;
            }
            EXPECT_EQ(stPart.ulOffset % stPart.ulEraseSize, 0u);
            EXPECT_EQ(stPart.ulSize % stPart.ulEraseSize, 0u);
            for (unsigned j = i + 1; j < FLASH_PART_COUNT; ++j) {
                const FLASH_PART_S &stOther = stLayout.astPart[j];
                if (stOther.ulSize == 0 || IsLogoRecord(j)) continue;
                EXPECT_FALSE(Overlap(stPart, stOther)) << "overlaps record " << j;
            }
        }
    }
}

// A role is the same sub-image on every flash profile: its slot does not change from one
// profile to the next. Inside a profile one slot goes to one device, two devices never share a
// layout record, and neither the packaged updater's slot nor the OEM archive's is a role's.
// (Block-device profiles number their slots their own way.)
TEST(Profiles, EveryRoleKeepsItsSlotAndItsDevice) {
    uint32_t aulSlot[PLATFORM_PART_COUNT];
    bool abSeen[PLATFORM_PART_COUNT] = {};
    for (uint32_t ulKey = 0; ulKey < PLATFORM_TABLE_SIZE; ++ulKey) {
        SCOPED_TRACE("profile " + std::to_string(ulKey));
        const PLATFORM_INFO_S *pstInfo = Profile(ulKey);
        ASSERT_NE(pstInfo, nullptr);
        const bool bFlash = IsMtdProfile(*pstInfo);
        for (unsigned uiRole = 0; uiRole < PLATFORM_PART_COUNT; ++uiRole) {
            const PLATFORM_PART_S &stPart = pstInfo->astPart[uiRole];
            SCOPED_TRACE("role " + std::to_string(uiRole));
            if (stPart.pszDevPath == nullptr) continue;
            if (bFlash) {
                if (abSeen[uiRole]) {
                    EXPECT_EQ(stPart.ulSlot, aulSlot[uiRole]);
                }
                aulSlot[uiRole] = stPart.ulSlot;
                abSeen[uiRole] = true;
                // The web role's slot locates them: only a profile with a web role has them.
                if (pstInfo->astPart[PLATFORM_PART_WEB].pszDevPath != nullptr) {
                    EXPECT_NE(stPart.ulSlot, UPDATE_UpdaterSlot(pstInfo));
                    EXPECT_NE(stPart.ulSlot, UPDATE_OemSlot(pstInfo));
                }
            }
            const int iRecord = UPDATE_RoleLayoutRecord(uiRole);
            for (unsigned uiOther = uiRole + 1; uiOther < PLATFORM_PART_COUNT; ++uiOther) {
                const PLATFORM_PART_S &stOther = pstInfo->astPart[uiOther];
                if (stOther.pszDevPath == nullptr) continue;
                const bool bSameDev = std::strcmp(stOther.pszDevPath, stPart.pszDevPath) == 0;
                if (stOther.ulSlot == stPart.ulSlot) {
                    EXPECT_TRUE(bSameDev) << "role " << uiOther;
                }
                const int iOtherRecord = UPDATE_RoleLayoutRecord(uiOther);
                if (!bSameDev && iRecord >= 0 && iOtherRecord >= 0 &&
                    pstInfo->pstLayout->astPart[iRecord].ulSize != 0) {
                    EXPECT_NE(iRecord, iOtherRecord) << "role " << uiOther;
                }
            }
        }
    }
    // The roles every flash profile has.
    for (unsigned uiRole :
         {PLATFORM_PART_UBOOT, PLATFORM_PART_CONFIG, PLATFORM_PART_KERNEL, PLATFORM_PART_PROGRAM}) {
        EXPECT_TRUE(abSeen[uiRole]) << uiRole;
    }
}

// A whole-system request holds exactly the whole-system bits (kernel, program, web, OEM) of the
// platform's mask; other bits neither make nor spoil one.
TEST(Profiles, AWholeSystemRequestHoldsTheWholeSystemBitsOfTheMask) {
    PLATFORM_INFO_S *const pstSaved = g_pstPlatformInfo;
    const struct {
        uint32_t ulKey;
        uint32_t ulType;
        bool bWhole;
    } astCases[] = {
        {0, 0x00a3, true},
        {0, 0x00a3 | 0x0004 | 0x0008, true},
        {0, 0x0023, false},
        {0, 0x00a1, false},
        {0, 0x0000, false},
        {0, 0x00e3, true},
        // Profile 1 (mask 0x1F) has no web and no OEM: kernel and program are its whole system.
        {1, 0x0003, true},
        {1, 0x00a3, false},
        {1, 0x0001, false},
        // Profile 3 (mask 0x7FF): the slave bits are no whole-system bits.
        {3, 0x00a3, true},
        {3, 0x07ff, true},
        {3, 0x0083, false},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulKey) + " type " +
                     std::to_string(stCase.ulType));
        ASSERT_EQ(UPDATE_GetPlatformInfoByKey(stCase.ulKey, &g_pstPlatformInfo), 0);
        EXPECT_EQ(UPDATE_IsWholeSystemRequest(stCase.ulType), stCase.bWhole);
    }
    g_pstPlatformInfo = nullptr;
    EXPECT_FALSE(UPDATE_IsWholeSystemRequest(0x00a3));
    g_pstPlatformInfo = pstSaved;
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
