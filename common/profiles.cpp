#include "common/profiles.h"

#include <cstring>

#include "common/types.h"

namespace {

// A partition map with every role empty.
constexpr PLATFORM_INFO_S MakeInfo(uint32_t ulAttr, uint32_t ulFlashType, uint32_t ulMask) {
    // Value initialisation gives every role slot 0 and a null path, so a builder has to name only
    // the roles its device has. The null path is what marks a role as empty, since slot 0 is also
    // a real slot.
    PLATFORM_INFO_S stInfo{};
    stInfo.ulAttr = ulAttr;
    stInfo.ulFlashType = ulFlashType;
    stInfo.ulUpdateMask = ulMask;
    return stInfo;
}

// Profile 0's partition map, the base of the NAND and NOR MTD profiles.
constexpr PLATFORM_INFO_S MakeMtdBase(uint32_t ulAttr, uint32_t ulFlashType, uint32_t ulMask) {
    PLATFORM_INFO_S stInfo = MakeInfo(ulAttr, ulFlashType, ulMask);
    stInfo.astPart[PLATFORM_PART_TABLE] = {0, nullptr};
    // Slot and device number are separate values. From here to WEB the mtd number is the slot plus
    // one, as in slot 4 on /dev/mtd5, but BAKENV has slot 9 on /dev/mtd7, so neither can be worked
    // out from the other.
    stInfo.astPart[PLATFORM_PART_UBOOT] = {0, "/dev/mtd1"};
    stInfo.astPart[PLATFORM_PART_ENV] = {1, "/dev/mtd2"};
    stInfo.astPart[PLATFORM_PART_CONFIG] = {2, "/dev/mtd3"};
    stInfo.astPart[PLATFORM_PART_KERNEL] = {3, "/dev/mtd4"};
    stInfo.astPart[PLATFORM_PART_PROGRAM] = {4, "/dev/mtd5"};
    stInfo.astPart[PLATFORM_PART_WEB] = {5, "/dev/mtd6"};
    stInfo.astPart[PLATFORM_PART_BAKENV] = {9, "/dev/mtd7"};
    return stInfo;
}

// Roles 7 to 12 of the profiles with slave processors (3 and 7).
constexpr void SetSlaveRoles(PLATFORM_INFO_S &stInfo) {
    // Replaces the /dev/mtd7 that MakeMtdBase set, so this function has to run after it. In the
    // resulting maps no role uses /dev/mtd7.
    stInfo.astPart[PLATFORM_PART_BAKENV] = {9, "/dev/mtd8"};
    // This role and the next share /dev/mtd2 with ENV, under slots 1 and 7. A device path
    // therefore does not name a single role: UPDATE_IsRoleDevice answers true for /dev/mtd2 with
    // each of the three.
    stInfo.astPart[PLATFORM_PART_SPARE8] = {1, "/dev/mtd2"};
    stInfo.astPart[PLATFORM_PART_SPARE9] = {7, "/dev/mtd2"};
    stInfo.astPart[PLATFORM_PART_SLAVE_UBOOT] = {11, "/dev/mtd9"};
    stInfo.astPart[PLATFORM_PART_SLAVE_KERNEL] = {12, "/dev/mtd10"};
    stInfo.astPart[PLATFORM_PART_SLAVE_PROGRAM] = {13, "/dev/mtd11"};
}

constexpr PLATFORM_INFO_S MakeProfile1() {
    PLATFORM_INFO_S stInfo = MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x001F);
    // The base gave WEB /dev/mtd6, which is BAKENV's device here. Without this line both roles
    // would match that path.
    stInfo.astPart[PLATFORM_PART_WEB] = {0, nullptr};
    stInfo.astPart[PLATFORM_PART_BAKENV] = {9, "/dev/mtd6"};
    return stInfo;
}

// Differs from profile 7 only in the attribute and the flash type; the partition roles are the
// same, so a change in SetSlaveRoles reaches both.
constexpr PLATFORM_INFO_S MakeProfile3() {
    PLATFORM_INFO_S stInfo = MakeMtdBase(0, PLATFORM_FLASH_NOR, 0x07FF);
    SetSlaveRoles(stInfo);
    return stInfo;
}

