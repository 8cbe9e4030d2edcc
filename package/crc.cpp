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

using Table = std::array<uint32_t, 256>;

// Byte step table of the package checksum (MSB first).
constexpr Table MakeMsbTable() {
    Table table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        table[b] = c;
    }
    return table;
}

constexpr Table g_aulMsbByte = MakeMsbTable();

// LSB-first (reflected) tables for the standard CRC-32: [0] is the byte step, [k][b] the
// contribution of byte b followed by k zero bytes.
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
    return (ulCrc << 8) ^ g_aulMsbByte[((ulCrc >> 24) ^ b) & 0xFF];
}

// The fast package-checksum path keeps the register in memory byte order ("native" form): the
// byte that meets the next input byte is the one at the lowest address. A 4-byte word of input
// loaded with one plain load can then be XORed into the register as it is, with no byte swap
// per word, and the slice tables hold their entries in the same order. On a big-endian CPU the
// native form is the register itself.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr uint32_t ToNative(uint32_t ulCrc) { return kLittleEndian ? __builtin_bswap32(ulCrc) : ulCrc; }

inline uint32_t LoadNative32(const unsigned char *p) {
    uint32_t ul;
    std::memcpy(&ul, p, 4);
    return ul;
}

// Byte k (0 = lowest address) of a word loaded with LoadNative32.
inline uint32_t NativeByte(uint32_t ulWord, unsigned k) {
    return (ulWord >> (kLittleEndian ? 8 * k : 24 - 8 * k)) & 0xFF;
}

// Slicing by 16: a 16-byte step is 16 independent lookups. aulSlice[k][b] is the register
// contribution of byte b at position k of the 16, i.e. b followed by 15 - k zero bytes,
// stored in native form. 16 KiB of tables: they stay in the first-level data cache of the
// board's ARM core as well as of an x86 host.
constexpr size_t kSlice = 16;
using SliceTables = std::array<Table, kSlice>;

constexpr SliceTables MakeSliceTables() {
    SliceTables tables{};
    for (size_t k = 0; k < kSlice; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = g_aulMsbByte[b];
            for (size_t z = 0; z < kSlice - 1 - k; ++z) c = (c << 8) ^ g_aulMsbByte[c >> 24];
            tables[k][b] = ToNative(c);
        }
    }
    return tables;
}

constexpr SliceTables g_aulSlice = MakeSliceTables();

// Input byte k of a 16-byte step for the lookups that do not involve the register. An x86 core
// has more load ports than spare ALU slots, so it indexes the tables with single-byte loads
// straight from the buffer. A 32-bit ARM core (one load unit, shifted operands for free) does
// better with one word load per 4 bytes and extracting the bytes.
#if defined(__x86_64__) || defined(__i386__)
#define UPDATE_CRC_BYTE_LOADS 1
#else
#define UPDATE_CRC_BYTE_LOADS 0
#endif

template <unsigned kFirst>
inline uint32_t SliceWord(const unsigned char *p) {
#if UPDATE_CRC_BYTE_LOADS
    return (g_aulSlice[kFirst][p[kFirst]] ^ g_aulSlice[kFirst + 1][p[kFirst + 1]]) ^
           (g_aulSlice[kFirst + 2][p[kFirst + 2]] ^ g_aulSlice[kFirst + 3][p[kFirst + 3]]);
#else
    uint32_t w = LoadNative32(p + kFirst);
    return (g_aulSlice[kFirst][NativeByte(w, 0)] ^ g_aulSlice[kFirst + 1][NativeByte(w, 1)]) ^
           (g_aulSlice[kFirst + 2][NativeByte(w, 2)] ^ g_aulSlice[kFirst + 3][NativeByte(w, 3)]);
#endif
}

