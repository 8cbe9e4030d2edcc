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
// The NEON paths on armhf (UPDATE_CRC_ARM_SIMD, package/crc.h), chosen at run time from the
// auxiliary vector.
#if UPDATE_CRC_ARM_SIMD
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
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
// per word, and the tables hold their entries in the same order. On a big-endian CPU the
// native form is the register itself.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr uint32_t ToNative(uint32_t ulCrc) {
    return kLittleEndian ? __builtin_bswap32(ulCrc) : ulCrc;
}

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

// tables[k][b]: native form of the register ulAfter bytes after the start of a word whose byte
// k is b and whose other bytes are zero, followed by zero bytes.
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
__attribute__((always_inline)) inline uint32_t WordStep(uint32_t ulNative, const uint32_t *t0,
                                                        const uint32_t *t1, const uint32_t *t2,
                                                        const uint32_t *t3) {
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
        const uint32_t *t0 = OwnRegister(g_aulBraid[0].data()),
                       *t1 = OwnRegister(g_aulBraid[1].data());
        const uint32_t *t2 = OwnRegister(g_aulBraid[2].data()),
                       *t3 = OwnRegister(g_aulBraid[3].data());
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
        s = WordStep(s ^ LoadNative32(p), g_aulWord[0].data(), g_aulWord[1].data(),
                     g_aulWord[2].data(), g_aulWord[3].data());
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
    __m128i t =
        _mm_xor_si128(_mm_clmulepi64_si128(x3, kr, 0x01), _mm_slli_si128(_mm_move_epi64(x3), 4));
    // R = T1 * (x^64 mod P) xor T0
    __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(t, kr, 0x11), _mm_move_epi64(t));
    // Barrett: Q = floor(floor(R / x^32) * mu / x^32), CRC = (R xor Q * P) mod x^32
    const __m128i kb =
        _mm_set_epi64x(static_cast<long long>(kPolyFull), static_cast<long long>(kMu));
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(r, 32), kb, 0x00), 32);
    r = _mm_xor_si128(r, _mm_clmulepi64_si128(q, kb, 0x10));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(r));
}

#undef UPDATE_CLMUL_TARGET

// Below this many bytes after the aligned head the portable path is as fast.
constexpr size_t kClmulMin = 64;

bool ClmulSupported() {
    static const bool s_bSupported = __builtin_cpu_supports("pclmul") &&
                                     __builtin_cpu_supports("sse4.1");
    return s_bSupported;
}
#endif

#if UPDATE_CRC_ARM_SIMD
// Folding on 32-bit ARM. Both paths keep a 16-byte accumulator whose value, as a polynomial, is
// congruent mod P to the message so far (the running value XORed over its first 4 bytes, as in
// the x86 path); each further block is the accumulator times x^128 plus the block. At the end
// the accumulator, written back as 16 bytes in message order, is a message of its own with the
// same CRC from a zero register, and the portable path finishes it and the tail.
//
// vmull.p64 (CPUs with the ARMv8 crypto extension, HWCAP2_PMULL): as on x86, two 64 x 32-bit
// carry-less products per block.
//
// vmull.p8 (every NEON CPU: Cortex-A7/A8/A9/A15): eight 8 x 8-bit products per instruction.
// The accumulator is eight 16-bit lanes; lane L (bytes 2L and 2L + 1, the second the high one)
// stands for its value times x^W[L], W[L] = 112 - 16L. A block loaded from memory and swapped
// within byte pairs (vrev16) has exactly these weights: byte 2L + 1 of the block is the higher.
// Multiplying the accumulator by x^128 means multiplying byte k (weight w[k]) by the 32-bit
// constant x^(w[k] + 128) mod P. A vmull.p8 of a "window" of 8 accumulator bytes with 8 constant
// bytes puts each product in the lane of its window position, i.e. at that lane's weight, so all
// products of all windows add up directly to an accumulator of the same form: no shifts. Each
// byte enters four windows, cut from the accumulator rotated by 0, 1, 4 and 5 bytes (low and high
// half of each rotation: eight windows, three vext). In them it sits in four different lanes,
// and its four constant bytes there must satisfy
//   sum over its windows of c * x^W[lane] == x^(w[k] + 128)  (mod P),
// 32 linear equations over GF(2) in its 32 constant bits. These are solved at compile time; the
// rotations 0, 1, 4, 5 are a set for which every byte's system has full rank (checked below).
// Per block: one load, one vrev16, three vext, eight vmull.p8 and eight XORs.
constexpr unsigned kP8Rotations[4] = {0, 1, 4, 5};

constexpr unsigned P8LaneWeight(unsigned uLane) { return 112 - 16 * uLane; }
constexpr unsigned P8ByteWeight(unsigned uByte) {
    return P8LaneWeight(uByte / 2) + 8 * (uByte & 1);
}

struct P8Constants {
    // aaucWindow[2 * r + h]: constant bytes of the half h (0 low, 1 high) of rotation r.
    unsigned char aaucWindow[8][8];
    bool bSolved;
};