constexpr PLATFORM_INFO_S MakeProfile4() {
    PLATFORM_INFO_S stInfo = MakeMtdBase(1, PLATFORM_FLASH_NOR, 0x00FF);
    // WEB and BAKENV each move up by one device compared with the base, which leaves /dev/mtd6
    // without a role. Their slots stay 5 and 9, so the slots derived from WEB do not change.
    stInfo.astPart[PLATFORM_PART_WEB] = {5, "/dev/mtd7"};
    stInfo.astPart[PLATFORM_PART_BAKENV] = {9, "/dev/mtd8"};
    stInfo.astPart[PLATFORM_PART_SPARE8] = {1, "/dev/mtd2"};
    stInfo.astPart[PLATFORM_PART_SPARE9] = {7, "/dev/mtd2"};
    return stInfo;
}

// Built from the empty map, not the MTD base, because none of its devices is an mtd one. Roles not
// named here, such as TVCONFIG, stay empty. It is also the one profile that gives the TABLE role a
// device.
constexpr PLATFORM_INFO_S MakeProfile5() {
    PLATFORM_INFO_S stInfo = MakeInfo(1, PLATFORM_FLASH_NOR, 0x107F);
    stInfo.astPart[PLATFORM_PART_TABLE] = {0, "/dev/parttable"};
    stInfo.astPart[PLATFORM_PART_UBOOT] = {1, "/dev/sda1"};
    // Role names are no guide to the device here: ENV, SPARE8 and SPARE9 hold the three bootlogo
    // devices.
    stInfo.astPart[PLATFORM_PART_ENV] = {10, "/dev/bootlogo_zh"};
    stInfo.astPart[PLATFORM_PART_CONFIG] = {2, "/dev/sda7"};
    stInfo.astPart[PLATFORM_PART_KERNEL] = {3, "/dev/sda3"};
    stInfo.astPart[PLATFORM_PART_PROGRAM] = {4, "/dev/sda8"};
    stInfo.astPart[PLATFORM_PART_WEB] = {5, "/dev/sda6"};
    // MakeInfo already left this role empty; the line only states it.
    stInfo.astPart[PLATFORM_PART_BAKENV] = {0, nullptr};
    stInfo.astPart[PLATFORM_PART_SPARE8] = {6, "/dev/bootlogo_en"};
    stInfo.astPart[PLATFORM_PART_SPARE9] = {7, "/dev/bootlogo_non"};
    // Slot 14 is TVCONFIG's in profile 6, so a slot number has a meaning only within one profile.
    stInfo.astPart[PLATFORM_PART_SLAVE_KERNEL] = {14, "/dev/sda5"};
    return stInfo;
}

constexpr PLATFORM_INFO_S MakeProfile6() {
    PLATFORM_INFO_S stInfo = MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x08FF);
    // Takes /dev/mtd2 out of the map. The role now has slot 0, the same as UBOOT, so code has to
    // test the path and not the slot to see that it is empty.
    stInfo.astPart[PLATFORM_PART_ENV] = {0, nullptr};
    stInfo.astPart[PLATFORM_PART_TVCONFIG] = {14, "/dev/mtd9"};
    return stInfo;
}

constexpr PLATFORM_INFO_S MakeProfile7() {
    PLATFORM_INFO_S stInfo = MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x07FF);
    SetSlaveRoles(stInfo);
    return stInfo;
}

// The position is the profile number, because g_astPlatformTable points in by index; an entry put
// in the middle would shift the maps of the keys behind it. The array is not const since the
// lookup stores the layout pointer in it. Profiles 0 and 8 are built from the same arguments and
// differ only in the layout they are joined with, while profile 2 has the same roles and another
// update mask.
PLATFORM_INFO_S g_astProfiles[PLATFORM_TABLE_SIZE] = {
    MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x00FF),
    MakeProfile1(),
    MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x001F),
    MakeProfile3(),
    MakeProfile4(),
    MakeProfile5(),
    MakeProfile6(),
    MakeProfile7(),
    MakeMtdBase(1, PLATFORM_FLASH_NAND, 0x00FF),
};

