// mbedTLS key handling shared by the signature check and the signer: an owner of a key context,
// the P-256 test, the DER form of the public key, and the little-endian word of the head.
#pragma once

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <cstdint>
#include <vector>

// Owner of an mbedTLS key context.
class UPDATE_PkContext {
public:
    UPDATE_PkContext() { mbedtls_pk_init(&m_stPk); }
    ~UPDATE_PkContext() { mbedtls_pk_free(&m_stPk); }
    UPDATE_PkContext(const UPDATE_PkContext &) = delete;
    UPDATE_PkContext &operator=(const UPDATE_PkContext &) = delete;
    mbedtls_pk_context *Get() { return &m_stPk; }

    // True when the context holds an ECDSA key on the NIST P-256 curve.
    bool IsP256() {
        return mbedtls_pk_get_type(&m_stPk) == MBEDTLS_PK_ECKEY &&
               mbedtls_pk_ec(m_stPk)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
    }
    // The public key's DER SubjectPublicKeyInfo; empty when it cannot be encoded.
    std::vector<uint8_t> PublicDer() {
        // mbedTLS writes the DER form at the end of the buffer.
        uint8_t aucDer[256];
        const int iLen = mbedtls_pk_write_pubkey_der(&m_stPk, aucDer, sizeof aucDer);
        if (iLen <= 0) return {};
        return std::vector<uint8_t>(aucDer + sizeof aucDer - iLen, aucDer + sizeof aucDer);
    }

private:
    mbedtls_pk_context m_stPk;
};

// The unsigned 32-bit little-endian word at puc.
inline uint32_t UPDATE_Le32(const uint8_t *puc) {
    return uint32_t(puc[0]) | uint32_t(puc[1]) << 8 | uint32_t(puc[2]) << 16 |
           uint32_t(puc[3]) << 24;
}
