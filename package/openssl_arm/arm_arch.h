/* The definitions that sha256-armv4.S (OpenSSL's perlasm output) takes from OpenSSL's own
 * arm_arch.h, written for this build: the architecture level of the compiler's target, and
 * whether the NEON and ARMv8 code is assembled at all (only for a target with a floating-point
 * and SIMD register file, armhf; never for a soft-float ARMv5 build). The updater calls the
 * three block functions itself (package/sha256.cpp) and picks one from the auxiliary vector;
 * OpenSSL's own capability word, which the integer entry would test, stays 0. */
#ifndef UPDATE_OPENSSL_ARM_ARCH_H
#define UPDATE_OPENSSL_ARM_ARCH_H

#define __ARM_ARCH__ __ARM_ARCH
#if defined(__ARM_FP) && __ARM_ARCH >= 7
#define __ARM_MAX_ARCH__ 7
#else
#define __ARM_MAX_ARCH__ __ARM_ARCH
#endif

#define ARMV7_NEON (1 << 0)
#define ARMV8_SHA256 (1 << 4)

#endif
