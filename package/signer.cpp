#include "package/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd.h"
#include "common/package_types.h"
#include "package/crc.h"
#include "package/identity.h"
#include "package/pk_key.h"
#include "package/reader.h"

namespace {

// Returns -1 itself so that callers can report and leave in one statement; a null pstrErr just
// drops the message.
int Fail(std::string *pstrErr, const std::string &strMsg) {
    if (pstrErr) *pstrErr = strMsg;
    return -1;
}

// A seeded random generator for key generation and signing.
class Random {
public:
    // Both contexts are initialised before seeding, so the destructor can free them even when
    // seeding failed. Callers must check Ok() before they use Get().
    Random() {
        mbedtls_entropy_init(&m_stEntropy);
        mbedtls_ctr_drbg_init(&m_stDrbg);
        static const unsigned char kPers[] = "updpkg";
        m_bOk = mbedtls_ctr_drbg_seed(&m_stDrbg, mbedtls_entropy_func, &m_stEntropy, kPers,
                                      sizeof kPers - 1) == 0;
    }
    // The generator keeps a pointer to the entropy context, so it is freed first.
    ~Random() {
        mbedtls_ctr_drbg_free(&m_stDrbg);
        mbedtls_entropy_free(&m_stEntropy);
    }
    // A copy would hold a generator still pointing at the entropy context of the source object.
    Random(const Random &) = delete;
    Random &operator=(const Random &) = delete;
    bool Ok() const { return m_bOk; }
    mbedtls_ctr_drbg_context *Get() { return &m_stDrbg; }

private:
    mbedtls_entropy_context m_stEntropy;
    mbedtls_ctr_drbg_context m_stDrbg;
    bool m_bOk = false;
};

// Parses a P-256 private key; 0, or -1 with a message. The key text is wiped after use.
int ParsePrivateKey(const std::string &strKey, UPDATE_PkContext *pstPk, std::string *pstrErr) {
    std::vector<unsigned char> aucKey(strKey.begin(), strKey.end());
    // mbedtls accepts PEM only when the buffer ends in a NUL that the length counts; DER is binary
    // and goes in with its exact size.
    if (strKey.find("-----BEGIN") != std::string::npos) aucKey.push_back(0);
    const int iRet = mbedtls_pk_parse_key(pstPk->Get(), aucKey.data(), aucKey.size(), nullptr, 0);
    // Wiped before the result is looked at, so a failed parse clears this copy too. The caller's
    // strKey is not touched.
    mbedtls_platform_zeroize(aucKey.data(), aucKey.size());
    if (iRet != 0)
        return Fail(pstrErr, "not a private key (an unencrypted PEM or DER EC key is needed)");
    // EC keys on other curves parse as well, so the curve needs its own check.
    if (!pstPk->IsP256()) return Fail(pstrErr, "not an ECDSA P-256 key");
    return 0;
}

// The id is computed from the DER form of the public key alone, so a PEM and a DER text of the
// same private key give the same id.
int KeyIdOf(UPDATE_PkContext *pstPk, uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN],
            std::string *pstrErr) {
    const std::vector<uint8_t> aucDer = pstPk->PublicDer();
    if (aucDer.empty()) return Fail(pstrErr, "cannot encode the public key");
    UPDATE_SigKeyId(aucDer.data(), aucDer.size(), aucKeyId);
    return 0;
}

// The slot of the first sub-image whose data overlaps [lBlock, lBlock + 128), or -1.
long OverlappingSlot(int iFd, uint64_t ullSize, const uint8_t *pucHead, long lBlock) {
    // The count comes from the file, so the table size is capped at the bytes behind
    // UPDATE_TABLE_OFFSET; a huge count cannot ask for more memory than the file has bytes. The
    // product is formed in 64 bits and cannot wrap. ullSize must be at least UPDATE_TABLE_OFFSET
    // for the subtraction to hold.
    const uint64_t ullCount = UPDATE_Le32(pucHead + UPDATE_HEAD_LEN);
    const uint64_t ullTable =
        std::min<uint64_t>(ullCount * UPDATE_FILE_INFO_LEN, ullSize - UPDATE_TABLE_OFFSET);
    std::vector<uint8_t> aucTable(static_cast<size_t>(ullTable));
    // A short read counts as a failure. It returns -2 because -1 already means that nothing
    // overlaps.
    if (::pread(iFd, aucTable.data(), aucTable.size(), UPDATE_TABLE_OFFSET) !=
        static_cast<ssize_t>(aucTable.size()))
        return -2;
    const uint64_t ullBeg = static_cast<uint64_t>(lBlock);
    const uint64_t ullEnd = ullBeg + UPDATE_SIG_BLOCK_LEN;
    // Only whole entries are examined; a cut-off entry at the end of a capped table is left out.
    for (size_t i = 0; (i + 1) * UPDATE_FILE_INFO_LEN <= aucTable.size(); ++i) {
        const uint8_t *pucEntry = aucTable.data() + i * UPDATE_FILE_INFO_LEN;
        const uint64_t ullLen = UPDATE_Le32(pucEntry + 128);
        const uint64_t ullOff = UPDATE_Le32(pucEntry + 132);
        // Both ranges are half-open. With lBlock 3968 the block ends at 4096, so data starting at
        // 4096 is clear of it, while 10 bytes at 4000 overlap. Without the length test an empty
        // slot with offset 4000 would count as an overlap.
        if (ullLen != 0 && ullOff < ullEnd && ullOff + ullLen > ullBeg) return static_cast<long>(i);
    }
    return -1;
}

