#include "acquire/tls_suites.h"

#include <gtest/gtest.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <vector>

namespace {

// A library list in mbedTLS 2.28's own order (ChaCha20 first, AES-256 before AES-128, CBC and
// CCM suites among them), shortened.
const std::vector<int> kLibrary = {
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CCM,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA,
    0,
};

std::vector<int> Order(bool bAes) {
    std::vector<int> ai = UPDATE_TlsSuiteOrder(kLibrary.data(), bAes);
    EXPECT_EQ(ai.back(), 0) << "the list ends with 0";
    ai.pop_back();
    return ai;
}

// The CPU's preferred suites come first, ECDSA before RSA and AES-128 before AES-256; the rest of
// the library's list follows in its own order; nothing is lost, doubled or added (DHE-RSA is in
// the preferred lists but not in this library's).
TEST(TlsSuites, PreferredFirstThenTheLibrarysOthersInItsOrder) {
    const std::vector<int> aiNoAes = {
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
        MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CCM,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
        MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA,
    };
    const std::vector<int> aiAes = {
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
        MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CCM,
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
        MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA,
    };
    EXPECT_EQ(Order(false), aiNoAes);
    EXPECT_EQ(Order(true), aiAes);
}

// A library without ChaCha20 (or without GCM) gives its own suites, never a suite it lacks.
TEST(TlsSuites, OnlySuitesTheLibraryHas) {
    const int aiCbcOnly[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
                             MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA, 0};
    for (bool bAes : {false, true}) {
        std::vector<int> ai = UPDATE_TlsSuiteOrder(aiCbcOnly, bAes);
        EXPECT_EQ(ai, (std::vector<int>{aiCbcOnly[0], aiCbcOnly[1], 0})) << bAes;
    }
    const int aiEmpty[] = {0};
    EXPECT_EQ(UPDATE_TlsSuiteOrder(aiEmpty, false), std::vector<int>{0});
}

}  // namespace
