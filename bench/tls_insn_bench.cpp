// Instruction count of an HTTPS download on ARM (self-contained build: libcurl on mbedTLS), run
// under qemu-arm with bench/insn_count_plugin.so by bench/tls_arm_bench.sh.
//
//   tls_insn_bench URL CA_FILE SUITES [HOST:PORT:ADDRESS]
//
// Downloads URL (bytes discarded) between two marker system calls and prints "SUITE BYTES" (the
// suite the handshake chose, from the TLS session, and the body's length). SUITES: "updater"
// offers the updater's own order (UPDATE_TlsSuitesApply, as the download does); "chacha" offers
// ECDHE-ECDSA-CHACHA20-POLY1305 alone, "aes128gcm" ECDHE-ECDSA-AES-128-GCM alone. The count
// includes the handshake: the script takes the difference of two lengths for the record cost.
// HOST:PORT:ADDRESS resolves the URL's host name without a name server (CURLOPT_RESOLVE).
#include <mbedtls/ssl.h>

#include <cstdio>
#include <cstring>

#include "acquire/tls_suites.h"
#include "bench/insn_bench.h"

namespace {

const int kChaCha[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, 0};
const int kAes128Gcm[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};

// Offers the 0-terminated list of pParam.
int OneSuiteCb(CURL *, void *pSslConfig, void *pParam) {
    mbedtls_ssl_conf_ciphersuites(static_cast<mbedtls_ssl_config *>(pSslConfig),
                                  static_cast<const int *>(pParam));
    return CURLE_OK;
}

struct Transfer {
    CURL *pCurl;
    long lBytes = 0;
    const char *pszSuite = nullptr;
};

// The suite is read from the TLS session while the connection is the transfer's (after it, the
// handle no longer points at it).
const char *SessionSuite(CURL *pCurl) {
    struct curl_tlssessioninfo *pstInfo = nullptr;
    if (curl_easy_getinfo(pCurl, CURLINFO_TLS_SSL_PTR, &pstInfo) != CURLE_OK || !pstInfo ||
        pstInfo->backend != CURLSSLBACKEND_MBEDTLS || !pstInfo->internals) {
        return nullptr;
    }
    return mbedtls_ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(pstInfo->internals));
}

size_t CountCb(char *, size_t ulSize, size_t ulCount, void *pUser) {
    auto *pstXfer = static_cast<Transfer *>(pUser);
    if (!pstXfer->pszSuite) pstXfer->pszSuite = SessionSuite(pstXfer->pCurl);
    pstXfer->lBytes += static_cast<long>(ulSize * ulCount);
    return ulSize * ulCount;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: tls_insn_bench URL CA_FILE updater|chacha|aes128gcm [RESOLVE]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *pCurl = curl_easy_init();
    Transfer stXfer{pCurl};
    curl_easy_setopt(pCurl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(pCurl, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CountCb);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &stXfer);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    struct curl_slist *pResolve = argc == 5 ? curl_slist_append(nullptr, argv[4]) : nullptr;
    curl_easy_setopt(pCurl, CURLOPT_RESOLVE, pResolve);
    if (std::strcmp(argv[3], "updater") == 0) {
        UPDATE_TlsSuitesApply(pCurl);
    } else {
        curl_easy_setopt(pCurl, CURLOPT_SSL_CTX_FUNCTION, OneSuiteCb);
        curl_easy_setopt(pCurl, CURLOPT_SSL_CTX_DATA,
                         std::strcmp(argv[3], "chacha") == 0 ? kChaCha : kAes128Gcm);
    }
    Mark(kMarkBegin, 0, 0);
    CURLcode enRet = curl_easy_perform(pCurl);
    Mark(kMarkEnd, 0, stXfer.lBytes);
    long lStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lStatus);
    if (enRet != CURLE_OK || lStatus != 200) {
        std::fprintf(stderr, "tls_insn_bench: %s, status %ld\n", curl_easy_strerror(enRet),
                     lStatus);
        return 1;
    }
    std::printf("%s %ld\n", stXfer.pszSuite ? stXfer.pszSuite : "?", stXfer.lBytes);
    curl_easy_cleanup(pCurl);
    curl_slist_free_all(pResolve);
    return 0;
}