// Layout 0: 128 MiB NAND, 128 KiB erase blocks.
FLASH_LAYOUT_S g_stLayout0 = {{
    {"chip", 0x00000000, 0x08000000, 0x00020000, 1},
    {"uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
    {"env", 0x000C0000, 0x00080000, 0x00020000, 1},
    {"config", 0x00200000, 0x00800000, 0x00020000, 1},
    {"kernel", 0x00A00000, 0x00800000, 0x00020000, 1},
    {"program", 0x01200000, 0x06880000, 0x00020000, 1},
    {"ActiveX", 0x07B00000, 0x00500000, 0x00020000, 1},
    {"backenv", 0x07AA0000, 0x00020000, 0x00020000, 1},
    {"custom", 0x07AC0000, 0x00040000, 0x00020000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x00140000, 0x00040000, 0x00020000, 0},
    {},
    {},
    {"erasecnt", 0x07A80000, 0x00020000, 0x00020000, 1},
}};

// Layout 1: 128 MiB NAND with a larger configuration and web partition.
FLASH_LAYOUT_S g_stLayout1 = {{
    {"chip", 0x00000000, 0x08000000, 0x00020000, 1},
    {"uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
    {"env", 0x000C0000, 0x00080000, 0x00020000, 1},
    {"config", 0x00200000, 0x00A00000, 0x00020000, 1},
    {"kernel", 0x00C00000, 0x00800000, 0x00020000, 1},
    {"program", 0x01400000, 0x05F60000, 0x00020000, 1},
    {"ActiveX", 0x07400000, 0x00C00000, 0x00020000, 1},
    {"backenv", 0x07380000, 0x00020000, 0x00020000, 1},
    {"custom", 0x073A0000, 0x00040000, 0x00020000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x00140000, 0x00040000, 0x00020000, 0},
    {},
    {},
    {"erasecnt", 0x07360000, 0x00020000, 0x00020000, 1},
}};

// Layout 2: 16 MiB with 64 KiB blocks; the logos sit inside the environment's block.
FLASH_LAYOUT_S g_stLayout2 = {{
    {"chip", 0x00000000, 0x01000000, 0x00010000, 1},
    {"uboot", 0x00000000, 0x00040000, 0x00010000, 1},
    {"env", 0x00040000, 0x00010000, 0x00010000, 1},
    {"config", 0x00050000, 0x00100000, 0x00010000, 1},
    {"kernel", 0x00150000, 0x00300000, 0x00010000, 1},
    {"program", 0x00450000, 0x00A00000, 0x00010000, 1},
    {"ActiveX", 0x00E50000, 0x00180000, 0x00010000, 1},
    {"backenv", 0x00FD0000, 0x00010000, 0x00010000, 1},
    {"custom", 0x00FE0000, 0x00020000, 0x00010000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x00041000, 0x00005000, 0x00010000, 0},
    {"bootlogo_en.gz", 0x00046000, 0x00005000, 0x00010000, 0},
    {"bootlogo_non.gz", 0x0004B000, 0x00005000, 0x00010000, 0},
    {},
    {},
    {},
}};

// Layout 3: 32 MiB NOR with slave processor partitions.
FLASH_LAYOUT_S g_stLayout3 = {{
    {"chip", 0x00000000, 0x02000000, 0x00010000, 1},
    {"uboot", 0x00000000, 0x00040000, 0x00010000, 1},
    {"env", 0x00040000, 0x00010000, 0x00010000, 1},
    {"config", 0x00050000, 0x00100000, 0x00010000, 1},
    {"kernel", 0x00150000, 0x00300000, 0x00010000, 1},
    {"program", 0x00450000, 0x00F00000, 0x00010000, 1},
    {"ActiveX", 0x01350000, 0x00370000, 0x00010000, 1},
    {"backenv", 0x016C0000, 0x00010000, 0x00010000, 1},
    {"custom", 0x016D0000, 0x00010000, 0x00010000, 1},
    {"uboot_slave", 0x016E0000, 0x00020000, 0x00010000, 1},
    {"kernel_slave", 0x01700000, 0x00300000, 0x00010000, 1},
    {"program_slave", 0x01A00000, 0x00600000, 0x00010000, 1},
    {"bootlogo_zh.gz", 0x00041000, 0x00005000, 0x00010000, 1},
    {"bootlogo_en.gz", 0x00046000, 0x00005000, 0x00010000, 1},
    {"bootlogo_non.gz", 0x0004B000, 0x00005000, 0x00010000, 1},
    {},
    {},
    {},
}};

// Layout 4: 8 MiB NOR without web, backup environment or customisation records.
FLASH_LAYOUT_S g_stLayout4 = {{
    {"chip", 0x00000000, 0x00800000, 0x00010000, 1},
    {"uboot", 0x00000000, 0x00040000, 0x00010000, 1},
    {"env", 0x00040000, 0x00010000, 0x00010000, 1},
    {"config", 0x00050000, 0x00080000, 0x00010000, 1},
    {"kernel", 0x000D0000, 0x00200000, 0x00010000, 1},
    {"program", 0x002D0000, 0x00530000, 0x00010000, 1},
    {},
    {},
    {},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x00041000, 0x00005000, 0x00010000, 0},
    {"bootlogo_en.gz", 0x00046000, 0x00005000, 0x00010000, 0},
    {"bootlogo_non.gz", 0x0004B000, 0x00005000, 0x00010000, 0},
    {},
    {},
    {},
}};

// Layout 5: SSD or eMMC block devices.
FLASH_LAYOUT_S g_stLayout5 = {{
    {"ssd_or_emmc", 0x00000000, 0x00000000, 0x00020000, 1},
    {"boot", 0x00000000, 0x00100000, 0x00020000, 1},
    {"env", 0x00100000, 0x00100000, 0x00020000, 1},
    {"cfg", 0x00200000, 0x01000000, 0x00020000, 1},
    {"kernel", 0x01200000, 0x01000000, 0x00020000, 1},
    {"program", 0x02200000, 0x08000000, 0x00020000, 1},
    {"ActiveX", 0x0A200000, 0x01000000, 0x00020000, 1},
    {"backenv", 0x0B200000, 0x00100000, 0x00020000, 1},
    {"custom", 0x0B300000, 0x01000000, 0x00020000, 0},
    {},
    {"kernel_slave", 0x0C300000, 0x08000000, 0x00020000, 1},
    {},
    {"bootlogo_zh.gz", 0x14300000, 0x00100000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x14400000, 0x00100000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x14500000, 0x00100000, 0x00020000, 0},
    {},
    {},
    {},
}};

// Layout 6: NAND with a TV configuration partition.
FLASH_LAYOUT_S g_stLayout6 = {{
    {"chip", 0x001C0000, 0x07E40000, 0x00020000, 1},
    {"uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
    {"fenv", 0x000C0000, 0x00080000, 0x00020000, 1},
    {"config", 0x00840000, 0x00800000, 0x00020000, 1},
    {"kernel", 0x01040000, 0x00800000, 0x00020000, 1},
    {"program", 0x01840000, 0x05140000, 0x00020000, 1},
    {"ActiveX", 0x07380000, 0x00500000, 0x00020000, 1},
    {"backenv", 0x07880000, 0x00020000, 0x00020000, 1},
    {"custom", 0x078A0000, 0x00040000, 0x00020000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x00140000, 0x00040000, 0x00020000, 0},
    {"env", 0x00640000, 0x00200000, 0x00020000, 1},
    {"tvconfig", 0x06980000, 0x00A00000, 0x00020000, 1},
    {"erasecnt", 0x078E0000, 0x00020000, 0x00020000, 1},
}};

// Layout 7: NAND with slave processor partitions.
FLASH_LAYOUT_S g_stLayout7 = {{
    {"chip", 0x00000000, 0x08000000, 0x00020000, 1},
    {"uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
    {"env", 0x000C0000, 0x00080000, 0x00020000, 1},
    {"config", 0x00200000, 0x00800000, 0x00020000, 1},
    {"kernel", 0x00A00000, 0x00800000, 0x00020000, 1},
    {"program", 0x01200000, 0x05A00000, 0x00020000, 1},
    {"ActiveX", 0x06C00000, 0x00500000, 0x00020000, 1},
    {"backenv", 0x07100000, 0x00020000, 0x00020000, 1},
    {"custom", 0x07120000, 0x00040000, 0x00020000, 1},
    {"uboot_slave", 0x07440000, 0x00080000, 0x00020000, 1},
    {"kernel_slave", 0x074C0000, 0x00300000, 0x00020000, 1},
    {"program_slave", 0x077C0000, 0x00840000, 0x00020000, 1},
    {"bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x00140000, 0x00040000, 0x00020000, 0},
    {},
    {},
    {"erasecnt", 0x07160000, 0x00020000, 0x00020000, 1},
}};

// Layout 8: 128 MiB NAND with a second environment.
FLASH_LAYOUT_S g_stLayout8 = {{
    {"chip", 0x00000000, 0x08000000, 0x00020000, 1},
    {"uboot", 0x00000000, 0x000C0000, 0x00020000, 1},
    {"fenv", 0x00140000, 0x00080000, 0x00020000, 1},
    {"config", 0x00200000, 0x00800000, 0x00020000, 1},
    {"kernel", 0x00A00000, 0x00800000, 0x00020000, 1},
    {"program", 0x01200000, 0x06880000, 0x00020000, 1},
    {"ActiveX", 0x07B00000, 0x00500000, 0x00020000, 1},
    {"backenv", 0x07AA0000, 0x00020000, 0x00020000, 1},
    {"custom", 0x07AC0000, 0x00040000, 0x00020000, 1},
    {},
    {},
    {},
    {"bootlogo_zh.gz", 0x001C0000, 0x00040000, 0x00020000, 0},
    {"bootlogo_en.gz", 0x00180000, 0x00040000, 0x00020000, 0},
    {"bootlogo_non.gz", 0x00100000, 0x00040000, 0x00020000, 0},
    {"env", 0x000C0000, 0x00080000, 0x00020000, 1},
    {},
    {"erasecnt", 0x07A80000, 0x00020000, 0x00020000, 1},
}};

}  // namespace

// Keys equal positions here, but the lookup compares ulKey and does not index with it. A key needs
// an entry in this table and in g_astFlashLayoutTable, or UPDATE_GetPlatformInfoByKey fails.
PLATFORM_ENTRY_S g_astPlatformTable[PLATFORM_TABLE_SIZE] = {
    {0, &g_astProfiles[0]}, {1, &g_astProfiles[1]}, {2, &g_astProfiles[2]},
    {3, &g_astProfiles[3]}, {4, &g_astProfiles[4]}, {5, &g_astProfiles[5]},
    {6, &g_astProfiles[6]}, {7, &g_astProfiles[7]}, {8, &g_astProfiles[8]},
};

// Empty rows in a layout keep the later records at a fixed position: "kernel_slave" is row 10 in
// layouts 3, 5 and 7. Names are less steady: row 2 is "env" in most layouts but "fenv" in 6 and 8,
// where "env" is row 15. In layouts 2, 3 and 4 the logos share the environment's 64 KiB erase
// block, the last one ending at 0x4B000 + 0x5000 = 0x50000, so erasing that block for a logo wipes
// the environment as well.
FLASH_LAYOUT_ENTRY_S g_astFlashLayoutTable[PLATFORM_TABLE_SIZE] = {
    {0, &g_stLayout0}, {1, &g_stLayout1}, {2, &g_stLayout2}, {3, &g_stLayout3}, {4, &g_stLayout4},
    {5, &g_stLayout5}, {6, &g_stLayout6}, {7, &g_stLayout7}, {8, &g_stLayout8},
};

// The lookups below hand the profile out through their parameter and do not set this pointer.
PLATFORM_INFO_S *g_pstPlatformInfo = nullptr;

// The result points into the table itself, so a change made through it is seen by later lookups.
// An unknown key gives null.
PLATFORM_ENTRY_S *UPDATE_FindPlatform(uint32_t ulKey) {
    for (auto &stEntry : g_astPlatformTable) {
        if (stEntry.ulKey == ulKey) return &stEntry;
    }
    return nullptr;
}

// Records in the layout found here need not be in address order. In layout 0 the program ends at
// 0x01200000 + 0x06880000 = 0x07A80000, where "erasecnt" starts; "backenv" and "custom" follow,
// and "ActiveX", listed before them, comes last and ends at 0x08000000, the chip's size. Changing
// one size therefore means checking its neighbours by address, not by row.
FLASH_LAYOUT_ENTRY_S *UPDATE_FindFlashLayout(uint32_t ulKey) {
    for (auto &stEntry : g_astFlashLayoutTable) {
        if (stEntry.ulKey == ulKey) return &stEntry;
    }
    return nullptr;
}

// Both lookups come before the first write, so on -1 neither the profile nor *ppstInfo has been
// changed. ppstInfo may be null, in which case the call only joins the layout to the profile.
int UPDATE_GetPlatformInfoByKey(uint32_t ulKey, PLATFORM_INFO_S **ppstInfo) {
    PLATFORM_ENTRY_S *pstPlatform = UPDATE_FindPlatform(ulKey);
    if (pstPlatform == nullptr) return -1;
    FLASH_LAYOUT_ENTRY_S *pstLayout = UPDATE_FindFlashLayout(ulKey);
    if (pstLayout == nullptr) return -1;
    // Written into the shared static profile, so every holder of that pointer sees the layout. The
    // object handed out is not the caller's to free.
    pstPlatform->pstInfo->pstLayout = pstLayout->pstLayout;
    if (ppstInfo) *ppstInfo = pstPlatform->pstInfo;
    return 0;
}

int UPDATE_GetPlatformInfo(PLATFORM_INFO_S **ppstInfo) {
    return UPDATE_GetPlatformInfoByKey(UPDATE_PLATFORM_KEY, ppstInfo);
}

bool UPDATE_IsRoleDevice(const PLATFORM_INFO_S *pstInfo, unsigned uiRole, const char *pszDevPath) {
    // The range check has to come before astPart is indexed. A null path is refused here, so it
    // cannot match an empty role, whose path is null too.
    if (pstInfo == nullptr || uiRole >= PLATFORM_PART_COUNT || pszDevPath == nullptr) return false;
    const char *pszRoleDev = pstInfo->astPart[uiRole].pszDevPath;
    // Compares the whole path: a prefix test would take "/dev/mtd10" for "/dev/mtd1".
    return pszRoleDev != nullptr && std::strcmp(pszRoleDev, pszDevPath) == 0;
}

// Roles and layout records have their own numbering, so a role must be translated here before it
// is used to pick a record. TABLE, SPARE8, SPARE9 and unknown values give -1, which the caller has
// to test before indexing.
int UPDATE_RoleLayoutRecord(unsigned uiRole) {
    switch (uiRole) {
    case PLATFORM_PART_UBOOT: return FLASH_PART_UBOOT;
    case PLATFORM_PART_ENV: return FLASH_PART_ENV;
    case PLATFORM_PART_CONFIG: return FLASH_PART_CONFIG;
    case PLATFORM_PART_KERNEL: return FLASH_PART_KERNEL;
    case PLATFORM_PART_PROGRAM: return FLASH_PART_PROGRAM;
    case PLATFORM_PART_WEB: return FLASH_PART_WEB;
    case PLATFORM_PART_BAKENV: return FLASH_PART_BAKENV;
    case PLATFORM_PART_SLAVE_UBOOT: return FLASH_PART_SLAVE_UBOOT;
    case PLATFORM_PART_SLAVE_KERNEL: return FLASH_PART_SLAVE_KERNEL;
    case PLATFORM_PART_SLAVE_PROGRAM: return FLASH_PART_SLAVE_PROGRAM;
    case PLATFORM_PART_TVCONFIG: return FLASH_PART_TVCONFIG;
    default: return -1;
    }
}

// Counted from the WEB slot: in the profiles with a WEB device that slot is 5, which gives 8.
// pstInfo must not be null, as it is read without a test.
uint32_t UPDATE_UpdaterSlot(const PLATFORM_INFO_S *pstInfo) {
    return pstInfo->astPart[PLATFORM_PART_WEB].ulSlot + 3;
}

uint32_t UPDATE_OemSlot(const PLATFORM_INFO_S *pstInfo) {
    // With WEB in slot 5 this gives 10. Moving WEB to another slot would shift this one and the
    // updater's together.
    return pstInfo->astPart[PLATFORM_PART_WEB].ulSlot + 5;
}

bool UPDATE_IsWholeSystemRequest(uint32_t ulType) {
    const uint32_t ulMask = g_pstPlatformInfo ? g_pstPlatformInfo->ulUpdateMask : 0;
    return ((ulType ^ ulMask) & UPDATE_TYPE_ALL) == 0;
}
