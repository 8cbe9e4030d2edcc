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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The fast path works on words in braids, as zlib's does: a row of kBraids consecutive 4-byte
// words is split over kBraids registers, word k of every row into register k. Each register
// takes its word and steps over the whole row at once: its four bytes are looked up in the four
// braid tables, which hold the byte's contribution kRowLen bytes further on, where the same
// register meets its word of the next row. The registers do not depend on each other, so the
// core overlaps their lookups, and all of them share the same four tables, whose bases stay in
// registers (four, not one per byte of the row as slicing a whole row would need). The last row
// joins the registers: one word step after another, each register XORed in where its word is.
constexpr size_t kBraids = 4;
constexpr size_t kRowLen = 4 * kBraids;
using WordTables = std::array<Table, 4>;

// aulTables[k][b]: native form of the register kAfter bytes after byte b stood at position k of
// a word (followed by kAfter - 1 - k zero bytes).
constexpr WordTables MakeWordTables(size_t ulAfter) {
    WordTables tables{};
    for (size_t k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = g_aulMsbByte[b];
            for (size_t z = 0; z < ulAfter - 1 - k; ++z) c = (c << 8) ^ g_aulMsbByte[c >> 24];
            tables[k][b] = ToNative(c);
        }
    }
    return tables;
}

constexpr WordTables g_aulBraid = MakeWordTables(kRowLen);
constexpr WordTables g_aulWord = MakeWordTables(4);

// One word of a native register through four tables: t0 for the byte at the lowest address.
__attribute__((always_inline)) inline uint32_t WordStep(uint32_t ulNative, const uint32_t *t0, const uint32_t *t1,
                                                        const uint32_t *t2, const uint32_t *t3) {
    return (t0[NativeByte(ulNative, 0)] ^ t1[NativeByte(ulNative, 1)]) ^
           (t2[NativeByte(ulNative, 2)] ^ t3[NativeByte(ulNative, 3)]);
}

// Keeps a table base in a register of its own. Without it the compiler addresses all four
// tables from one base (they are neighbours in memory), which costs an extra add per lookup.
template <typename T>
inline T *OwnRegister(T *p) {
    __asm__("" : "+r"(p));
    return p;
}

// A row of words, read from the byte buffer as one aligned block (may_alias: the buffer's bytes
// are read through it).
struct __attribute__((may_alias, aligned(4))) Row {
    uint32_t aul[kBraids];
};

uint32_t MsbFast(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    // Single bytes up to a word boundary: the word loads below are then aligned, which an ARMv5
    // core needs for a plain load and which lets the compiler load several words at once.
    while (ulLen && (reinterpret_cast<uintptr_t>(p) & 3u)) {
        ulCrc = MsbByte(ulCrc, *p++);
        --ulLen;
    }
    uint32_t s = ToNative(ulCrc);
    if (ulLen >= kRowLen) {
        const auto *pw = static_cast<const unsigned char *>(__builtin_assume_aligned(p, 4));
        const uint32_t *t0 = OwnRegister(g_aulBraid[0].data()), *t1 = OwnRegister(g_aulBraid[1].data());
        const uint32_t *t2 = OwnRegister(g_aulBraid[2].data()), *t3 = OwnRegister(g_aulBraid[3].data());
        uint32_t c0 = s, c1 = 0, c2 = 0, c3 = 0;
        const unsigned char *pLast = pw + (ulLen / kRowLen - 1) * kRowLen;
#pragma GCC unroll 2
        for (; pw != pLast; pw += kRowLen) {
            const Row stRow = *reinterpret_cast<const Row *>(pw);
            c0 = WordStep(c0 ^ stRow.aul[0], t0, t1, t2, t3);
            c1 = WordStep(c1 ^ stRow.aul[1], t0, t1, t2, t3);
            c2 = WordStep(c2 ^ stRow.aul[2], t0, t1, t2, t3);
            c3 = WordStep(c3 ^ stRow.aul[3], t0, t1, t2, t3);
        }
        const uint32_t *w0 = g_aulWord[0].data(), *w1 = g_aulWord[1].data();
        const uint32_t *w2 = g_aulWord[2].data(), *w3 = g_aulWord[3].data();
        s = WordStep(c0 ^ LoadNative32(pw), w0, w1, w2, w3);
        s = WordStep(s ^ c1 ^ LoadNative32(pw + 4), w0, w1, w2, w3);
        s = WordStep(s ^ c2 ^ LoadNative32(pw + 8), w0, w1, w2, w3);
        s = WordStep(s ^ c3 ^ LoadNative32(pw + 12), w0, w1, w2, w3);
        p = pw + kRowLen;
        ulLen %= kRowLen;
    }
    for (; ulLen >= 4; ulLen -= 4, p += 4) {
        s = WordStep(s ^ LoadNative32(p), g_aulWord[0].data(), g_aulWord[1].data(), g_aulWord[2].data(),
                     g_aulWord[3].data());
    }
    ulCrc = ToNative(s);
    while (ulLen--) ulCrc = MsbByte(ulCrc, *p++);
    return ulCrc;
}