// Solves sum over the set bits i of aulColumn[i] == ulTarget; returns the set as a mask, or
// false in *pbSolved when the columns do not span the space.
constexpr uint32_t SolveGf2(const uint32_t (&aulColumn)[32], uint32_t ulTarget, bool *pbSolved) {
    uint32_t aulBasis[32] = {}, aulMask[32] = {};  // indexed by leading bit
    for (unsigned i = 0; i < 32; ++i) {
        uint32_t ulVec = aulColumn[i], ulMask = uint32_t{1} << i;
        for (int b = 31; b >= 0 && ulVec; --b) {
            if (!((ulVec >> b) & 1u)) continue;
            if (aulBasis[b]) {
                ulVec ^= aulBasis[b];
                ulMask ^= aulMask[b];
            } else {
                aulBasis[b] = ulVec;
                aulMask[b] = ulMask;
                ulVec = 0;
            }
        }
    }
    uint32_t ulMask = 0;
    for (int b = 31; b >= 0; --b) {
        if (!((ulTarget >> b) & 1u)) continue;
        if (!aulBasis[b]) {
            *pbSolved = false;
            return 0;
        }
        ulTarget ^= aulBasis[b];
        ulMask ^= aulMask[b];
    }
    return ulMask;
}

constexpr P8Constants MakeP8Constants(unsigned uFoldBits) {
    P8Constants st{};
    st.bSolved = true;
    for (unsigned k = 0; k < 16; ++k) {
        uint32_t aulColumn[32] = {};
        unsigned auWindow[4] = {}, auLane[4] = {};
        for (unsigned r = 0; r < 4; ++r) {
            // Rotation t puts byte k at position (k - t) mod 16 of the rotated accumulator.
            unsigned uPos = (k + 16 - kP8Rotations[r]) % 16;
            auWindow[r] = 2 * r + uPos / 8;
            auLane[r] = uPos % 8;
            for (unsigned j = 0; j < 8; ++j)
                aulColumn[8 * r + j] = XPowMod(P8LaneWeight(auLane[r]) + j);
        }
        uint32_t ulMask = SolveGf2(aulColumn, XPowMod(P8ByteWeight(k) + uFoldBits), &st.bSolved);
        for (unsigned r = 0; r < 4; ++r) {
            st.aaucWindow[auWindow[r]][auLane[r]] = static_cast<unsigned char>(ulMask >> (8 * r));
        }
    }
    return st;
}

constexpr P8Constants g_stP8Fold = MakeP8Constants(128);
static_assert(g_stP8Fold.bSolved, "the vmull.p8 rotations must give every byte a solvable system");

#define UPDATE_NEON_TARGET __attribute__((target("fpu=neon")))
#define UPDATE_PMULL_TARGET __attribute__((target("fpu=crypto-neon-fp-armv8")))

// The first block with the running value XORed over its first 4 bytes (in message order).
UPDATE_NEON_TARGET inline uint8x16_t FirstBlock(const unsigned char *p, uint32_t ulCrc) {
    uint32x4_t crc = vsetq_lane_u32(__builtin_bswap32(ulCrc), vdupq_n_u32(0), 0);
    return veorq_u8(vld1q_u8(p), vreinterpretq_u8_u32(crc));
}

UPDATE_NEON_TARGET inline uint8x16_t MulP8(uint8x8_t a, poly8x8_t b) {
    return vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(a), b));
}

UPDATE_NEON_TARGET inline uint8x16_t P8Fold(uint8x16_t s, const poly8x8_t (&k)[8]) {
    const uint8x16_t r1 = vextq_u8(s, s, 1), r4 = vextq_u8(s, s, 4), r5 = vextq_u8(s, s, 5);
    const auto mul = MulP8;
    uint8x16_t a = veorq_u8(mul(vget_low_u8(s), k[0]), mul(vget_high_u8(s), k[1]));
    uint8x16_t b = veorq_u8(mul(vget_low_u8(r1), k[2]), mul(vget_high_u8(r1), k[3]));
    uint8x16_t c = veorq_u8(mul(vget_low_u8(r4), k[4]), mul(vget_high_u8(r4), k[5]));
    uint8x16_t d = veorq_u8(mul(vget_low_u8(r5), k[6]), mul(vget_high_u8(r5), k[7]));
    return veorq_u8(veorq_u8(a, b), veorq_u8(c, d));
}

// ulBlocks >= 1 blocks of 16 bytes from p (any alignment); the register after them.
UPDATE_NEON_TARGET uint32_t P8Blocks(uint32_t ulCrc, const unsigned char *p, size_t ulBlocks) {
    poly8x8_t k[8];
    for (unsigned w = 0; w < 8; ++w) k[w] = vreinterpret_p8_u8(vld1_u8(g_stP8Fold.aaucWindow[w]));
    uint8x16_t s = vrev16q_u8(FirstBlock(p, ulCrc));
    // Two blocks per turn of the loop halve its count and branch.
#pragma GCC unroll 2
    for (p += 16; --ulBlocks; p += 16) s = veorq_u8(P8Fold(s, k), vrev16q_u8(vld1q_u8(p)));
    unsigned char aucBlock[16];
    vst1q_u8(aucBlock, vrev16q_u8(s));
    return MsbFast(0, aucBlock, 16);
}

