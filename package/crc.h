// The two CRC-32 variants of the updater.
//
// The package checksum is CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first,
// initial 0xFFFFFFFF, no reflection, no final XOR) over the package from offset 4096 to its end.
// The boot-loader environment checksum is the standard (zlib) CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

// The implementations of the package-checksum step; all give the byte rule's result.
enum class UPDATE_CRC_PATH_E {
    PORTABLE,  // tables, braided words (UPDATE_CountCrcPortable): every CPU
    CLMUL,     // x86-64 with PCLMULQDQ and SSE4.1 (UPDATE_CountCrcClmul)
    NEON,      // 32-bit ARM with NEON, vmull.p8 folding (UPDATE_CountCrcNeon)
    PMULL,     // 32-bit ARM with the crypto extension's vmull.p64 (UPDATE_CountCrcPmull)
};

// Package-checksum step: folds ulLen bytes into the running value and returns the new one, on
// the path of UPDATE_CountCrcPath().
uint32_t UPDATE_CountCrc(const void *pBuf, size_t ulLen, uint32_t ulCrc);
// The path UPDATE_CountCrc takes on this CPU, decided once: on x86-64 from CPUID, on 32-bit ARM
// from the auxiliary vector (HWCAP2_PMULL, else HWCAP_NEON); the portable path otherwise and on
// builds without a floating-point/SIMD unit (soft-float ARM).
UPDATE_CRC_PATH_E UPDATE_CountCrcPath();
const char *UPDATE_CountCrcPathName(UPDATE_CRC_PATH_E ePath);
// The portable path: braided 32-bit words through shared tables.
uint32_t UPDATE_CountCrcPortable(const void *pBuf, size_t ulLen, uint32_t ulCrc);
// True when UPDATE_CountCrc takes the carry-less-multiply path of x86-64.
bool UPDATE_CountCrcUsesClmul();
// 32-bit little-endian ARM Linux with a floating-point/SIMD register file (armhf) has the NEON
// paths; a soft-float build (armel, ARMv5 boards) has none.
#if defined(__arm__) && defined(__ARM_FP) && defined(__linux__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define UPDATE_CRC_ARM_SIMD 1
#else
#define UPDATE_CRC_ARM_SIMD 0
#endif
#if UPDATE_CRC_ARM_SIMD
// The NEON paths (16-byte folding, the end and the last 0 to 15 bytes on the portable path;
// buffers under 64 bytes entirely). Call UPDATE_CountCrcNeon only on a CPU with NEON and
// UPDATE_CountCrcPmull only on one with PMULL (see UPDATE_CountCrcPath).
uint32_t UPDATE_CountCrcNeon(const void *pBuf, size_t ulLen, uint32_t ulCrc);
uint32_t UPDATE_CountCrcPmull(const void *pBuf, size_t ulLen, uint32_t ulCrc);
#endif
#if defined(__x86_64__)
// The carry-less-multiply path (folding by 4 x 128 bits, Barrett reduction); the unaligned head,
// the last 0 to 15 bytes and buffers shorter than 64 bytes go through the portable path. Call it
// only when UPDATE_CountCrcUsesClmul() is true.
uint32_t UPDATE_CountCrcClmul(const void *pBuf, size_t ulLen, uint32_t ulCrc);
#endif
// The same step one byte at a time (the reference rule; tests and benchmarks compare against it).
uint32_t UPDATE_CountCrcBytewise(const void *pBuf, size_t ulLen, uint32_t ulCrc);
// Environment-checksum step without inversions (reflected table, least significant bit first).
uint32_t FUNC_Crc32Raw(uint32_t ulReg, const void *pBuf, size_t ulLen);
// Standard CRC-32: ~FUNC_Crc32Raw(~ulInit, ...). A previous result continues over a next buffer.
uint32_t FUNC_Crc32(uint32_t ulInit, const void *pBuf, size_t ulLen);
// Byte-at-a-time form of FUNC_Crc32Raw (reference for tests).
uint32_t FUNC_Crc32RawBytewise(uint32_t ulReg, const void *pBuf, size_t ulLen);

// Reads the expected package checksum from the checksum field of a version text: at most 16
// characters, optional leading white space and sign, decimal digits up to the first other
// character, 64-bit signed arithmetic saturating at its limits; the low 32 bits are the result.
uint32_t UPDATE_ParseCrcField(const char *pszField);
