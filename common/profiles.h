// Platform profiles and flash layouts, compiled in; the build's key selects one at start-up.
#pragma once

#include <cstdint>

enum {
    PLATFORM_PART_TABLE = 0,
    PLATFORM_PART_UBOOT = 1,
    PLATFORM_PART_ENV = 2,
    PLATFORM_PART_CONFIG = 3,
    PLATFORM_PART_KERNEL = 4,
    PLATFORM_PART_PROGRAM = 5,
    PLATFORM_PART_WEB = 6,
    PLATFORM_PART_BAKENV = 7,
    PLATFORM_PART_SPARE8 = 8,
    PLATFORM_PART_SPARE9 = 9,
    PLATFORM_PART_SLAVE_UBOOT = 10,
    PLATFORM_PART_SLAVE_KERNEL = 11,
    PLATFORM_PART_SLAVE_PROGRAM = 12,
    PLATFORM_PART_TVCONFIG = 13,
    PLATFORM_PART_COUNT = 14,
};

inline constexpr uint32_t PLATFORM_FLASH_NOR = 1;
inline constexpr uint32_t PLATFORM_FLASH_NAND = 2;

// Layout record kinds.
enum {
    FLASH_PART_CHIP = 0,
    FLASH_PART_UBOOT = 1,
    FLASH_PART_ENV = 2,
    FLASH_PART_CONFIG = 3,
    FLASH_PART_KERNEL = 4,
    FLASH_PART_PROGRAM = 5,
    FLASH_PART_WEB = 6,
    FLASH_PART_BAKENV = 7,
    FLASH_PART_CUSTOM = 8,
    FLASH_PART_SLAVE_UBOOT = 9,
    FLASH_PART_SLAVE_KERNEL = 10,
    FLASH_PART_SLAVE_PROGRAM = 11,
    FLASH_PART_LOGO_ZH = 12,
    FLASH_PART_LOGO_EN = 13,
    FLASH_PART_LOGO_NON = 14,
    FLASH_PART_ENV2 = 15,
    FLASH_PART_TVCONFIG = 16,
    FLASH_PART_ERASECNT = 17,
    FLASH_PART_COUNT = 18,
};

struct FLASH_PART_S {
    char szName[16];
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t ulEraseSize;
    uint32_t ulFlag;
};

struct FLASH_LAYOUT_S {
    FLASH_PART_S astPart[FLASH_PART_COUNT];
};

struct PLATFORM_PART_S {
    uint32_t ulSlot;
    const char *pszDevPath;
};

struct PLATFORM_INFO_S {
    uint32_t ulAttr;
    uint32_t ulFlashType;
    uint32_t ulUpdateMask;
    PLATFORM_PART_S astPart[PLATFORM_PART_COUNT];
    FLASH_LAYOUT_S *pstLayout;
};

struct PLATFORM_ENTRY_S {
    uint32_t ulKey;
    PLATFORM_INFO_S *pstInfo;
};

struct FLASH_LAYOUT_ENTRY_S {
    uint32_t ulKey;
    FLASH_LAYOUT_S *pstLayout;
};

inline constexpr unsigned PLATFORM_TABLE_SIZE = 9;
extern PLATFORM_ENTRY_S g_astPlatformTable[PLATFORM_TABLE_SIZE];
extern FLASH_LAYOUT_ENTRY_S g_astFlashLayoutTable[PLATFORM_TABLE_SIZE];
extern PLATFORM_INFO_S *g_pstPlatformInfo;

int UPDATE_GetPlatformInfo(PLATFORM_INFO_S **ppstInfo);
// Same with an explicit key (tests and host tools that look at another profile).
int UPDATE_GetPlatformInfoByKey(uint32_t ulKey, PLATFORM_INFO_S **ppstInfo);
PLATFORM_ENTRY_S *UPDATE_FindPlatform(uint32_t ulKey);
FLASH_LAYOUT_ENTRY_S *UPDATE_FindFlashLayout(uint32_t ulKey);

// True when pszDevPath is the device of the role (a null device matches nothing).
bool UPDATE_IsRoleDevice(const PLATFORM_INFO_S *pstInfo, unsigned uiRole, const char *pszDevPath);
// The layout record that describes a role's partition (the roles of the boot loader to the backup
// environment share their numbers with their records), or -1 for a role no record describes.
int UPDATE_RoleLayoutRecord(unsigned uiRole);
// True when a request's type covers the whole system the selected platform can update: of the
// whole-system bits (kernel, program, web, OEM: UPDATE_TYPE_ALL) it holds exactly those of the
// platform's capability mask. Such a request installs as one "All.bin" pass, reports "update all
// success!" and is recorded as the installed firmware.
bool UPDATE_IsWholeSystemRequest(uint32_t ulType);
// Slot of the packaged updater (W + 3) and of the OEM archive (W + 5).
uint32_t UPDATE_UpdaterSlot(const PLATFORM_INFO_S *pstInfo);
uint32_t UPDATE_OemSlot(const PLATFORM_INFO_S *pstInfo);
