// SHA-256 of package bytes, for the package signature.
//
// Several paths with one result, the fastest this CPU runs chosen once: mbedTLS's portable code
// (any target), the SHA extensions of x86-64 CPUs that have them (SHA-NI with SSE4.1), and on
// 32-bit ARM OpenSSL's block functions (package/openssl_arm/sha256-armv4.S): the ARMv8 SHA-2
// instructions where the auxiliary vector reports them (HWCAP2_SHA2), else its NEON code
// (HWCAP_NEON), else its integer code, as OpenSSL itself picks them. The signature
// check hashes a whole package before the first erase, so its speed is part of the time an
// update takes.
#pragma once

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t UPDATE_SHA256_LEN = 32;

// The implementations of the SHA-256 block step; all give the same hash.
enum class UPDATE_SHA_PATH_E {
    PORTABLE,  // mbedTLS's C code: every CPU
    SHANI,     // x86-64 with the SHA extensions and SSE4.1
    ARMV4,     // 32-bit ARM: OpenSSL's integer code (ARMv4 and later)
    NEON,      // 32-bit ARM with NEON: OpenSSL's NEON message schedule beside integer rounds
    ARMV8,     // 32-bit ARM with the ARMv8 SHA-2 instructions (HWCAP2_SHA2)
};

// One running hash: Update as often as needed, then Finish once.
class UPDATE_Sha256 {
public:
    UPDATE_Sha256();
    ~UPDATE_Sha256();
    UPDATE_Sha256(const UPDATE_Sha256 &) = delete;
    UPDATE_Sha256 &operator=(const UPDATE_Sha256 &) = delete;

    void Update(const void *pData, size_t ulLen);
    void Finish(uint8_t aucHash[UPDATE_SHA256_LEN]);

    // The path a new hash takes on this CPU, decided once: SHANI on x86-64 CPUs with the SHA
    // extensions; on 32-bit ARM ARMV8 with HWCAP2_SHA2, else NEON with HWCAP_NEON, else ARMV4;
    // PORTABLE otherwise.
    static UPDATE_SHA_PATH_E Path();
    static const char *PathName(UPDATE_SHA_PATH_E ePath);
    // True when this CPU can run the path (the portable one always).
    static bool Runs(UPDATE_SHA_PATH_E ePath);
    // True when this CPU takes the SHA-extension path; always false on other targets.
    static bool UsesShaNi() { return Path() == UPDATE_SHA_PATH_E::SHANI; }
    // Forces a path for this hash (tests and benchmarks compare them); call it before the first
    // Update, and only with a path that Runs on this CPU.
    void UsePath(UPDATE_SHA_PATH_E ePath);
    void UsePortable() { UsePath(UPDATE_SHA_PATH_E::PORTABLE); }

private:
    using BlocksFn = void (*)(uint32_t aulState[8], const uint8_t *pucData, size_t ulBlocks);
    BlocksFn m_pfnBlocks;            // the block function; null on the portable path
    mbedtls_sha256_context m_stCtx;  // the portable path
    // The other paths: state, bytes hashed so far, a partial block.
    uint32_t m_aulState[8];
    uint64_t m_ullLen = 0;
    uint8_t m_aucBlock[64];
    size_t m_ulBlock = 0;
};

// The bytes as lower-case hexadecimal text, two digits a byte (digests, key ids).
std::string UPDATE_HexText(const uint8_t *puc, size_t ulLen);
