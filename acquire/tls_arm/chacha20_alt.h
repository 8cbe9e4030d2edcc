/* The ChaCha20 context of the self-contained build's mbedTLS (MBEDTLS_CHACHA20_ALT): the key and
 * the counter words in the form OpenSSL's ARM code takes them (acquire/tls_arm/tls_arm.c). */
#ifndef UPDATE_CHACHA20_ALT_H
#define UPDATE_CHACHA20_ALT_H

#include <stddef.h>
#include <stdint.h>

typedef struct mbedtls_chacha20_context {
    uint32_t key[8];             /* the key, eight little-endian words */
    uint32_t counter[4];         /* the block counter, then the nonce's three words */
    uint8_t keystream8[64];      /* keystream of the block last started, for a partial update */
    size_t keystream_bytes_used; /* bytes of keystream8 already used (64: none left) */
} mbedtls_chacha20_context;

#endif