// a * b mod P over GF(2), both of degree below 32, MSB-first representation.
constexpr uint32_t MulMod(uint32_t a, uint32_t b) {
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        ulProd = (ulProd & 0x80000000u) ? (ulProd << 1) ^ kPoly : ulProd << 1;
        if ((a >> i) & 1u) ulProd ^= b;
    }
    return ulProd;
}

// x^ullExp mod P by square and multiply (bit i of the result is the coefficient of x^i). The
// folding constants of the carry-less-multiply paths are such powers.
constexpr uint32_t XPowMod(uint64_t ullExp) {
    uint32_t ulResult = 1;
    uint32_t ulSquare = 2;  // x
    for (; ullExp; ullExp >>= 1) {
        if (ullExp & 1u) ulResult = MulMod(ulResult, ulSquare);
        ulSquare = MulMod(ulSquare, ulSquare);
    }
    return ulResult;
}

#if defined(__x86_64__)
// Carry-less-multiply folding for x86-64 CPUs with PCLMULQDQ (and SSSE3/SSE4.1 for the byte
// shuffle and the qword moves). Only these functions are compiled for those extensions; the
// dispatcher calls them after checking the CPU, so the rest of the build needs no flags.
//
// Representation: a 16-byte block of input, byte-reversed with PSHUFB, is a 128-bit polynomial
// whose bit i is the coefficient of x^i: the most significant bit of the first byte is x^127,
// exactly the order in which the MSB-first CRC consumes bits. No bit reversal is needed.
//
// With the running value I in front, the CRC of a message M of n >= 4 bytes is
// (I * x^(8n) + M * x^32) mod P = ((M xor I placed over its first 4 bytes) * x^32) mod P, so the
// running value is XORed into the top 32 bits of the first block and then only the congruence
// class of the message polynomial mod P matters. An accumulator X (128 bits) that is followed
// by d more bits of message contributes X * x^d; with X = H * x^64 + L it is congruent to
// H * (x^(d+64) mod P) xor L * (x^d mod P), two 64x32-bit carry-less products of at most 95
// bits: a fold. Four accumulators step over 64 bytes at a time (d = 512), then are folded into
// one (d = 128), which takes the remaining 16-byte blocks. At the end
//   X * x^32 = H * x^96 + L * x^32  ->  T = H * (x^96 mod P) xor L * x^32   (96 bits)
//   T = T1 * x^64 + T0              ->  R = T1 * (x^64 mod P) xor T0       (64 bits)
// and R mod P by Barrett reduction with mu = floor(x^64 / P): Q = floor(floor(R / x^32) * mu /
// x^32) is the exact quotient (no error term over GF(2) for deg R < 2 * 32), R xor Q * P the CRC.
// All constants are x^k mod P of the polynomial, computed here at compile time.
constexpr uint64_t kPolyFull = (uint64_t{1} << 32) | kPoly;  // P with its x^32 term

// floor(x^64 / P) by long division: 33 bits.
constexpr uint64_t BarrettMu() {
    unsigned __int128 uRem = static_cast<unsigned __int128>(1) << 64;
    uint64_t ullQuot = 0;
    for (int i = 32; i >= 0; --i) {
        if ((uRem >> (32 + i)) & 1u) {
            uRem ^= static_cast<unsigned __int128>(kPolyFull) << i;
            ullQuot |= uint64_t{1} << i;
        }
    }
    return ullQuot;
}

// Carry-less product of two 64-bit polynomials (compile-time check of the Barrett constant).
constexpr unsigned __int128 ClMul(uint64_t a, uint64_t b) {
    unsigned __int128 uProd = 0;
    for (int i = 0; i < 64; ++i) {
        if ((b >> i) & 1u) uProd ^= static_cast<unsigned __int128>(a) << i;
    }
    return uProd;
}

constexpr uint64_t kMu = BarrettMu();
// x^64 = mu * P + r with deg r < 32.
static_assert((ClMul(kMu, kPolyFull) ^ (static_cast<unsigned __int128>(1) << 64)) >> 32 == 0);

