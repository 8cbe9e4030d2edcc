// SHA-256 of package bytes, for the package signature.
//
// Two paths with one result: mbedTLS's portable code (the only one on the ARM board and on any
// target other than x86-64), and the SHA extensions of x86-64 CPUs that have them (SHA-NI with
// SSE4.1, checked once), which hash a package several times faster. The signature check reads a
// whole package before the first erase, so its speed is part of the time an update takes.
#pragma once

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t UPDATE_SHA256_LEN = 32;

// One running hash: Update as often as needed, then Finish once.
class UPDATE_Sha256 {
public:
    UPDATE_Sha256();
    ~UPDATE_Sha256();
    UPDATE_Sha256(const UPDATE_Sha256 &) = delete;
    UPDATE_Sha256 &operator=(const UPDATE_Sha256 &) = delete;

    void Update(const void *pData, size_t ulLen);
    void Finish(uint8_t aucHash[UPDATE_SHA256_LEN]);

    // True when this CPU takes the SHA-extension path; always false on other targets.
    static bool UsesShaNi();
    // Forces the portable path for this hash (tests and benchmarks compare the two); call it
    // before the first Update.
    void UsePortable();

private:
    bool m_bShaNi;
    mbedtls_sha256_context m_stCtx;  // the portable path
    // The SHA-extension path: state, bytes hashed so far, a partial block.
    uint32_t m_aulState[8];
    uint64_t m_ullLen = 0;
    uint8_t m_aucBlock[64];
    size_t m_ulBlock = 0;
};

// The bytes as lower-case hexadecimal text, two digits a byte (digests, key ids).
std::string UPDATE_HexText(const uint8_t *puc, size_t ulLen);
