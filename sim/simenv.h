// The boot-loader environment as the recorder's boot loader reads it back from flash, for tests
// and for `updsim env`.
//
// A copy holds, from offset 0: the CRC-32 of the data area (little-endian), then the variables as
// "name=value" entries, each ended by a NUL, the list ended by an empty entry. The data area runs
// from offset 4 to the environment size, which is 128 KiB or 512 KiB depending on the boot
// loader's generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The environment sizes of the recorder family's boot loaders, ascending.
inline constexpr uint32_t SIM_ENV_SIZES[] = {0x20000, 0x80000};

struct SIM_ENV_S {
    uint32_t ulStoredCrc = 0;
    std::vector<uint32_t> aulValidSizes;  // the sizes whose checksum matches, ascending
    std::vector<std::string> astrVars;    // the entries of the smallest valid size, in order
    bool bTerminated = false;             // those entries end with an empty one inside the area
};

// Reads a copy (the partition's bytes from offset 0). Sizes longer than the bytes are not tried.
SIM_ENV_S SIM_ReadEnv(const std::string &strImage);
// A copy of ulLength bytes with the entries, the empty entry and zero fill up to ulSize, the
// checksum over ulSize, and cFill beyond ulSize.
std::string SIM_MakeEnv(const std::vector<std::string> &astrVars, uint32_t ulSize,
                        uint32_t ulLength, char cFill = '\xFF');
// The standard CRC-32 (reflected, polynomial 0xEDB88320), by a byte table of its own.
uint32_t SIM_EnvCrc32(const char *pData, size_t ulLen);
// What `updsim env` prints for one copy: "DEV: valid 0x20000" (every matching size; "invalid"
// when none; ", unterminated" when the entries run to the end of the area), then each entry on
// a line of its own indented by two blanks, '\' and bytes outside printable ASCII as "\\" and
// "\xNN".
std::string SIM_FormatEnv(const std::string &strDevPath, const SIM_ENV_S &stEnv);
