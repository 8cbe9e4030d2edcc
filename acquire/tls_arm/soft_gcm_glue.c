/* Compiled with the second copy of mbedTLS's gcm.c (soft_gcm.h, the names renamed by
 * scripts/build-static-deps.sh): makes and removes that copy's context, whose size only this
 * configuration knows. */
#include <mbedtls/gcm.h>
#include <mbedtls/platform.h>

void *UPDATE_SoftGcmNew(void) {
    mbedtls_gcm_context *ctx = mbedtls_calloc(1, sizeof(*ctx));
    if (ctx != NULL) mbedtls_gcm_init(ctx);
    return ctx;
}

void UPDATE_SoftGcmDelete(void *pv) {
    if (pv == NULL) return;
    mbedtls_gcm_free(pv);
    mbedtls_free(pv);
}
