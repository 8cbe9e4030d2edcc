// The package file: head, sub-image table and sub-image data.
//
// Layout (integers little-endian): version text (256 bytes) and compatibility list (1792) at 0,
// the entry count at 2048, the entries (144 bytes each) from 2052, sub-image data at or after 4096.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/package_types.h"

// The sub-image table as read from a package. pstFile holds ulFileCount entries; the declared
// count may be larger when the package ends inside the table, and the entries it does not hold
// are zero (UPDATE_GetFileInfo answers them with a zeroed entry).
struct UPDATE_FILE_TABLE_S {
    uint32_t ulFileCount;
    UPDATE_FILE_INFO_S *pstFile;
};

// Reads the table of a package; null on failure (logged). Free with UPDATE_FreeFileTable.
UPDATE_FILE_TABLE_S *UPDATE_ReadFileTable(const char *pszBinFile);
void UPDATE_FreeFileTable(UPDATE_FILE_TABLE_S *pstTable);
// The entry of a slot; never null. A slot at or past the table's end (or a null table) gives a
// zeroed entry: length 0, the sub-image is absent.
const UPDATE_FILE_INFO_S *UPDATE_GetFileInfo(const UPDATE_FILE_TABLE_S *pstTable, uint32_t ulSlot);

// Copies ulFileLength bytes at ulFileOffset of the package into a new file; 0 or -1. With
// pucChecked (the SHA-256 the package check took of the range) the bytes copied must have that
// digest, or the new file is removed and -1 returned (logged).
int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName, const uint8_t *pucChecked = nullptr);
// Reads the package checksum that the package's head carries: the version text's checksum field,
// split and read the way the compatibility gate reads it (0 when the text has no such field).
// 0, or -1 when the head cannot be read whole.
int UPDATE_ReadHeadCrc(const char *pszBinFile, uint32_t *pulCrc);
// The directory part of a package path in front of its first "Program.bin" ("." when none).
int UPDATE_GetPackageDir(const char *pszBinFile, char *pszDir, size_t ulSize);

// Size of the copy buffer of the unpacker and the package checksum.
inline constexpr size_t UPDATE_COPY_BUF_LEN = 256 * 1024;
