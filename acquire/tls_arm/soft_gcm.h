/* The configuration of the self-contained build's second copy of mbedTLS's gcm.c (the GCM of
 * ciphers and cores the ARMv8 code does not serve): mbedTLS's own code, compiled without
 * MBEDTLS_GCM_ALT, its names renamed by the build (scripts/build-static-deps.sh). */
#undef MBEDTLS_GCM_ALT
