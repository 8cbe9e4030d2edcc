/* AES-GCM for the self-contained build's mbedTLS on 32-bit ARM (MBEDTLS_GCM_ALT).
 *
 * mbedTLS 2.28 runs AES and GHASH in C on every ARM core, about 126 instructions a byte of TLS
 * record. A core of the ARMv8 architecture running 32-bit code may have the AES and PMULL
 * instructions (AT_HWCAP2); on such a core this file runs AES-GCM with OpenSSL's ARMv8 code
 * (package/openssl_arm/aesv8-armx.S: key schedule, block, counter mode; ghashv8-armx.S: GHASH
 * with PMULL), the way OpenSSL's own GCM drives it. For every other case (another core, another
 * cipher than AES: Camellia, ARIA) it runs mbedTLS's own GCM: a second copy of mbedTLS's gcm.c
 * compiled without MBEDTLS_GCM_ALT under the names UPDATE_SoftGcm* (scripts/build-static-deps.sh),
 * whose context this one holds by pointer. The interface and its checks are mbedTLS's (gcm.h),
 * also where the ARMv8 code runs: the same limits, the same results, the same errors. */
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include "acquire/tls_arm/tls_arm.h"

#include <string.h>
#include <sys/auxv.h>

#include <arm_arch.h>

#define HWCAP2_AES_BIT (1u << 0)   /* AT_HWCAP2: AES instructions */
#define HWCAP2_PMULL_BIT (1u << 1) /* AT_HWCAP2: 64-bit polynomial multiply */

/* mbedTLS's own GCM (the second copy of gcm.c, soft_gcm_glue.c). */
void *UPDATE_SoftGcmNew(void);
void UPDATE_SoftGcmDelete(void *pv);
int UPDATE_SoftGcmSetkey(void *ctx, mbedtls_cipher_id_t cipher, const unsigned char *key,
                         unsigned int keybits);
int UPDATE_SoftGcmStarts(void *ctx, int mode, const unsigned char *iv, size_t iv_len,
                         const unsigned char *add, size_t add_len);
int UPDATE_SoftGcmUpdate(void *ctx, size_t length, const unsigned char *input,
                         unsigned char *output);
int UPDATE_SoftGcmFinish(void *ctx, unsigned char *tag, size_t tag_len);

#if __ARM_MAX_ARCH__ >= 7
/* OpenSSL's ARMv8 functions (their prototypes in OpenSSL's crypto/aes and crypto/modes). */
int aes_v8_set_encrypt_key(const unsigned char *user_key, const int bits, void *key);
void aes_v8_encrypt(const unsigned char *in, unsigned char *out, const void *key);
void aes_v8_ctr32_encrypt_blocks(const unsigned char *in, unsigned char *out, size_t blocks,
                                 const void *key, const unsigned char ivec[16]);
void gcm_init_v8(void *htable, const uint64_t h[2]);
void gcm_gmult_v8(unsigned char xi[16], const void *htable);
void gcm_ghash_v8(unsigned char xi[16], const void *htable, const unsigned char *inp, size_t len);
#endif

static int iAvoidArmv8;

static int CoreRunsArmv8Gcm(void) {
#if __ARM_MAX_ARCH__ >= 7
    const unsigned long ulCaps = getauxval(AT_HWCAP2);
    return !iAvoidArmv8 && (ulCaps & HWCAP2_AES_BIT) != 0 && (ulCaps & HWCAP2_PMULL_BIT) != 0;
#else
    return 0;
#endif
}

int UPDATE_TlsArmAesInstructions(void) { return CoreRunsArmv8Gcm(); }

const char *UPDATE_TlsArmGcmPath(void) { return CoreRunsArmv8Gcm() ? "armv8" : "mbedtls"; }

void UPDATE_TlsArmAvoidArmv8(int iAvoid) { iAvoidArmv8 = iAvoid; }

void mbedtls_gcm_init(mbedtls_gcm_context *ctx) {
    if (ctx != NULL) memset(ctx, 0, sizeof(*ctx));
}

