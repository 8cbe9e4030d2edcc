/* ChaCha20, Poly1305 and AES-GCM of the self-contained build's mbedTLS on 32-bit ARM: OpenSSL's
 * ARM code behind mbedTLS's MBEDTLS_CHACHA20_ALT, MBEDTLS_POLY1305_ALT and MBEDTLS_GCM_ALT
 * interfaces (tls_arm.c, tls_arm_gcm.c). The TLS record layer of the HTTPS download runs
 * through them. */
#ifndef UPDATE_TLS_ARM_H
#define UPDATE_TLS_ARM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The path the next key set-up takes: "neon" when the core has NEON (and it is assembled),
 * else "armv4" (OpenSSL's integer code). */
const char *UPDATE_TlsArmPath(void);

/* Keeps the code from using NEON from the next key set-up on (tests: both paths on one core);
 * 0 gives the core's own choice back. */
void UPDATE_TlsArmAvoidNeon(int iAvoid);

/* 1 when AES-GCM runs on the core's AES and PMULL instructions (OpenSSL's ARMv8 code): the key
 * set-ups that follow take that path. */
int UPDATE_TlsArmAesInstructions(void);

/* The path of an AES-GCM key set-up: "armv8" (OpenSSL's ARMv8 code) or "mbedtls" (mbedTLS's own
 * GCM, the path of every other cipher and core). */
const char *UPDATE_TlsArmGcmPath(void);

/* Keeps AES-GCM off the ARMv8 instructions from the next key set-up on (tests); 0 gives the
 * core's own choice back. */
void UPDATE_TlsArmAvoidArmv8(int iAvoid);

#ifdef __cplusplus
}
#endif

#endif
