/*
 * Moves the cipher suites that suit the CPU to the head of the TLS library's own list and has
 * libcurl offer the result. UPDATE_TlsSuitesApply only registers a callback, so it must run before
 * the transfer starts. When libcurl sets up the TLS configuration, TlsCtxCb installs the list,
 * which is built on its first call and shared by later ones.
 */
#include "acquire/tls_suites.h"

#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if UPDATE_STATIC
#include <mbedtls/ssl.h>
#endif
#if UPDATE_STATIC && defined(__arm__)
#include "acquire/tls_arm/tls_arm.h"
#endif

namespace {

// ECDSA and RSA certificates alike; ephemeral ECDH first (the cheaper key exchange), DHE after.
constexpr int kChaCha[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
};
// AES-128 precedes AES-256 within each key exchange because it takes 10 rounds a block instead of
// 14.
constexpr int kAesGcm[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,     MBEDTLS_TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,
};

#if UPDATE_STATIC
int TlsCtxCb(CURL *, void *pSslConfig, void *) {
    // Made once: the library keeps the pointer, so the list lives as long as the program.
    static const std::vector<int> s_aiSuites =
        UPDATE_TlsSuiteOrder(mbedtls_ssl_list_ciphersuites(), UPDATE_TlsAesInHardware());
    mbedtls_ssl_conf_ciphersuites(static_cast<mbedtls_ssl_config *>(pSslConfig), s_aiSuites.data());
    return CURLE_OK;
}
#endif

}  // namespace

bool UPDATE_TlsAesInHardware() {
#if defined(__x86_64__)
    unsigned uiA = 0, uiB = 0, uiC = 0, uiD = 0;
    if (!__get_cpuid(1, &uiA, &uiB, &uiC, &uiD)) return false;
    // GCM needs both: AES for the encryption, carry-less multiplication for the authentication
    // tag.
    return ((uiC >> 25) & 1) && ((uiC >> 1) & 1);  // AES-NI, PCLMULQDQ
#elif UPDATE_STATIC && defined(__arm__)
    return UPDATE_TlsArmAesInstructions() != 0;
#else
    return false;
#endif
}

std::vector<int> UPDATE_TlsSuiteOrder(const int *piDefault, bool bAesInHardware) {
    std::vector<int> aiDefault;
    for (const int *pi = piDefault; *pi != 0; ++pi) aiDefault.push_back(*pi);
    std::vector<int> aiOut;
    auto Take = [&](const int *piFirst, const int *piLast) {
        for (const int *pi = piFirst; pi != piLast; ++pi) {
            // The first test drops suites the library lacks; the second lets the final pass hand
            // in the whole default list without doubling those already placed.
            if (std::find(aiDefault.begin(), aiDefault.end(), *pi) != aiDefault.end() &&
                std::find(aiOut.begin(), aiOut.end(), *pi) == aiOut.end()) {
                aiOut.push_back(*pi);
            }
        }
    };
    if (bAesInHardware) {
        Take(std::begin(kAesGcm), std::end(kAesGcm));
        Take(std::begin(kChaCha), std::end(kChaCha));
    } else {
        Take(std::begin(kChaCha), std::end(kChaCha));
        Take(std::begin(kAesGcm), std::end(kAesGcm));
    }
    Take(aiDefault.data(), aiDefault.data() + aiDefault.size());
    // The copy above stopped before the terminator, so it is put back here; an empty library list
    // gives just {0}.
    aiOut.push_back(0);
    return aiOut;
}

void UPDATE_TlsSuitesApply(CURL *pCurl) {
#if UPDATE_STATIC
    const curl_version_info_data *pstInfo = curl_version_info(CURLVERSION_NOW);
    // The callback casts its pointer to mbedtls_ssl_config, which holds only for this backend;
    // seven characters match the name whatever version follows.
    if (pstInfo->ssl_version && std::strncmp(pstInfo->ssl_version, "mbedTLS", 7) == 0) {
        curl_easy_setopt(pCurl, CURLOPT_SSL_CTX_FUNCTION, TlsCtxCb);
    }
#else
    (void)pCurl;
#endif
}