void mbedtls_gcm_free(mbedtls_gcm_context *ctx) {
    if (ctx == NULL) return;
    UPDATE_SoftGcmDelete(ctx->soft);
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

int mbedtls_gcm_setkey(mbedtls_gcm_context *ctx, mbedtls_cipher_id_t cipher,
                       const unsigned char *key, unsigned int keybits) {
    if (ctx == NULL || key == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT;
    /* A context keyed again starts from nothing. */
    UPDATE_SoftGcmDelete(ctx->soft);
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
#if __ARM_MAX_ARCH__ >= 7
    if (cipher == MBEDTLS_CIPHER_ID_AES && (keybits == 128 || keybits == 192 || keybits == 256) &&
        CoreRunsArmv8Gcm()) {
        if (aes_v8_set_encrypt_key(key, (int)keybits, ctx->aes) != 0) return MBEDTLS_ERR_GCM_BAD_INPUT;
        /* H = E(0), as two host-order 64-bit halves, first byte most significant (OpenSSL). */
        unsigned char aucH[16] = {0};
        aes_v8_encrypt(aucH, aucH, ctx->aes);
        uint64_t aullH[2] = {0, 0};
        for (int i = 0; i < 8; i++) {
            aullH[0] = aullH[0] << 8 | aucH[i];
            aullH[1] = aullH[1] << 8 | aucH[8 + i];
        }
        gcm_init_v8(ctx->htable, aullH);
        mbedtls_platform_zeroize(aucH, sizeof(aucH));
        mbedtls_platform_zeroize(aullH, sizeof(aullH));
        ctx->armv8 = 1;
        return 0;
    }
#endif
    ctx->soft = UPDATE_SoftGcmNew();
    if (ctx->soft == NULL) return MBEDTLS_ERR_CIPHER_ALLOC_FAILED;
    return UPDATE_SoftGcmSetkey(ctx->soft, cipher, key, keybits);
}

#if __ARM_MAX_ARCH__ >= 7
/* GHASH of data of any length, a partial last block padded with zeros (as mbedTLS pads). */
static void Ghash(mbedtls_gcm_context *ctx, const unsigned char *puc, size_t ulLen) {
    const size_t ulWhole = ulLen & ~(size_t)15;
    if (ulWhole != 0) gcm_ghash_v8(ctx->xi, ctx->htable, puc, ulWhole);
    if (ulLen > ulWhole) {
        for (size_t i = 0; i < ulLen - ulWhole; i++) ctx->xi[i] ^= puc[ulWhole + i];
        gcm_gmult_v8(ctx->xi, ctx->htable);
    }
}

/* The counter block's last word, a big-endian 32-bit count, moved on by n (it wraps, as in
 * mbedTLS and the GCM definition). */
static void CounterAdd(unsigned char aucCtr[16], uint32_t n) {
    uint32_t ul = (uint32_t)aucCtr[12] << 24 | (uint32_t)aucCtr[13] << 16 |
                  (uint32_t)aucCtr[14] << 8 | aucCtr[15];
    ul += n;
    aucCtr[12] = (unsigned char)(ul >> 24);
    aucCtr[13] = (unsigned char)(ul >> 16);
    aucCtr[14] = (unsigned char)(ul >> 8);
    aucCtr[15] = (unsigned char)ul;
}
#endif

int mbedtls_gcm_starts(mbedtls_gcm_context *ctx, int mode, const unsigned char *iv, size_t iv_len,
                       const unsigned char *add, size_t add_len) {
    if (ctx == NULL || iv == NULL || (add_len != 0 && add == NULL)) return MBEDTLS_ERR_GCM_BAD_INPUT;
    if (!ctx->armv8) {
        if (ctx->soft == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT; /* no key */
        return UPDATE_SoftGcmStarts(ctx->soft, mode, iv, iv_len, add, add_len);
    }
#if __ARM_MAX_ARCH__ >= 7
    /* IV and additional data are limited to 2^64 bits, and the IV is not empty (mbedTLS). */
    if (iv_len == 0 || ((uint64_t)iv_len) >> 61 != 0 || ((uint64_t)add_len) >> 61 != 0)
        return MBEDTLS_ERR_GCM_BAD_INPUT;
    ctx->mode = mode;
    ctx->len = 0;
    ctx->add_len = add_len;
    memset(ctx->xi, 0, sizeof(ctx->xi));
    if (iv_len == 12) {
        memcpy(ctx->ctr, iv, 12);
        ctx->ctr[12] = ctx->ctr[13] = ctx->ctr[14] = 0;
        ctx->ctr[15] = 1;
    } else {
        /* J0 = GHASH(IV, padded, then a block holding the IV's length in bits). */
        unsigned char aucLen[16] = {0};
        const uint64_t ullBits = (uint64_t)iv_len * 8;
        for (int i = 0; i < 8; i++) aucLen[15 - i] = (unsigned char)(ullBits >> (8 * i));
        Ghash(ctx, iv, iv_len);
        Ghash(ctx, aucLen, 16);
        memcpy(ctx->ctr, ctx->xi, 16);
        memset(ctx->xi, 0, sizeof(ctx->xi));
    }
    aes_v8_encrypt(ctx->ctr, ctx->ek0, ctx->aes);
    CounterAdd(ctx->ctr, 1);
    Ghash(ctx, add, add_len);
    return 0;
#else
    (void)mode, (void)iv_len, (void)add;
    return MBEDTLS_ERR_GCM_BAD_INPUT;
#endif
}

int mbedtls_gcm_update(mbedtls_gcm_context *ctx, size_t length, const unsigned char *input,
                       unsigned char *output) {
    if (ctx == NULL || (length != 0 && (input == NULL || output == NULL)))
        return MBEDTLS_ERR_GCM_BAD_INPUT;
    if (!ctx->armv8) {
        if (ctx->soft == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT;
        return UPDATE_SoftGcmUpdate(ctx->soft, length, input, output);
    }
#if __ARM_MAX_ARCH__ >= 7
    /* The same refusals as mbedTLS's: an output that overlaps the input ahead of it, and a total
     * beyond 2^39 - 256 bits. */
    if (output > input && (size_t)(output - input) < length) return MBEDTLS_ERR_GCM_BAD_INPUT;
    if (ctx->len + length < ctx->len || (uint64_t)ctx->len + length > 0xFFFFFFFE0ull)
        return MBEDTLS_ERR_GCM_BAD_INPUT;
    ctx->len += length;
    /* Whole blocks in one call each way: decryption hashes the ciphertext before it is
     * overwritten in place, encryption after it is made. */
    const size_t ulWhole = length & ~(size_t)15;
    if (ulWhole != 0) {
        if (ctx->mode == MBEDTLS_GCM_DECRYPT) Ghash(ctx, input, ulWhole);
        aes_v8_ctr32_encrypt_blocks(input, output, ulWhole / 16, ctx->aes, ctx->ctr);
        CounterAdd(ctx->ctr, (uint32_t)(ulWhole / 16));
        if (ctx->mode != MBEDTLS_GCM_DECRYPT) Ghash(ctx, output, ulWhole);
    }
    /* A partial block takes a whole counter block, as in mbedTLS (a call after it starts at a
     * new block: only the last call may end in a partial block). */
    if (length > ulWhole) {
        const size_t ulRest = length - ulWhole;
        unsigned char aucKs[16];
        aes_v8_encrypt(ctx->ctr, aucKs, ctx->aes);
        CounterAdd(ctx->ctr, 1);
        if (ctx->mode == MBEDTLS_GCM_DECRYPT) Ghash(ctx, input + ulWhole, ulRest);
        for (size_t i = 0; i < ulRest; i++) output[ulWhole + i] = input[ulWhole + i] ^ aucKs[i];
        if (ctx->mode != MBEDTLS_GCM_DECRYPT) Ghash(ctx, output + ulWhole, ulRest);
        mbedtls_platform_zeroize(aucKs, sizeof(aucKs));
    }
    return 0;
#else
    return MBEDTLS_ERR_GCM_BAD_INPUT;
#endif
}

int mbedtls_gcm_finish(mbedtls_gcm_context *ctx, unsigned char *tag, size_t tag_len) {
    if (ctx == NULL || tag == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT;
    if (!ctx->armv8) {
        if (ctx->soft == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT;
        return UPDATE_SoftGcmFinish(ctx->soft, tag, tag_len);
    }
#if __ARM_MAX_ARCH__ >= 7
    if (tag_len > 16 || tag_len < 4) return MBEDTLS_ERR_GCM_BAD_INPUT;
    /* The lengths block: bits of additional data, then of data, big-endian. */
    unsigned char aucLen[16];
    const uint64_t ullAdd = ctx->add_len * 8, ullData = ctx->len * 8;
    for (int i = 0; i < 8; i++) {
        aucLen[7 - i] = (unsigned char)(ullAdd >> (8 * i));
        aucLen[15 - i] = (unsigned char)(ullData >> (8 * i));
    }
    Ghash(ctx, aucLen, 16);
    for (size_t i = 0; i < tag_len; i++) tag[i] = ctx->ek0[i] ^ ctx->xi[i];
    return 0;
#else
    return MBEDTLS_ERR_GCM_BAD_INPUT;
#endif
}

int mbedtls_gcm_crypt_and_tag(mbedtls_gcm_context *ctx, int mode, size_t length,
                              const unsigned char *iv, size_t iv_len, const unsigned char *add,
                              size_t add_len, const unsigned char *input, unsigned char *output,
                              size_t tag_len, unsigned char *tag) {
    int iRet = mbedtls_gcm_starts(ctx, mode, iv, iv_len, add, add_len);
    if (iRet == 0) iRet = mbedtls_gcm_update(ctx, length, input, output);
    if (iRet == 0) iRet = mbedtls_gcm_finish(ctx, tag, tag_len);
    return iRet;
}

int mbedtls_gcm_auth_decrypt(mbedtls_gcm_context *ctx, size_t length, const unsigned char *iv,
                             size_t iv_len, const unsigned char *add, size_t add_len,
                             const unsigned char *tag, size_t tag_len,
                             const unsigned char *input, unsigned char *output) {
    if (tag == NULL) return MBEDTLS_ERR_GCM_BAD_INPUT;
    unsigned char aucCheck[16];
    int iRet = mbedtls_gcm_crypt_and_tag(ctx, MBEDTLS_GCM_DECRYPT, length, iv, iv_len, add,
                                         add_len, input, output, tag_len, aucCheck);
    if (iRet != 0) return iRet;
    /* The tag compared in constant time; a wrong one releases none of the data. */
    int iDiff = 0;
    for (size_t i = 0; i < tag_len; i++) iDiff |= tag[i] ^ aucCheck[i];
    if (iDiff != 0) {
        mbedtls_platform_zeroize(output, length);
        return MBEDTLS_ERR_GCM_AUTH_FAILED;
    }
    return 0;
}
