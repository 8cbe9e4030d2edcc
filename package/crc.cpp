#include "package/crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "platform/device.h"
#include "platform/fault.h"

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr uint32_t kPolyReflected = 0xEDB88320u;
constexpr size_t kSlices = 8;

using Table = std::array<uint32_t, 256>;
using SliceTables = std::array<Table, kSlices>;

// MSB-first tables: aulMsb[0] is the byte step; aulMsb[k][b] is the contribution of byte b
// followed by k zero bytes.
constexpr SliceTables MakeMsbTables() {
    SliceTables tables{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        tables[0][b] = c;
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = tables[k - 1][b];
            tables[k][b] = (c << 8) ^ tables[0][c >> 24];
        }
    }
    return tables;
}

// LSB-first (reflected) tables for the standard CRC-32, built the same way.
constexpr std::array<Table, 4> MakeLsbTables() {
    std::array<Table, 4> tables{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ kPolyReflected : c >> 1;
        tables[0][b] = c;
    }
    for (size_t k = 1; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = tables[k - 1][b];
            tables[k][b] = (c >> 8) ^ tables[0][c & 0xFF];
        }
    }
    return tables;
}

constexpr SliceTables g_aulMsb = MakeMsbTables();
constexpr std::array<Table, 4> g_aulLsb = MakeLsbTables();

inline uint32_t Load32Le(const unsigned char *p) {
    uint32_t ul;
    std::memcpy(&ul, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    ul = __builtin_bswap32(ul);
#endif
    return ul;
}

inline uint32_t MsbByte(uint32_t ulCrc, unsigned char b) {
    return (ulCrc << 8) ^ g_aulMsb[0][((ulCrc >> 24) ^ b) & 0xFF];
}

// Eight bytes folded into the register at once (slicing by eight). One 64-bit load; the first
// four bytes meet the register, the last four only need their own tables.
inline uint32_t MsbSlice8(uint32_t ulCrc, const unsigned char *p) {
    uint64_t ullWord;
    std::memcpy(&ullWord, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    ullWord = __builtin_bswap64(ullWord);
#endif
    uint32_t c = ulCrc ^ __builtin_bswap32(static_cast<uint32_t>(ullWord));
    uint32_t ulHigh = static_cast<uint32_t>(ullWord >> 32);
    return g_aulMsb[7][c >> 24] ^ g_aulMsb[6][(c >> 16) & 0xFF] ^ g_aulMsb[5][(c >> 8) & 0xFF] ^
           g_aulMsb[4][c & 0xFF] ^ g_aulMsb[3][ulHigh & 0xFF] ^ g_aulMsb[2][(ulHigh >> 8) & 0xFF] ^
           g_aulMsb[1][(ulHigh >> 16) & 0xFF] ^ g_aulMsb[0][ulHigh >> 24];
}

uint32_t MsbSerial(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    while (ulLen >= 8) {
        ulCrc = MsbSlice8(ulCrc, p);
        p += 8;
        ulLen -= 8;
    }
    while (ulLen--) ulCrc = MsbByte(ulCrc, *p++);
    return ulCrc;
}

// Interleaved lanes. A single slicing chain waits on its own table lookups; four independent
// chains over four consecutive stretches of a block keep the load units busy instead. The lane
// results are joined with the linearity of the CRC: crc(A || B) = crc(A) * x^(8|B|) xor crc0(B),
// where crc0 starts from 0. The multiplication by the fixed x^(8 * kLaneLen) is four table
// lookups, so joining costs nothing next to a lane.
constexpr size_t kLanes = 4;
constexpr size_t kLaneLen = 4096;
constexpr size_t kBlockLen = kLanes * kLaneLen;

// a * b mod P over GF(2), both of degree below 32, MSB-first representation.
constexpr uint32_t MulMod(uint32_t a, uint32_t b) {
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        ulProd = (ulProd & 0x80000000u) ? (ulProd << 1) ^ kPoly : ulProd << 1;
        if ((a >> i) & 1u) ulProd ^= b;
    }
    return ulProd;
}

// x^(8 * ulBytes) mod P: the effect of ulBytes zero bytes on the register.
constexpr uint32_t ZeroBytesOperator(size_t ulBytes) {
    uint32_t ulX = 1;
    for (size_t i = 0; i < 8 * ulBytes; ++i) ulX = (ulX & 0x80000000u) ? (ulX << 1) ^ kPoly : ulX << 1;
    return ulX;
}

// aulShift[k][b] = (b << 8k) * x^(8 * kLaneLen) mod P.
constexpr std::array<Table, 4> MakeShiftTables() {
    std::array<Table, 4> tables{};
    constexpr uint32_t ulOp = ZeroBytesOperator(kLaneLen);
    for (size_t k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) tables[k][b] = MulMod(b << (8 * k), ulOp);
    }
    return tables;
}

constexpr std::array<Table, 4> g_aulShift = MakeShiftTables();

inline uint32_t ShiftLane(uint32_t ulCrc) {
    return g_aulShift[3][ulCrc >> 24] ^ g_aulShift[2][(ulCrc >> 16) & 0xFF] ^
           g_aulShift[1][(ulCrc >> 8) & 0xFF] ^ g_aulShift[0][ulCrc & 0xFF];
}