// vmull.p64: the accumulator as a 128-bit polynomial X = H * x^64 + L (bit i = x^i; a block
// reversed bytewise is this form), X * x^128 == H * (x^192 mod P) + L * (x^128 mod P).
constexpr uint64_t kArmX128 = XPowMod(128), kArmX192 = XPowMod(192);

// A block in message order as the 128-bit polynomial: bytes reversed.
UPDATE_NEON_TARGET inline uint8x16_t Reversed(uint8x16_t b) {
    b = vrev64q_u8(b);
    return vextq_u8(b, b, 8);
}

UPDATE_PMULL_TARGET uint32_t PmullBlocks(uint32_t ulCrc, const unsigned char *p, size_t ulBlocks) {
    uint8x16_t s = Reversed(FirstBlock(p, ulCrc));
#pragma GCC unroll 2
    for (p += 16; --ulBlocks; p += 16) {
        poly64x2_t x = vreinterpretq_p64_u8(s);
        poly128_t h = vmull_p64(vgetq_lane_p64(x, 1), kArmX192);
        poly128_t l = vmull_p64(vgetq_lane_p64(x, 0), kArmX128);
        s = veorq_u8(veorq_u8(vreinterpretq_u8_p128(h), vreinterpretq_u8_p128(l)),
                     Reversed(vld1q_u8(p)));
    }
    unsigned char aucBlock[16];
    vst1q_u8(aucBlock, Reversed(s));
    return MsbFast(0, aucBlock, 16);
}

#undef UPDATE_NEON_TARGET
#undef UPDATE_PMULL_TARGET

// Below this many bytes the portable path is as fast (the end costs about one 16-byte step of it).
constexpr size_t kNeonMin = 64;

using BlocksFn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

uint32_t ArmFold(BlocksFn pfnBlocks, const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    if (ulLen < kNeonMin) return MsbFast(ulCrc, p, ulLen);
    size_t ulBody = ulLen & ~size_t{15};
    ulCrc = pfnBlocks(ulCrc, p, ulBody / 16);
    return MsbFast(ulCrc, p + ulBody, ulLen - ulBody);
}
#endif

// The path UPDATE_CountCrc takes on this CPU, decided once.
UPDATE_CRC_PATH_E DetectPath() {
#if defined(__x86_64__)
    if (ClmulSupported()) return UPDATE_CRC_PATH_E::CLMUL;
#elif UPDATE_CRC_ARM_SIMD
    if (getauxval(AT_HWCAP2) & HWCAP2_PMULL) return UPDATE_CRC_PATH_E::PMULL;
    if (getauxval(AT_HWCAP) & HWCAP_NEON) return UPDATE_CRC_PATH_E::NEON;
#endif
    return UPDATE_CRC_PATH_E::PORTABLE;
}

UPDATE_CRC_PATH_E Path() {
    static const UPDATE_CRC_PATH_E s_ePath = DetectPath();
    return s_ePath;
}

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

#if UPDATE_CRC_ARM_SIMD
uint32_t UPDATE_CountCrcNeon(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return ArmFold(P8Blocks, pBuf, ulLen, ulCrc);
}

uint32_t UPDATE_CountCrcPmull(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return ArmFold(PmullBlocks, pBuf, ulLen, ulCrc);
}
#endif

bool UPDATE_CountCrcUsesClmul() { return Path() == UPDATE_CRC_PATH_E::CLMUL; }

UPDATE_CRC_PATH_E UPDATE_CountCrcPath() { return Path(); }

const char *UPDATE_CountCrcPathName(UPDATE_CRC_PATH_E ePath) {
    switch (ePath) {
    case UPDATE_CRC_PATH_E::PORTABLE: return "portable";
    case UPDATE_CRC_PATH_E::CLMUL: return "clmul";
    case UPDATE_CRC_PATH_E::NEON: return "neon";
    case UPDATE_CRC_PATH_E::PMULL: return "pmull";
    }
    return "?";
}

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
    if (ulLen >= kClmulMin && Path() == UPDATE_CRC_PATH_E::CLMUL)
        return UPDATE_CountCrcClmul(pBuf, ulLen, ulCrc);
#elif UPDATE_CRC_ARM_SIMD
    if (ulLen >= kNeonMin) {
        switch (Path()) {
        case UPDATE_CRC_PATH_E::PMULL: return ArmFold(PmullBlocks, pBuf, ulLen, ulCrc);
        case UPDATE_CRC_PATH_E::NEON: return ArmFold(P8Blocks, pBuf, ulLen, ulCrc);
        default: break;
        }
    }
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