constexpr uint64_t kX64 = XPowMod(64), kX96 = XPowMod(96);
constexpr uint64_t kX128 = XPowMod(128), kX192 = XPowMod(128 + 64);
constexpr uint64_t kX512 = XPowMod(512), kX576 = XPowMod(512 + 64);

#define UPDATE_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

UPDATE_CLMUL_TARGET inline __m128i ClmulLoad(const unsigned char *p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// X * x^d for the constants k = {low: x^d mod P, high: x^(d+64) mod P}.
UPDATE_CLMUL_TARGET inline __m128i ClmulFold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// ulLen a multiple of 16 and at least 64; p 16-byte aligned.
UPDATE_CLMUL_TARGET uint32_t ClmulBlocks(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    __m128i x0 = _mm_xor_si128(ClmulLoad(p), _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0));
    __m128i x1 = ClmulLoad(p + 16), x2 = ClmulLoad(p + 32), x3 = ClmulLoad(p + 48);
    p += 64;
    ulLen -= 64;
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kX576), static_cast<long long>(kX512));
    for (; ulLen >= 64; ulLen -= 64, p += 64) {
        x0 = _mm_xor_si128(ClmulFold(x0, k4), ClmulLoad(p));
        x1 = _mm_xor_si128(ClmulFold(x1, k4), ClmulLoad(p + 16));
        x2 = _mm_xor_si128(ClmulFold(x2, k4), ClmulLoad(p + 32));
        x3 = _mm_xor_si128(ClmulFold(x3, k4), ClmulLoad(p + 48));
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kX192), static_cast<long long>(kX128));
    x1 = _mm_xor_si128(ClmulFold(x0, k1), x1);
    x2 = _mm_xor_si128(ClmulFold(x1, k1), x2);
    x3 = _mm_xor_si128(ClmulFold(x2, k1), x3);
    for (; ulLen >= 16; ulLen -= 16, p += 16) x3 = _mm_xor_si128(ClmulFold(x3, k1), ClmulLoad(p));

    const __m128i kr = _mm_set_epi64x(static_cast<long long>(kX64), static_cast<long long>(kX96));
    // T = H * (x^96 mod P) xor L * x^32
    __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x3, kr, 0x01), _mm_slli_si128(_mm_move_epi64(x3), 4));
    // R = T1 * (x^64 mod P) xor T0
    __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(t, kr, 0x11), _mm_move_epi64(t));
    // Barrett: Q = floor(floor(R / x^32) * mu / x^32), CRC = (R xor Q * P) mod x^32
    const __m128i kb = _mm_set_epi64x(static_cast<long long>(kPolyFull), static_cast<long long>(kMu));
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(r, 32), kb, 0x00), 32);
    r = _mm_xor_si128(r, _mm_clmulepi64_si128(q, kb, 0x10));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(r));
}

#undef UPDATE_CLMUL_TARGET

// Below this many bytes after the aligned head the portable path is as fast.
constexpr size_t kClmulMin = 64;

bool ClmulSupported() {
    static const bool s_bSupported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return s_bSupported;
}
#else
bool ClmulSupported() { return false; }
#endif

}  // namespace

#if defined(__x86_64__)
uint32_t UPDATE_CountCrcClmul(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    // Head up to a 16-byte boundary and the last 0 to 15 bytes on the portable path.
    size_t ulHead = (16 - (reinterpret_cast<uintptr_t>(p) & 15u)) & 15u;
    if (ulLen < ulHead + kClmulMin) return MsbFast(ulCrc, p, ulLen);
    ulCrc = MsbFast(ulCrc, p, ulHead);
    p += ulHead;
    ulLen -= ulHead;
    size_t ulBody = ulLen & ~size_t{15};
    ulCrc = ClmulBlocks(ulCrc, p, ulBody);
    return MsbFast(ulCrc, p + ulBody, ulLen - ulBody);
}
#endif

bool UPDATE_CountCrcUsesClmul() { return ClmulSupported(); }

uint32_t UPDATE_CountCrcPortable(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return MsbFast(ulCrc, static_cast<const unsigned char *>(pBuf), ulLen);
}

uint32_t UPDATE_CountCrcBytewise(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulCrc = MsbByte(ulCrc, p[i]);
    return ulCrc;
}

uint32_t UPDATE_CountCrc(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
#if defined(__x86_64__)
    if (ulLen >= kClmulMin && ClmulSupported()) return UPDATE_CountCrcClmul(pBuf, ulLen, ulCrc);
#endif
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
