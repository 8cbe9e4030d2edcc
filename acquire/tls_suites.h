// The order of the TLS cipher suites the download offers, by what the CPU runs fast.
//
// A TLS 1.2 server that follows the client's order (nginx's default, `ssl_prefer_server_ciphers
// off`, or OpenSSL's PrioritizeChaCha with its own order) takes the first suite of the client's
// list that it has. On a core whose AES the TLS library runs in software, ChaCha20-Poly1305 costs
// the record layer a fraction of AES-GCM, so it goes first; where the library runs AES on the
// core's AES instructions, AES-128-GCM goes first. Nothing is left out: the library's other
// suites follow in its own order, so every server that worked before still works.
#pragma once

#include <curl/curl.h>

#include <vector>

// True when the TLS library's AES-GCM runs on AES instructions of this CPU: x86-64 with AES-NI
// and PCLMULQDQ (mbedTLS's AESNI module); 32-bit ARM with the crypto extension's AES and PMULL
// in the self-contained build, whose mbedTLS runs AES-GCM there on OpenSSL's ARMv8 code
// (acquire/tls_arm/); never in a dynamic ARM build (Debian's libcurl and its own TLS library).
bool UPDATE_TlsAesInHardware();

// The suite list for a library whose own list (0-terminated, its preference) is piDefault: the
// preferred suites of the CPU first, in that order and when the library has them, then the
// library's others in its order; 0-terminated.
std::vector<int> UPDATE_TlsSuiteOrder(const int *piDefault, bool bAesInHardware);

// Sets the order on a download handle of the self-contained build (libcurl on mbedTLS, through
// CURLOPT_SSL_CTX_FUNCTION); with another TLS library the handle keeps the library's order.
void UPDATE_TlsSuitesApply(CURL *pCurl);
