// Shared pieces of the simulated recorder: the recorder's flash layout, the /proc/mtd text and the
// journal that the stand-in tools write. The emulated flash devices and their descriptions are
// the platform's (platform/mtd_emu.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One emulated flash device (or, on block-device profiles, one plain device file) of a recorder.
struct SIM_DEVICE_S {
    std::string strDevPath;   // "/dev/mtd4"
    std::string strName;      // partition name shown in /proc/mtd
    uint32_t ulSize = 0;      // bytes
    uint32_t ulEraseSize = 0; // bytes
    bool bMtd = false;        // an MTD device (sidecar and /proc/mtd line) or a plain file
};

struct SIM_LAYOUT_S {
    uint32_t ulFlashType = 0; // 1 NOR, 2 NAND
    std::vector<SIM_DEVICE_S> astDevice; // ordered by device path number
};

// The devices of a profile: one per distinct role device, sized from the role's layout record.
// Returns 0, or -1 when the profile key is unknown.
int SIM_GetLayout(uint32_t ulKey, SIM_LAYOUT_S *pstLayout);

// The kernel's /proc/mtd text for the MTD devices of a layout.
std::string SIM_FormatProcMtd(const SIM_LAYOUT_S &stLayout);

// A journal line: the tool's device path and its arguments separated by blanks; an argument that
// is empty or holds blanks, quotes or backslashes is shown in double quotes with '"' and '\'
// escaped by a backslash. Ends with "\n".
std::string SIM_FormatJournalLine(const std::vector<std::string> &astrWords);
// Splits a journal line back into its words (the inverse of SIM_FormatJournalLine).
std::vector<std::string> SIM_SplitJournalLine(const std::string &strLine);

// Device path -> path on this machine / the reverse, for a recorder at strRoot (absolute).
std::string SIM_MapPath(const std::string &strRoot, const std::string &strDevPath);
std::string SIM_UnmapPath(const std::string &strRoot, const std::string &strHostPath);

// Small file helpers (0 or -1 with errno).
int SIM_WriteFile(const std::string &strPath, const std::string &strData, unsigned uMode = 0644);
int SIM_ReadFile(const std::string &strPath, std::string *pstrData);
// Appends one record under an exclusive lock on the file (so parallel tools never interleave).
int SIM_AppendLocked(const std::string &strPath, const std::string &strData);