// The place of the block in an open package (its head given): a place that holds zero bytes or
// an earlier block, with no sub-image over it. 0, or -1 with a message naming what (a
// "signature" or a "digest") has no place.
int FindBlockPlace(int iFd, uint64_t ullSize, const uint8_t *pucHead, const char *pszWhat,
                   long *plBlock, std::string *pstrErr) {
    const std::string strNoPlace = std::string("no place for a ") + pszWhat + ": ";
    const long lBlock = UPDATE_SigBlockOffset(pucHead, UPDATE_CRC_START);
    if (lBlock < 0)
        return Fail(pstrErr, strNoPlace +
                                 "the table reaches past offset 3968 and every slot below 4096 "
                                 "holds a sub-image");
    const uint8_t *pucPlace = pucHead + lBlock;
    const bool bFree =
        std::all_of(pucPlace, pucPlace + UPDATE_SIG_BLOCK_LEN, [](uint8_t uc) { return uc == 0; });
    if (!bFree && !UPDATE_SigHasMagic(pucPlace))
        return Fail(pstrErr, strNoPlace + "bytes " + std::to_string(lBlock) + " to " +
                                 std::to_string(lBlock + UPDATE_SIG_BLOCK_LEN - 1) +
                                 " hold other data");
    const long lSlot = OverlappingSlot(iFd, ullSize, pucHead, lBlock);
    if (lSlot == -2) return Fail(pstrErr, "cannot read the table");
    if (lSlot >= 0)
        return Fail(pstrErr, strNoPlace + "the sub-image of slot " + std::to_string(lSlot) +
                                 " lies on bytes " + std::to_string(lBlock) + " to " +
                                 std::to_string(lBlock + UPDATE_SIG_BLOCK_LEN - 1));
    *plBlock = lBlock;
    return 0;
}

// Opens the package to write its block and reads its 4096-byte head.
int OpenForBlock(const char *pszPkgPath, UniqueFd *pfd, uint8_t aucHead[UPDATE_CRC_START],
                 std::string *pstrErr) {
    pfd->Reset(::open(pszPkgPath, O_RDWR | O_CLOEXEC));
    if (!*pfd)
        return Fail(pstrErr,
                    std::string("cannot open ") + pszPkgPath + ": " + std::strerror(errno));
    if (::pread(pfd->Get(), aucHead, UPDATE_CRC_START, 0) != static_cast<ssize_t>(UPDATE_CRC_START))
        return Fail(pstrErr, "the package is shorter than its 4096-byte head");
    return 0;
}

}  // namespace

// Both output strings must be non-null. Use them only after a 0, since the private text is already
// set when the public one fails.
int UPDATE_MakeKeyPair(std::string *pstrPrivatePem, std::string *pstrPublicPem,
                       std::string *pstrErr) {
    Random rng;
    if (!rng.Ok()) return Fail(pstrErr, "no random source");
    UPDATE_PkContext pk;
    // The setup must run first: it allocates the EC context that the key generation fills.
    if (mbedtls_pk_setup(pk.Get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk.Get()),
                            mbedtls_ctr_drbg_random, rng.Get()) != 0)
        return Fail(pstrErr, "cannot make a P-256 key");
    unsigned char aucBuf[4096];
    if (mbedtls_pk_write_key_pem(pk.Get(), aucBuf, sizeof aucBuf) != 0)
        return Fail(pstrErr, "cannot write the private key");
    *pstrPrivatePem = reinterpret_cast<const char *>(aucBuf);
    // The buffer is reused for the public key, whose PEM text is shorter and would leave the end
    // of the private one in place.
    mbedtls_platform_zeroize(aucBuf, sizeof aucBuf);
    if (mbedtls_pk_write_pubkey_pem(pk.Get(), aucBuf, sizeof aucBuf) != 0)
        return Fail(pstrErr, "cannot write the public key");
    *pstrPublicPem = reinterpret_cast<const char *>(aucBuf);
    return 0;
}

