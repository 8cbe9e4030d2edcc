/* The GCM context of the self-contained build's mbedTLS (MBEDTLS_GCM_ALT): OpenSSL's ARMv8 AES
 * key schedule and GHASH table for a core with the AES and PMULL instructions, or mbedTLS's own
 * GCM for any other cipher or core (acquire/tls_arm/tls_arm_gcm.c). */
#ifndef UPDATE_GCM_ALT_H
#define UPDATE_GCM_ALT_H

#include <stddef.h>
#include <stdint.h>

typedef struct mbedtls_gcm_context {
    uint32_t aes[61];      /* OpenSSL's AES_KEY: 60 round-key words, then the round count */
    uint64_t htable[32];   /* OpenSSL's GHASH table (powers of H), 8-byte aligned */
    unsigned char xi[16];  /* the GHASH accumulator, in the byte order of the block */
    unsigned char ek0[16]; /* the key stream of the first counter block: the tag's mask */
    unsigned char ctr[16]; /* the counter block of the next block of data */
    uint64_t len;          /* bytes of data so far */
    uint64_t add_len;      /* bytes of additional data */
    int mode;              /* MBEDTLS_GCM_ENCRYPT or MBEDTLS_GCM_DECRYPT */
    int armv8;             /* 1: the fields above are in use; 0: soft is */
    void *soft;            /* mbedTLS's own GCM context (allocated at the key's set-up) */
} mbedtls_gcm_context;

#endif
