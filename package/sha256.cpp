#include "package/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__arm__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#if defined(__arm__)
// OpenSSL's block functions (package/openssl_arm/sha256-armv4.S, named for the updater by the
// build): state a..h, the data, the number of 64-byte blocks. The NEON and ARMv8 ones exist only
// in a build for a target with NEON registers (armhf).
extern "C" void UPDATE_Sha256BlocksArmv4(uint32_t *pulState, const void *pData, size_t ulBlocks);
#if defined(__ARM_FP) && __ARM_ARCH >= 7
#define UPDATE_SHA_ARM_SIMD 1
extern "C" void UPDATE_Sha256BlocksNeon(uint32_t *pulState, const void *pData, size_t ulBlocks);
extern "C" void UPDATE_Sha256BlocksArmv8(uint32_t *pulState, const void *pData, size_t ulBlocks);
#endif
#endif
#ifndef UPDATE_SHA_ARM_SIMD
#define UPDATE_SHA_ARM_SIMD 0
#endif

namespace {

#if defined(__x86_64__)

#define UPDATE_SHANI_TARGET __attribute__((target("sha,sse4.1")))

// The round constants: the first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
alignas(16) constexpr uint32_t kRoundK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Hashes ulBlocks 64-byte blocks into the state (a, b, ..., h as in the standard).
//
// The SHA extensions keep the state as two registers, ABEF and CDGH (lane 3 first), and run two
// rounds per SHA256RNDS2 with the sum of message word and round constant in the low two lanes of
// its third operand. The message schedule of a block runs four words at a time: SHA256MSG1 adds
// sigma0 of the next words, SHA256MSG2 sigma1 of the previous ones, and the word seven places back
// comes in through an align of the two newest quads.
UPDATE_SHANI_TARGET void ShaNiBlocks(uint32_t aulState[8], const uint8_t *pucData,
                                     size_t ulBlocks) {
    const __m128i stByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i stTmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&aulState[0]));     // d c b a
    __m128i stState1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&aulState[4]));  // h g f e
    stTmp = _mm_shuffle_epi32(stTmp, 0xB1);                                               // c d a b
    stState1 = _mm_shuffle_epi32(stState1, 0x1B);                                         // e f g h
    __m128i stState0 = _mm_alignr_epi8(stTmp, stState1, 8);                               // a b e f
    stState1 = _mm_blend_epi16(stState1, stTmp, 0xF0);                                    // c d g h

    for (; ulBlocks > 0; --ulBlocks, pucData += 64) {
        const __m128i stSave0 = stState0;
        const __m128i stSave1 = stState1;
        __m128i astW[4];
#pragma GCC unroll 16
        for (unsigned g = 0; g < 16; ++g) {
            if (g < 4) {
                astW[g] = _mm_shuffle_epi8(_mm_loadu_si128(
                                               reinterpret_cast<const __m128i *>(pucData + 16 * g)),
                                           stByteSwap);
            }
            __m128i stMsg =
                _mm_add_epi32(astW[g % 4],
                              _mm_load_si128(reinterpret_cast<const __m128i *>(&kRoundK[4 * g])));
            stState1 = _mm_sha256rnds2_epu32(stState1, stState0, stMsg);
            if (g >= 3 && g < 15) {
                // The next quad of the schedule: w[t-7] from the two newest quads, then sigma1.
                __m128i &stNext = astW[(g + 1) % 4];
                stNext = _mm_add_epi32(stNext, _mm_alignr_epi8(astW[g % 4], astW[(g + 3) % 4], 4));
                stNext = _mm_sha256msg2_epu32(stNext, astW[g % 4]);
            }
            stMsg = _mm_shuffle_epi32(stMsg, 0x0E);
            stState0 = _mm_sha256rnds2_epu32(stState0, stState1, stMsg);
            if (g >= 1 && g < 13) {
                __m128i &stPrev = astW[(g + 3) % 4];
                stPrev = _mm_sha256msg1_epu32(stPrev, astW[g % 4]);
            }
        }
        stState0 = _mm_add_epi32(stState0, stSave0);
        stState1 = _mm_add_epi32(stState1, stSave1);
    }

    stTmp = _mm_shuffle_epi32(stState0, 0x1B);          // f e b a
    stState1 = _mm_shuffle_epi32(stState1, 0xB1);       // d c h g
    stState0 = _mm_blend_epi16(stTmp, stState1, 0xF0);  // d c b a
    stState1 = _mm_alignr_epi8(stState1, stTmp, 8);     // h g f e
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&aulState[0]), stState0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&aulState[4]), stState1);
}