int UPDATE_PublicKeyOf(const std::string &strPrivateKey, std::string *pstrPublicPem,
                       uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], std::string *pstrErr) {
    UPDATE_PkContext pk;
    // Both helpers set the message themselves, and the id is derived only from a key that parsed.
    if (ParsePrivateKey(strPrivateKey, &pk, pstrErr) != 0 || KeyIdOf(&pk, aucKeyId, pstrErr) != 0)
        return -1;
    unsigned char aucBuf[1024];
    if (mbedtls_pk_write_pubkey_pem(pk.Get(), aucBuf, sizeof aucBuf) != 0)
        return Fail(pstrErr, "cannot write the public key");
    *pstrPublicPem = reinterpret_cast<const char *>(aucBuf);
    return 0;
}

int UPDATE_SignPackage(const char *pszPkgPath, const std::string &strPrivateKey,
                       std::string *pstrErr, std::string *pstrKeyId) {
    UPDATE_PkContext pk;
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN];
    if (ParsePrivateKey(strPrivateKey, &pk, pstrErr) != 0 || KeyIdOf(&pk, aucKeyId, pstrErr) != 0)
        return -1;

    UniqueFd fd;
    uint8_t aucHead[UPDATE_CRC_START];
    if (OpenForBlock(pszPkgPath, &fd, aucHead, pstrErr) != 0) return -1;

    // A signature vouches for a package that is whole: the checksum must match first.
    UPDATE_PKG_VERDICT_S stVerdict;
    if (UPDATE_ReadPackageOnceFd(fd.Get(), UPDATE_SIG_KEYRING_S{}, &stVerdict) != 0)
        return Fail(pstrErr, std::string("cannot read the package: ") + std::strerror(errno));
    char szVersion[UPDATE_HEAD_VERSION_LEN + 1] = {};
    std::memcpy(szVersion, aucHead, UPDATE_HEAD_VERSION_LEN);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szVersion, &stFields);
    if (stFields.uiFieldCount < 4 || UPDATE_ParseCrcField(stFields.szCrc) != stVerdict.ulCrc)
        return Fail(pstrErr, "the package checksum does not match its version text; not signed");

    long lBlock = -1;
    if (FindBlockPlace(fd.Get(), stVerdict.ullSize, aucHead, "signature", &lBlock, pstrErr) != 0)
        return -1;
    uint8_t aucHash[UPDATE_SHA256_LEN];
    if (UPDATE_HashSignedBytes(fd.Get(), lBlock, aucHash) != 0)
        return Fail(pstrErr, "cannot read the package");
    Random rng;
    if (!rng.Ok()) return Fail(pstrErr, "no random source");
    unsigned char aucSig[MBEDTLS_ECDSA_MAX_LEN];
    size_t ulSig = 0;
    if (mbedtls_pk_sign(pk.Get(), MBEDTLS_MD_SHA256, aucHash, sizeof aucHash, aucSig, &ulSig,
                        mbedtls_ctr_drbg_random, rng.Get()) != 0)
        return Fail(pstrErr, "signing failed");
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    if (!UPDATE_BuildSigBlock(aucKeyId, aucSig, ulSig, aucBlock))
        return Fail(pstrErr, "signature too long");
    if (::pwrite(fd.Get(), aucBlock, sizeof aucBlock, lBlock) !=
            static_cast<ssize_t>(sizeof aucBlock) ||
        ::fsync(fd.Get()) != 0 || fd.Close() != 0)
        return Fail(pstrErr, std::string("cannot write the signature: ") + std::strerror(errno));
    if (pstrKeyId) *pstrKeyId = UPDATE_SigKeyIdText(aucKeyId);
    return 0;
}

int UPDATE_DigestPackage(const char *pszPkgPath, std::string *pstrErr) {
    UniqueFd fd;
    uint8_t aucHead[UPDATE_CRC_START];
    if (OpenForBlock(pszPkgPath, &fd, aucHead, pstrErr) != 0) return -1;
    struct stat stStat {};
    if (::fstat(fd.Get(), &stStat) != 0) return Fail(pstrErr, "cannot read the package");
    long lBlock = -1;
    if (FindBlockPlace(fd.Get(), static_cast<uint64_t>(stStat.st_size), aucHead, "digest", &lBlock,
                       pstrErr) != 0)
        return -1;
    uint8_t aucHash[UPDATE_SHA256_LEN];
    if (UPDATE_HashSignedBytes(fd.Get(), lBlock, aucHash) != 0)
        return Fail(pstrErr, "cannot read the package");
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    UPDATE_BuildDigestBlock(aucHash, aucBlock);
    if (::pwrite(fd.Get(), aucBlock, sizeof aucBlock, lBlock) !=
            static_cast<ssize_t>(sizeof aucBlock) ||
        ::fsync(fd.Get()) != 0 || fd.Close() != 0)
        return Fail(pstrErr, std::string("cannot write the digest: ") + std::strerror(errno));
    return 0;
}
