// One verdict on a whole package, from one read of it.
//
// The package is read once, from its first byte to its end, through one 256 KiB buffer, and
// every check of its content is computed from that one read: the package checksum (CRC-32/MPEG-2
// from offset 4096 on, against the value its head carries). A further check over the same bytes
// (a digest and its signature, say) is one more row of the check table in verdict.cpp with its
// running state in UPDATE_PACKAGE_READ_S: it then runs wherever a verdict is asked for, before
// anything is erased, without a second read.
#pragma once

#include <cstdint>

// What the read saw and computed.
struct UPDATE_PACKAGE_READ_S {
    uint64_t ullSize;        // bytes read: the package's length
    uint32_t ulExpectedCrc;  // the checksum the head carries
    uint32_t ulCrc;          // the checksum of the bytes read
};

// Reads the package once and applies every check. 0 when it passes all of them; -4 when its
// checksum differs from ulExpectedCrc (the caller says "update check crc failed."); -1 when it
// cannot be read. *pstRead holds what the read saw whenever the read got to the end.
int UPDATE_ReadPackageVerdict(const char *pszBinFile, uint32_t ulExpectedCrc, UPDATE_PACKAGE_READ_S *pstRead);

// 0 when the range of a sub-image lies inside the package that was read; otherwise -1 after the
// message "image NAME: LENGTH bytes at offset OFFSET, but the package has only N bytes from there;
// nothing erased.".
int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName, uint32_t ulFileOffset,
                             uint32_t ulFileLength);
