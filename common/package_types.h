// The package records: head and sub-image table entry (all integers little-endian on disk).
#pragma once

#include <cstdint>

inline constexpr unsigned UPDATE_HEAD_VERSION_LEN = 256;
inline constexpr unsigned UPDATE_HEAD_COMPAT_LEN = 1792;
inline constexpr unsigned UPDATE_HEAD_LEN = 2048;
inline constexpr unsigned UPDATE_TABLE_OFFSET = 2052;
inline constexpr unsigned UPDATE_FILE_INFO_LEN = 144;
inline constexpr unsigned UPDATE_CRC_START = 4096;

#pragma pack(push, 1)
struct UPDATE_HEAD_S {
    char szVersion[UPDATE_HEAD_VERSION_LEN];
    char szCompatList[UPDATE_HEAD_COMPAT_LEN];
};

struct UPDATE_FILE_INFO_S {
    char szFileName[128];
    uint32_t ulFileLength;
    uint32_t ulFileOffset;
    uint32_t ulFlashOffset;
    uint32_t ulReserved;
};
#pragma pack(pop)

static_assert(sizeof(UPDATE_HEAD_S) == UPDATE_HEAD_LEN);
static_assert(sizeof(UPDATE_FILE_INFO_S) == UPDATE_FILE_INFO_LEN);

// Sub-image names by UpdateType bit number (0 to 11).
inline constexpr unsigned UPDATE_FILE_NAME_COUNT = 12;
extern const char *const g_apszFileName[UPDATE_FILE_NAME_COUNT];
inline constexpr const char *UPDATE_ALL_FILE_NAME = "All.bin";
