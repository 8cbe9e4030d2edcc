/* The Poly1305 context of the self-contained build's mbedTLS (MBEDTLS_POLY1305_ALT): OpenSSL's
 * ARM state and the block and final functions its key set-up chose (acquire/tls_arm/tls_arm.c). */
#ifndef UPDATE_POLY1305_ALT_H
#define UPDATE_POLY1305_ALT_H

#include <stddef.h>
#include <stdint.h>

typedef struct mbedtls_poly1305_context {
    double opaque[24]; /* OpenSSL's accumulator and key powers, 8-byte aligned */
    uint32_t nonce[4]; /* the second half of the key, added at the end */
    void (*blocks)(void *opaque, const unsigned char *input, size_t len, unsigned int padbit);
    void (*emit)(void *opaque, unsigned char mac[16], const uint32_t nonce[4]);
    unsigned char queue[16]; /* a partial block kept for the next update */
    size_t queue_len;
} mbedtls_poly1305_context;

#endif
