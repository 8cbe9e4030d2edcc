// Shared pieces of the simulated recorder: the recorder's flash layout, the /proc/mtd text and
// small file helpers. The emulated flash devices and their descriptions (platform/mtd_emu.h) and
// the journal's line format (platform/journal.h) are the platform's, which writes them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One emulated flash device (or, on block-device profiles, one plain device file) of a recorder.
struct SIM_DEVICE_S {
    std::string strDevPath;    // "/dev/mtd4"
    std::string strName;       // partition name shown in /proc/mtd
    uint32_t ulSize = 0;       // bytes
    uint32_t ulEraseSize = 0;  // bytes
    bool bMtd = false;         // an MTD device (sidecar and /proc/mtd line) or a plain file
};

struct SIM_LAYOUT_S {
    uint32_t ulFlashType = 0;             // 1 NOR, 2 NAND
    std::vector<SIM_DEVICE_S> astDevice;  // ordered by device path number
};

// The devices of a profile: one per distinct role device, sized from the role's layout record.
// Returns 0, or -1 when the profile key is unknown.
int SIM_GetLayout(uint32_t ulKey, SIM_LAYOUT_S *pstLayout);

// The kernel's /proc/mtd text for the MTD devices of a layout.
std::string SIM_FormatProcMtd(const SIM_LAYOUT_S &stLayout);

// Small file helpers (0 or -1 with errno).
int SIM_WriteFile(const std::string &strPath, const std::string &strData, unsigned uMode = 0644);
int SIM_ReadFile(const std::string &strPath, std::string *pstrData);