// One 16-byte step of a register in native form. Only the first word meets the register; the
// other twelve lookups depend on the input alone and are summed first, so the chain from one
// step to the next is one load, four lookups and their XORs.
inline uint32_t Slice16(uint32_t ulNative, const unsigned char *p) {
    uint32_t ulRest = SliceWord<4>(p) ^ SliceWord<8>(p) ^ SliceWord<12>(p);
    uint32_t w = ulNative ^ LoadNative32(p);
    return ulRest ^ ((g_aulSlice[0][NativeByte(w, 0)] ^ g_aulSlice[1][NativeByte(w, 1)]) ^
                     (g_aulSlice[2][NativeByte(w, 2)] ^ g_aulSlice[3][NativeByte(w, 3)]));
}

// Two interleaved lanes. A single chain of 16-byte steps waits on its own lookups; two chains
// over the two halves of a block keep the core busy instead. The halves are joined with the
// linearity of the CRC: crc(A || B) = crc(A) * x^(8 |B|) xor crc0(B), where crc0 starts from 0.
// The multiplication by the fixed x^(8 * kLaneLen) mod P (the effect of kLaneLen zero bytes) is
// four lookups in tables made from that operator.
constexpr size_t kLaneLen = 16384;
constexpr size_t kBlockLen = 2 * kLaneLen;

// a * b mod P over GF(2), both of degree below 32, MSB-first representation.
constexpr uint32_t MulMod(uint32_t a, uint32_t b) {
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        ulProd = (ulProd & 0x80000000u) ? (ulProd << 1) ^ kPoly : ulProd << 1;
        if ((a >> i) & 1u) ulProd ^= b;
    }
    return ulProd;
}

// x^(8 * ulBytes) mod P by square and multiply.
constexpr uint32_t ZeroBytesOperator(size_t ulBytes) {
    uint64_t ullExp = 8 * static_cast<uint64_t>(ulBytes);
    uint32_t ulResult = 1;
    uint32_t ulSquare = 2;  // x
    for (; ullExp; ullExp >>= 1) {
        if (ullExp & 1u) ulResult = MulMod(ulResult, ulSquare);
        ulSquare = MulMod(ulSquare, ulSquare);
    }
    return ulResult;
}

// aulShift[k][b]: native form of (byte k of a native register = b) * x^(8 * kLaneLen) mod P.
constexpr std::array<Table, 4> MakeShiftTables() {
    std::array<Table, 4> tables{};
    constexpr uint32_t ulOp = ZeroBytesOperator(kLaneLen);
    for (size_t k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) tables[k][b] = ToNative(MulMod(b << (24 - 8 * k), ulOp));
    }
    return tables;
}

constexpr std::array<Table, 4> g_aulShift = MakeShiftTables();

inline uint32_t ShiftLane(uint32_t ulNative) {
    return (g_aulShift[0][NativeByte(ulNative, 0)] ^ g_aulShift[1][NativeByte(ulNative, 1)]) ^
           (g_aulShift[2][NativeByte(ulNative, 2)] ^ g_aulShift[3][NativeByte(ulNative, 3)]);
}

uint32_t MsbFast(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    uint32_t s = ToNative(ulCrc);
    for (; ulLen >= kBlockLen; ulLen -= kBlockLen, p += kBlockLen) {
        uint32_t s0 = s, s1 = 0;
        const unsigned char *p1 = p + kLaneLen;
        for (size_t i = 0; i < kLaneLen; i += kSlice) {
            s0 = Slice16(s0, p + i);
            s1 = Slice16(s1, p1 + i);
        }
        s = ShiftLane(s0) ^ s1;
    }
    for (; ulLen >= kSlice; ulLen -= kSlice, p += kSlice) s = Slice16(s, p);
    ulCrc = ToNative(s);
    while (ulLen--) ulCrc = MsbByte(ulCrc, *p++);
    return ulCrc;
}

}  // namespace

uint32_t UPDATE_CountCrcBytewise(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulCrc = MsbByte(ulCrc, p[i]);
    return ulCrc;
}

uint32_t UPDATE_CountCrc(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return MsbFast(ulCrc, static_cast<const unsigned char *>(pBuf), ulLen);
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