// CPUID: SHA extensions in leaf 7 (EBX bit 29), SSE4.1 in leaf 1 (ECX bit 19). Asked directly, as
// not every compiler's __builtin_cpu_supports knows "sha".
bool CpuHasShaNi() {
    static const bool s_bSupported = [] {
        unsigned uiA = 0, uiB = 0, uiC = 0, uiD = 0;
        if (!__get_cpuid(1, &uiA, &uiB, &uiC, &uiD) || !((uiC >> 19) & 1)) return false;
        if (!__get_cpuid_count(7, 0, &uiA, &uiB, &uiC, &uiD)) return false;
        return ((uiB >> 29) & 1) != 0;
    }();
    return s_bSupported;
}

#endif

#if defined(__arm__)
void Armv4Blocks(uint32_t aulState[8], const uint8_t *pucData, size_t ulBlocks) {
    UPDATE_Sha256BlocksArmv4(aulState, pucData, ulBlocks);
}
#endif
#if UPDATE_SHA_ARM_SIMD
void NeonBlocks(uint32_t aulState[8], const uint8_t *pucData, size_t ulBlocks) {
    UPDATE_Sha256BlocksNeon(aulState, pucData, ulBlocks);
}
void Armv8Blocks(uint32_t aulState[8], const uint8_t *pucData, size_t ulBlocks) {
    UPDATE_Sha256BlocksArmv8(aulState, pucData, ulBlocks);
}
#endif