uint32_t MsbInterleaved(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    while (ulLen >= kBlockLen) {
        uint32_t c0 = ulCrc, c1 = 0, c2 = 0, c3 = 0;
        const unsigned char *p0 = p;
        const unsigned char *p1 = p + kLaneLen;
        const unsigned char *p2 = p + 2 * kLaneLen;
        const unsigned char *p3 = p + 3 * kLaneLen;
        for (size_t i = 0; i < kLaneLen; i += 8) {
            c0 = MsbSlice8(c0, p0 + i);
            c1 = MsbSlice8(c1, p1 + i);
            c2 = MsbSlice8(c2, p2 + i);
            c3 = MsbSlice8(c3, p3 + i);
        }
        ulCrc = ShiftLane(ShiftLane(ShiftLane(c0) ^ c1) ^ c2) ^ c3;
        p += kBlockLen;
        ulLen -= kBlockLen;
    }
    return MsbSerial(ulCrc, p, ulLen);
}

}  // namespace

uint32_t UPDATE_CountCrcBytewise(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulCrc = MsbByte(ulCrc, p[i]);
    return ulCrc;
}

uint32_t UPDATE_CountCrc(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return MsbInterleaved(ulCrc, static_cast<const unsigned char *>(pBuf), ulLen);
}

uint32_t FUNC_Crc32RawBytewise(uint32_t ulReg, const void *pBuf, size_t ulLen) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulReg = g_aulLsb[0][(ulReg ^ p[i]) & 0xFF] ^ (ulReg >> 8);
    return ulReg;
}

uint32_t FUNC_Crc32Raw(uint32_t ulReg, const void *pBuf, size_t ulLen) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    // Single bytes up to a 4-byte boundary, then whole words, then the tail.
    while (ulLen && (reinterpret_cast<uintptr_t>(p) & 3u)) {
        ulReg = g_aulLsb[0][(ulReg ^ *p++) & 0xFF] ^ (ulReg >> 8);
        --ulLen;
    }
    while (ulLen >= 4) {
        uint32_t c = ulReg ^ Load32Le(p);
        ulReg = g_aulLsb[3][c & 0xFF] ^ g_aulLsb[2][(c >> 8) & 0xFF] ^
                g_aulLsb[1][(c >> 16) & 0xFF] ^ g_aulLsb[0][c >> 24];
        p += 4;
        ulLen -= 4;
    }
    while (ulLen--) ulReg = g_aulLsb[0][(ulReg ^ *p++) & 0xFF] ^ (ulReg >> 8);
    return ulReg;
}

uint32_t FUNC_Crc32(uint32_t ulInit, const void *pBuf, size_t ulLen) {
    return ~FUNC_Crc32Raw(~ulInit, pBuf, ulLen);
}

int UPDATE_CountFileCrc(int iFd, uint32_t *pulCrc) {
    constexpr size_t kBufLen = 256 * 1024;
    std::unique_ptr<unsigned char[]> pBuf(new (std::nothrow) unsigned char[kBufLen]());
    if (!pBuf) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    if (::lseek(iFd, UPDATE_CRC_START, SEEK_SET) == static_cast<off_t>(-1)) {
        std::printf("lseek packet file failed!\n");
        std::fflush(stdout);
        return -1;
    }
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (;;) {
        ssize_t lRead = PLATFORM_Read(iFd, pBuf.get(), kBufLen);
        if (lRead < 0) {
            if (errno == EINTR) continue;
            std::printf("read head file failed!\n");
            std::fflush(stdout);
            return -1;
        }
        if (lRead == 0) break;
        ulCrc = UPDATE_CountCrc(pBuf.get(), static_cast<size_t>(lRead), ulCrc);
    }
    if (pulCrc) *pulCrc = ulCrc;
    return 0;
}

int UPDATE_CheckFileCrc(uint32_t ulExpected, const char *pszBinFile) {
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY));
    if (!fd) {
        UPDATE_LogFileOnly("open file %s failed!\n", pszBinFile);
        return -1;
    }
    uint32_t ulCrc = 0;
    if (UPDATE_CountFileCrc(fd.Get(), &ulCrc) != 0) {
        fd.Close();
        UPDATE_LogFileOnly("Count crc failed!\n");
        return -1;
    }
    fd.Close();
    UPDATE_LogFileOnly("Read head crc: %u, count file crc: %u.\n", ulExpected, ulCrc);
    return ulExpected == ulCrc ? 0 : -1;
}

uint32_t UPDATE_ParseCrcField(const char *pszField) {
    if (pszField == nullptr) return 0;
    char szField[17];
    size_t ulLen = strnlen(pszField, 16);
    std::memcpy(szField, pszField, ulLen);
    szField[ulLen] = '\0';
    // strtoll skips white space, takes a sign and saturates at the 64-bit limits.
    int iSavedErrno = errno;
    long long llValue = std::strtoll(szField, nullptr, 10);
    errno = iSavedErrno;
    return static_cast<uint32_t>(static_cast<unsigned long long>(llValue));
}
