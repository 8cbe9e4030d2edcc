#include "package/signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <vector>

#include "common/fd.h"
#include "package/crc.h"
#include "package/identity.h"
#include "package/signature.h"

namespace {

int Fail(std::string *pstrErr, const std::string &strMsg) {
    if (pstrErr) *pstrErr = strMsg;
    return -1;
}

// A seeded random generator for key generation and signing.
class Random {
public:
    Random() {
        mbedtls_entropy_init(&m_stEntropy);
        mbedtls_ctr_drbg_init(&m_stDrbg);
        static const unsigned char kPers[] = "updpkg";
        m_bOk = mbedtls_ctr_drbg_seed(&m_stDrbg, mbedtls_entropy_func, &m_stEntropy, kPers,
                                      sizeof kPers - 1) == 0;
    }
    ~Random() {
        mbedtls_ctr_drbg_free(&m_stDrbg);
        mbedtls_entropy_free(&m_stEntropy);
    }
    Random(const Random &) = delete;
    Random &operator=(const Random &) = delete;
    bool Ok() const { return m_bOk; }
    mbedtls_ctr_drbg_context *Get() { return &m_stDrbg; }

private:
    mbedtls_entropy_context m_stEntropy;
    mbedtls_ctr_drbg_context m_stDrbg;
    bool m_bOk = false;
};

class PkContext {
public:
    PkContext() { mbedtls_pk_init(&m_stPk); }
    ~PkContext() { mbedtls_pk_free(&m_stPk); }
    PkContext(const PkContext &) = delete;
    PkContext &operator=(const PkContext &) = delete;
    mbedtls_pk_context *Get() { return &m_stPk; }

private:
    mbedtls_pk_context m_stPk;
};

}  // namespace

int UPDATE_MakeKeyPair(std::string *pstrPrivatePem, std::string *pstrPublicPem, std::string *pstrErr) {
    Random rng;
    if (!rng.Ok()) return Fail(pstrErr, "no random source");
    PkContext pk;
    if (mbedtls_pk_setup(pk.Get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk.Get()), mbedtls_ctr_drbg_random,
                            rng.Get()) != 0)
        return Fail(pstrErr, "cannot make a P-256 key");
    unsigned char aucBuf[4096];
    if (mbedtls_pk_write_key_pem(pk.Get(), aucBuf, sizeof aucBuf) != 0)
        return Fail(pstrErr, "cannot write the private key");
    *pstrPrivatePem = reinterpret_cast<const char *>(aucBuf);
    if (mbedtls_pk_write_pubkey_pem(pk.Get(), aucBuf, sizeof aucBuf) != 0)
        return Fail(pstrErr, "cannot write the public key");
    *pstrPublicPem = reinterpret_cast<const char *>(aucBuf);
    return 0;
}

int UPDATE_SignPackage(const char *pszPkgPath, const std::string &strPrivateKey, std::string *pstrErr) {
    PkContext pk;
    std::vector<unsigned char> aucKey(strPrivateKey.begin(), strPrivateKey.end());
    if (strPrivateKey.find("-----BEGIN") != std::string::npos) aucKey.push_back(0);
    if (mbedtls_pk_parse_key(pk.Get(), aucKey.data(), aucKey.size(), nullptr, 0) != 0)
        return Fail(pstrErr, "not a private key");
    if (mbedtls_pk_get_type(pk.Get()) != MBEDTLS_PK_ECKEY ||
        mbedtls_pk_ec(*pk.Get())->grp.id != MBEDTLS_ECP_DP_SECP256R1)
        return Fail(pstrErr, "not an ECDSA P-256 key");
    unsigned char aucDer[256];
    int iDer = mbedtls_pk_write_pubkey_der(pk.Get(), aucDer, sizeof aucDer);
    if (iDer <= 0) return Fail(pstrErr, "cannot encode the public key");
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN];
    UPDATE_SigKeyId(aucDer + sizeof aucDer - iDer, static_cast<size_t>(iDer), aucKeyId);

    UniqueFd fd(::open(pszPkgPath, O_RDWR | O_CLOEXEC));
    if (!fd) return Fail(pstrErr, std::string("cannot open ") + pszPkgPath + ": " + std::strerror(errno));
    uint8_t aucHead[4096];
    ssize_t nHead = ::pread(fd.Get(), aucHead, sizeof aucHead, 0);
    if (nHead != static_cast<ssize_t>(sizeof aucHead))
        return Fail(pstrErr, "the package is shorter than its 4096-byte head");
    // The checksum must match first: a signature vouches for a package that is whole.
    UPDATE_PKG_VERDICT_S stVerdict;
    if (UPDATE_ReadPackageVerdictFd(fd.Get(), UPDATE_SIG_KEYRING_S{}, &stVerdict) != 0)
        return Fail(pstrErr, "cannot read the package");
    char szVersion[257] = {};
    std::memcpy(szVersion, aucHead, 256);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szVersion, &stFields);
    if (stFields.uiFieldCount < 4 || UPDATE_ParseCrcField(stFields.szCrc) != stVerdict.ulCrc)
        return Fail(pstrErr, "the package checksum does not match its version text; not signed");
    long lBlock = UPDATE_SigBlockOffset(aucHead, sizeof aucHead, true);
    if (lBlock < 0)
        return Fail(pstrErr, "no room for a signature: the table leaves no free bytes below 4096 "
                             "and no unused entry there");
    uint8_t aucHash[32];
    if (UPDATE_HashSignedBytes(fd.Get(), lBlock, aucHash) != 0) return Fail(pstrErr, "cannot read the package");
    Random rng;
    if (!rng.Ok()) return Fail(pstrErr, "no random source");
    unsigned char aucSig[MBEDTLS_ECDSA_MAX_LEN];
    size_t ulSig = 0;
    if (mbedtls_pk_sign(pk.Get(), MBEDTLS_MD_SHA256, aucHash, sizeof aucHash, aucSig, &ulSig,
                        mbedtls_ctr_drbg_random, rng.Get()) != 0)
        return Fail(pstrErr, "signing failed");
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    if (!UPDATE_BuildSigBlock(aucKeyId, aucSig, ulSig, aucBlock)) return Fail(pstrErr, "signature too long");
    if (::pwrite(fd.Get(), aucBlock, sizeof aucBlock, lBlock) != static_cast<ssize_t>(sizeof aucBlock) ||
        fd.Close() != 0)
        return Fail(pstrErr, std::string("cannot write the signature: ") + std::strerror(errno));
    return 0;
}