bool CpuRuns(UPDATE_SHA_PATH_E ePath) {
    if (ePath == UPDATE_SHA_PATH_E::PORTABLE) return true;
#if defined(__x86_64__)
    if (ePath == UPDATE_SHA_PATH_E::SHANI) return CpuHasShaNi();
#endif
#if defined(__arm__)
    if (ePath == UPDATE_SHA_PATH_E::ARMV4) return true;
#endif
#if UPDATE_SHA_ARM_SIMD
    if (ePath == UPDATE_SHA_PATH_E::NEON) return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
    if (ePath == UPDATE_SHA_PATH_E::ARMV8) return (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
#endif
    return false;
}

// The fastest path of this CPU. On 32-bit ARM, counted with bench/sha_arm_bench.sh (instructions
// per byte over 256 KiB): ARMv8 1.85, NEON 23.7, ARMv4 integer 29.9, mbedTLS 44.0; OpenSSL's own
// dispatch takes the same path on each CPU model.
UPDATE_SHA_PATH_E DetectPath() {
    if (CpuRuns(UPDATE_SHA_PATH_E::SHANI)) return UPDATE_SHA_PATH_E::SHANI;
    if (CpuRuns(UPDATE_SHA_PATH_E::ARMV8)) return UPDATE_SHA_PATH_E::ARMV8;
    if (CpuRuns(UPDATE_SHA_PATH_E::NEON)) return UPDATE_SHA_PATH_E::NEON;
    if (CpuRuns(UPDATE_SHA_PATH_E::ARMV4)) return UPDATE_SHA_PATH_E::ARMV4;
    return UPDATE_SHA_PATH_E::PORTABLE;
}

// The block function of a path; null for the portable one (mbedTLS keeps its own state).
using BlocksFn = void (*)(uint32_t aulState[8], const uint8_t *pucData, size_t ulBlocks);

BlocksFn BlocksOf(UPDATE_SHA_PATH_E ePath) {
    switch (ePath) {
#if defined(__x86_64__)
    case UPDATE_SHA_PATH_E::SHANI: return ShaNiBlocks;
#endif
#if defined(__arm__)
    case UPDATE_SHA_PATH_E::ARMV4: return Armv4Blocks;
#endif
#if UPDATE_SHA_ARM_SIMD
    case UPDATE_SHA_PATH_E::NEON: return NeonBlocks;
    case UPDATE_SHA_PATH_E::ARMV8: return Armv8Blocks;
#endif
    default: return nullptr;
    }
}

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

UPDATE_Sha256::UPDATE_Sha256() : m_pfnBlocks(BlocksOf(Path())) {
    mbedtls_sha256_init(&m_stCtx);
    mbedtls_sha256_starts_ret(&m_stCtx, 0);
    std::memcpy(m_aulState, kInitialState, sizeof m_aulState);
}

UPDATE_Sha256::~UPDATE_Sha256() { mbedtls_sha256_free(&m_stCtx); }

UPDATE_SHA_PATH_E UPDATE_Sha256::Path() {
    static const UPDATE_SHA_PATH_E s_ePath = DetectPath();
    return s_ePath;
}

bool UPDATE_Sha256::Runs(UPDATE_SHA_PATH_E ePath) { return CpuRuns(ePath); }

const char *UPDATE_Sha256::PathName(UPDATE_SHA_PATH_E ePath) {
    switch (ePath) {
    case UPDATE_SHA_PATH_E::PORTABLE: return "portable";
    case UPDATE_SHA_PATH_E::SHANI: return "shani";
    case UPDATE_SHA_PATH_E::ARMV4: return "armv4";
    case UPDATE_SHA_PATH_E::NEON: return "neon";
    case UPDATE_SHA_PATH_E::ARMV8: return "armv8";
    }
    return "?";
}

void UPDATE_Sha256::UsePath(UPDATE_SHA_PATH_E ePath) {
    m_pfnBlocks = CpuRuns(ePath) ? BlocksOf(ePath) : nullptr;
}

void UPDATE_Sha256::Update(const void *pData, size_t ulLen) {
    if (ulLen == 0) return;
    const uint8_t *puc = static_cast<const uint8_t *>(pData);
    if (!m_pfnBlocks) {
        mbedtls_sha256_update_ret(&m_stCtx, puc, ulLen);
        return;
    }
    m_ullLen += ulLen;
    if (m_ulBlock > 0) {
        size_t ulTake = std::min(ulLen, sizeof m_aucBlock - m_ulBlock);
        std::memcpy(m_aucBlock + m_ulBlock, puc, ulTake);
        m_ulBlock += ulTake;
        puc += ulTake;
        ulLen -= ulTake;
        if (m_ulBlock < sizeof m_aucBlock) return;
        m_pfnBlocks(m_aulState, m_aucBlock, 1);
        m_ulBlock = 0;
    }
    // Whole blocks straight from the caller's buffer.
    if (ulLen >= 64) {
        m_pfnBlocks(m_aulState, puc, ulLen / 64);
        puc += ulLen / 64 * 64;
        ulLen %= 64;
    }
    std::memcpy(m_aucBlock, puc, ulLen);
    m_ulBlock = ulLen;
}

void UPDATE_Sha256::Finish(uint8_t aucHash[UPDATE_SHA256_LEN]) {
    if (!m_pfnBlocks) {
        mbedtls_sha256_finish_ret(&m_stCtx, aucHash);
        return;
    }
    // The padding: one 1 bit, zeros, and the message length in bits, big-endian, ending a block.
    const uint64_t ullBits = m_ullLen * 8;
    m_aucBlock[m_ulBlock++] = 0x80;
    if (m_ulBlock > 56) {
        std::memset(m_aucBlock + m_ulBlock, 0, 64 - m_ulBlock);
        m_pfnBlocks(m_aulState, m_aucBlock, 1);
        m_ulBlock = 0;
    }
    std::memset(m_aucBlock + m_ulBlock, 0, 56 - m_ulBlock);
    for (int i = 0; i < 8; ++i) m_aucBlock[56 + i] = static_cast<uint8_t>(ullBits >> (56 - 8 * i));
    m_pfnBlocks(m_aulState, m_aucBlock, 1);
    m_ulBlock = 0;
    for (int i = 0; i < 8; ++i) {
        aucHash[4 * i] = static_cast<uint8_t>(m_aulState[i] >> 24);
        aucHash[4 * i + 1] = static_cast<uint8_t>(m_aulState[i] >> 16);
        aucHash[4 * i + 2] = static_cast<uint8_t>(m_aulState[i] >> 8);
        aucHash[4 * i + 3] = static_cast<uint8_t>(m_aulState[i]);
    }
}

std::string UPDATE_HexText(const uint8_t *puc, size_t ulLen) {
    static const char kHex[] = "0123456789abcdef";
    std::string str;
    str.reserve(2 * ulLen);
    for (size_t i = 0; i < ulLen; ++i) {
        str += kHex[puc[i] >> 4];
        str += kHex[puc[i] & 15];
    }
    return str;
}
