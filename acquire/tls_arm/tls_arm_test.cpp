// ChaCha20, Poly1305 and AES-GCM of the self-contained build's mbedTLS (OpenSSL's ARM code
// behind mbedTLS's interfaces, tls_arm.c and tls_arm_gcm.c) against plain reference code written
// from RFC 8439 and the GCM definition, on every path this core runs, and the AEADs of the TLS
// record layer through mbedTLS's cipher layer.
#include "acquire/tls_arm/tls_arm.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/camellia.h>
#include <mbedtls/chacha20.h>
#include <mbedtls/gcm.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/cipher.h>
#include <mbedtls/poly1305.h>

#include <sys/auxv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t Le32(const uint8_t *puc) {
    return static_cast<uint32_t>(puc[0]) | static_cast<uint32_t>(puc[1]) << 8 |
           static_cast<uint32_t>(puc[2]) << 16 | static_cast<uint32_t>(puc[3]) << 24;
}

uint32_t Rotl(uint32_t ul, int iBits) { return (ul << iBits) | (ul >> (32 - iBits)); }

// RFC 8439, 2.3: one 64-byte keystream block.
void RefChachaBlock(const uint8_t aucKey[32], uint32_t ulCounter, const uint8_t aucNonce[12],
                    uint8_t aucOut[64]) {
    uint32_t aulIn[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; i++) aulIn[4 + i] = Le32(aucKey + 4 * i);
    aulIn[12] = ulCounter;
    for (int i = 0; i < 3; i++) aulIn[13 + i] = Le32(aucNonce + 4 * i);
    uint32_t x[16];
    std::memcpy(x, aulIn, sizeof x);
    auto Quarter = [&x](int a, int b, int c, int d) {
        x[a] += x[b];
        x[d] = Rotl(x[d] ^ x[a], 16);
        x[c] += x[d];
        x[b] = Rotl(x[b] ^ x[c], 12);
        x[a] += x[b];
        x[d] = Rotl(x[d] ^ x[a], 8);
        x[c] += x[d];
        x[b] = Rotl(x[b] ^ x[c], 7);
    };
    for (int iRound = 0; iRound < 10; iRound++) {
        Quarter(0, 4, 8, 12);
        Quarter(1, 5, 9, 13);
        Quarter(2, 6, 10, 14);
        Quarter(3, 7, 11, 15);
        Quarter(0, 5, 10, 15);
        Quarter(1, 6, 11, 12);
        Quarter(2, 7, 8, 13);
        Quarter(3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++) {
        const uint32_t ul = x[i] + aulIn[i];
        for (int j = 0; j < 4; j++) aucOut[4 * i + j] = static_cast<uint8_t>(ul >> (8 * j));
    }
}

// RFC 8439, 2.4: the counter is a 32-bit word that wraps.
std::vector<uint8_t> RefChacha(const uint8_t aucKey[32], const uint8_t aucNonce[12],
                               uint32_t ulCounter, const uint8_t *puc, size_t ulLen) {
    std::vector<uint8_t> aucOut(ulLen);
    uint8_t aucBlock[64];
    for (size_t ul = 0; ul < ulLen; ul++) {
        if (ul % 64 == 0) RefChachaBlock(aucKey, ulCounter++, aucNonce, aucBlock);
        aucOut[ul] = puc[ul] ^ aucBlock[ul % 64];
    }
    return aucOut;
}

// RFC 8439, 2.5, in five 26-bit limbs: the accumulator times r modulo 2^130 - 5, then s added.
std::vector<uint8_t> RefPoly(const uint8_t aucKey[32], const uint8_t *puc, size_t ulLen) {
    const uint32_t ulMask = 0x3ffffff;
    const uint32_t r0 = Le32(aucKey) & 0x3ffffff, r1 = (Le32(aucKey + 3) >> 2) & 0x3ffff03,
                   r2 = (Le32(aucKey + 6) >> 4) & 0x3ffc0ff,
                   r3 = (Le32(aucKey + 9) >> 6) & 0x3f03fff,
                   r4 = (Le32(aucKey + 12) >> 8) & 0x00fffff;
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    for (size_t ulPos = 0; ulPos < ulLen; ulPos += 16) {
        uint8_t aucBlock[17] = {};
        const size_t ulTake = std::min<size_t>(16, ulLen - ulPos);
        std::memcpy(aucBlock, puc + ulPos, ulTake);
        aucBlock[ulTake] = 1;  // 2^(8 * length): the 2^128 bit of a whole block
        h0 += Le32(aucBlock) & ulMask;
        h1 += (Le32(aucBlock + 3) >> 2) & ulMask;
        h2 += (Le32(aucBlock + 6) >> 4) & ulMask;
        h3 += (Le32(aucBlock + 9) >> 6) & ulMask;
        h4 += (Le32(aucBlock + 12) >> 8) | static_cast<uint32_t>(aucBlock[16]) << 24;
        const uint64_t d0 = uint64_t{h0} * r0 + uint64_t{h1} * s4 + uint64_t{h2} * s3 +
                            uint64_t{h3} * s2 + uint64_t{h4} * s1;
        uint64_t d1 = uint64_t{h0} * r1 + uint64_t{h1} * r0 + uint64_t{h2} * s4 +
                      uint64_t{h3} * s3 + uint64_t{h4} * s2;
        uint64_t d2 = uint64_t{h0} * r2 + uint64_t{h1} * r1 + uint64_t{h2} * r0 +
                      uint64_t{h3} * s4 + uint64_t{h4} * s3;
        uint64_t d3 = uint64_t{h0} * r3 + uint64_t{h1} * r2 + uint64_t{h2} * r1 +
                      uint64_t{h3} * r0 + uint64_t{h4} * s4;
        uint64_t d4 = uint64_t{h0} * r4 + uint64_t{h1} * r3 + uint64_t{h2} * r2 +
                      uint64_t{h3} * r1 + uint64_t{h4} * r0;
        h0 = static_cast<uint32_t>(d0) & ulMask;
        d1 += d0 >> 26;
        h1 = static_cast<uint32_t>(d1) & ulMask;
        d2 += d1 >> 26;
        h2 = static_cast<uint32_t>(d2) & ulMask;
        d3 += d2 >> 26;
        h3 = static_cast<uint32_t>(d3) & ulMask;
        d4 += d3 >> 26;
        h4 = static_cast<uint32_t>(d4) & ulMask;
        h0 += static_cast<uint32_t>(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= ulMask;
    }
    // The full carry, then h - p where h >= p.
    uint32_t c = h1 >> 26;
    h1 &= ulMask;
    h2 += c;
    c = h2 >> 26;
    h2 &= ulMask;
    h3 += c;
    c = h3 >> 26;
    h3 &= ulMask;
    h4 += c;
    c = h4 >> 26;
    h4 &= ulMask;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= ulMask;
    h1 += c;
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= ulMask;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= ulMask;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= ulMask;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= ulMask;
    const uint32_t g4 = h4 + c - (1u << 26);
    if ((g4 >> 31) == 0) {  // no borrow: h >= p
        h0 = g0;
        h1 = g1;
        h2 = g2;
        h3 = g3;
        h4 = g4;
    }
    const uint32_t aulH[4] = {h0 | h1 << 26, h1 >> 6 | h2 << 20, h2 >> 12 | h3 << 14,
                              h3 >> 18 | h4 << 8};
    std::vector<uint8_t> aucMac(16);
    uint64_t ullCarry = 0;
    for (int i = 0; i < 4; i++) {
        ullCarry += uint64_t{aulH[i]} + Le32(aucKey + 16 + 4 * i);
        for (int j = 0; j < 4; j++) aucMac[4 * i + j] = static_cast<uint8_t>(ullCarry >> (8 * j));
        ullCarry >>= 32;
    }
    return aucMac;
}

std::vector<uint8_t> Hex(const std::string &str) {
    std::vector<uint8_t> auc;
    for (size_t ul = 0; ul + 1 < str.size(); ul += 2)
        auc.push_back(static_cast<uint8_t>(std::stoi(str.substr(ul, 2), nullptr, 16)));
    return auc;
}

// The two paths of one piece of the code: the plain one every core runs and the fast one of
// cores with the instructions for it, how a test keeps a core off the fast one, and which one the
// next key set-up takes.
struct PathPair {
    const char *pszPlain;
    const char *pszFast;
    bool bFastRuns;
    void (*pfnAvoidFast)(int);
    const char *(*pfnPath)();
};

// ChaCha20 and Poly1305: OpenSSL's integer code, its NEON code where the core has NEON.
PathPair ChachaPaths() {
    bool bNeon = false;
#if defined(__ARM_NEON) || defined(__ARM_FP)
    bNeon = (getauxval(AT_HWCAP) & (1u << 12)) != 0;
#endif
    return {"armv4", "neon", bNeon, UPDATE_TlsArmAvoidNeon, UPDATE_TlsArmPath};
}

// AES-GCM: mbedTLS's own, the ARMv8 code where the core has the AES and PMULL instructions.
PathPair GcmPaths() {
    UPDATE_TlsArmAvoidArmv8(0);
    return {"mbedtls", "armv8", UPDATE_TlsArmAesInstructions() != 0, UPDATE_TlsArmAvoidArmv8,
            UPDATE_TlsArmGcmPath};
}

// Runs the test body once for each path of the pair this core runs, the core's own choice given
// back afterwards.
template <class F>
void OnEveryPath(const PathPair &stPaths, F fnBody) {
    for (bool bFast : {false, true}) {
        if (bFast && !stPaths.bFastRuns) continue;
        stPaths.pfnAvoidFast(bFast ? 0 : 1);
        ASSERT_STREQ(stPaths.pfnPath(), bFast ? stPaths.pszFast : stPaths.pszPlain);
        fnBody(stPaths.pfnPath());
    }
    stPaths.pfnAvoidFast(0);
}

// The reference code itself, against RFC 8439's vectors (2.4.2, 2.5.2).
TEST(TlsArm, ReferenceCodeMeetsTheRfcVectors) {
    const std::vector<uint8_t> aucKey =
        Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::vector<uint8_t> aucNonce = Hex("000000000000004a00000000");
    const std::string strPlain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const std::vector<uint8_t> aucCipher =
        RefChacha(aucKey.data(), aucNonce.data(), 1,
                  reinterpret_cast<const uint8_t *>(strPlain.data()), strPlain.size());
    EXPECT_EQ(std::vector<uint8_t>(aucCipher.begin(), aucCipher.begin() + 16),
              Hex("6e2e359a2568f98041ba0728dd0d6981"));
    EXPECT_EQ(std::vector<uint8_t>(aucCipher.end() - 2, aucCipher.end()), Hex("874d"));
    const std::vector<uint8_t> aucPolyKey =
        Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const std::string strMsg = "Cryptographic Forum Research Group";
    EXPECT_EQ(RefPoly(aucPolyKey.data(), reinterpret_cast<const uint8_t *>(strMsg.data()),
                      strMsg.size()),
              Hex("a8061dc1305136c6c22b8baf0c0127a9"));
}

// mbedTLS's own self tests of the three (RFC 8439's vectors) pass through this code.
TEST(TlsArm, MbedtlsSelfTestsPass) {
    OnEveryPath(ChachaPaths(), [](const char *pszPath) {
        EXPECT_EQ(mbedtls_chacha20_self_test(0), 0) << pszPath;
        EXPECT_EQ(mbedtls_poly1305_self_test(0), 0) << pszPath;
        EXPECT_EQ(mbedtls_chachapoly_self_test(0), 0) << pszPath;
    });
}

// ChaCha20 equals the reference at every length 0..300 (OpenSSL's NEON code starts at 192
// bytes; partial blocks), at each alignment of input and output, in place, over inputs cut at
// random points (a partial block's keystream carried between calls), and where the 32-bit
// counter wraps.
TEST(TlsArm, ChachaEqualsTheReferenceForEveryLengthAlignmentAndCut) {
    std::mt19937 rng(8439);
    std::vector<uint8_t> aucData(40000 + 8), aucOut(40000 + 8);
    for (auto &uc : aucData) uc = static_cast<uint8_t>(rng());
    uint8_t aucKey[32], aucNonce[12];
    for (auto &uc : aucKey) uc = static_cast<uint8_t>(rng());
    for (auto &uc : aucNonce) uc = static_cast<uint8_t>(rng());
    OnEveryPath(ChachaPaths(), [&](const char *pszPath) {
        for (size_t ulLen = 0; ulLen <= 300; ulLen++) {
            for (size_t ulIn = 0; ulIn < 4; ulIn++) {
                const size_t ulOut = (ulIn * 3 + ulLen) % 4;
                const std::vector<uint8_t> aucWant =
                    RefChacha(aucKey, aucNonce, 7, aucData.data() + ulIn, ulLen);
                ASSERT_EQ(mbedtls_chacha20_crypt(aucKey, aucNonce, 7, ulLen, aucData.data() + ulIn,
                                                 aucOut.data() + ulOut),
                          0);
                ASSERT_EQ(std::memcmp(aucOut.data() + ulOut, aucWant.data(), ulLen), 0)
                    << pszPath << ": " << ulLen << " bytes, in +" << ulIn << ", out +" << ulOut;
            }
        }
        for (int iRound = 0; iRound < 30; iRound++) {
            const size_t ulLen = 1 + rng() % 40000;
            const uint32_t ulCounter = iRound % 3 == 0 ? 0xfffffff0u + rng() % 16 : rng();
            const std::vector<uint8_t> aucWant =
                RefChacha(aucKey, aucNonce, ulCounter, aucData.data(), ulLen);
            std::vector<uint8_t> aucInPlace(aucData.begin(), aucData.begin() + ulLen);
            mbedtls_chacha20_context ctx;
            mbedtls_chacha20_init(&ctx);
            ASSERT_EQ(mbedtls_chacha20_setkey(&ctx, aucKey), 0);
            ASSERT_EQ(mbedtls_chacha20_starts(&ctx, aucNonce, ulCounter), 0);
            for (size_t ulPos = 0; ulPos < ulLen;) {
                const size_t ulPiece =
                    std::min<size_t>(ulLen - ulPos, rng() % 3 == 0 ? rng() % 70 : rng() % 5000);
                ASSERT_EQ(mbedtls_chacha20_update(&ctx, ulPiece, aucInPlace.data() + ulPos,
                                                  aucInPlace.data() + ulPos),
                          0);
                ulPos += ulPiece;
            }
            mbedtls_chacha20_free(&ctx);
            ASSERT_EQ(aucInPlace, aucWant)
                << pszPath << ": " << ulLen << " bytes in pieces, counter " << ulCounter;
        }
    });
}

// Poly1305 equals the reference at every length 0..300, at each alignment, fed whole or in
// random pieces (a partial block kept between calls; OpenSSL's NEON code takes over for long
// inputs and keeps its state in a form of its own).
TEST(TlsArm, PolyEqualsTheReferenceForEveryLengthAlignmentAndCut) {
    std::mt19937 rng(1305);
    std::vector<uint8_t> aucData(40000 + 8);
    for (auto &uc : aucData) uc = static_cast<uint8_t>(rng());
    OnEveryPath(ChachaPaths(), [&](const char *pszPath) {
        uint8_t aucKey[32];
        for (size_t ulLen = 0; ulLen <= 300; ulLen++) {
            for (auto &uc : aucKey) uc = static_cast<uint8_t>(rng());
            for (size_t ulAlign = 0; ulAlign < 4; ulAlign++) {
                uint8_t aucMac[16];
                ASSERT_EQ(mbedtls_poly1305_mac(aucKey, aucData.data() + ulAlign, ulLen, aucMac), 0);
                ASSERT_EQ(std::vector<uint8_t>(aucMac, aucMac + 16),
                          RefPoly(aucKey, aucData.data() + ulAlign, ulLen))
                    << pszPath << ": " << ulLen << " bytes at +" << ulAlign;
            }
        }
        // All-ones keys and data: the largest limbs, the carries of the final reduction.
        std::memset(aucKey, 0xff, sizeof aucKey);
        std::vector<uint8_t> aucOnes(4096, 0xff);
        uint8_t aucMac[16];
        ASSERT_EQ(mbedtls_poly1305_mac(aucKey, aucOnes.data(), aucOnes.size(), aucMac), 0);
        EXPECT_EQ(std::vector<uint8_t>(aucMac, aucMac + 16),
                  RefPoly(aucKey, aucOnes.data(), aucOnes.size()))
            << pszPath;
        for (int iRound = 0; iRound < 30; iRound++) {
            for (auto &uc : aucKey) uc = static_cast<uint8_t>(rng());
            const size_t ulLen = rng() % 40000;
            mbedtls_poly1305_context ctx;
            mbedtls_poly1305_init(&ctx);
            ASSERT_EQ(mbedtls_poly1305_starts(&ctx, aucKey), 0);
            for (size_t ulPos = 0; ulPos < ulLen;) {
                const size_t ulPiece =
                    std::min<size_t>(ulLen - ulPos, rng() % 3 == 0 ? rng() % 40 : rng() % 6000);
                ASSERT_EQ(mbedtls_poly1305_update(&ctx, aucData.data() + ulPos, ulPiece), 0);
                ulPos += ulPiece;
            }
            ASSERT_EQ(mbedtls_poly1305_finish(&ctx, aucMac), 0);
            mbedtls_poly1305_free(&ctx);
            EXPECT_EQ(std::vector<uint8_t>(aucMac, aucMac + 16),
                      RefPoly(aucKey, aucData.data(), ulLen))
                << pszPath << ": " << ulLen << " bytes in pieces";
        }
    });
}

// The record layer's AEAD, as TLS 1.2 uses it (mbedTLS's cipher layer, 12-byte nonce, 13 bytes
// of additional data, 16-byte tag) on records up to 16 KiB: the reference's ciphertext and tag;
// decryption gives the plaintext back, and a changed byte of ciphertext, tag or additional data
// is refused and its output cleared.
TEST(TlsArm, RecordAeadEqualsTheReferenceAndRefusesChangedRecords) {
    std::mt19937 rng(1213);
    OnEveryPath(ChachaPaths(), [&](const char *pszPath) {
        for (size_t ulLen : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{191}, size_t{192},
                             size_t{1000}, size_t{16384}}) {
            uint8_t aucKey[32], aucNonce[12], aucAad[13];
            for (auto &uc : aucKey) uc = static_cast<uint8_t>(rng());
            for (auto &uc : aucNonce) uc = static_cast<uint8_t>(rng());
            for (auto &uc : aucAad) uc = static_cast<uint8_t>(rng());
            std::vector<uint8_t> aucPlain(ulLen);
            for (auto &uc : aucPlain) uc = static_cast<uint8_t>(rng());
            // RFC 8439, 2.8: the one-time Poly1305 key is block 0's keystream, the data is
            // encrypted from block 1, the tag covers aad | pad | ciphertext | pad | lengths.
            uint8_t aucBlock0[64];
            RefChachaBlock(aucKey, 0, aucNonce, aucBlock0);
            const std::vector<uint8_t> aucWantCipher =
                RefChacha(aucKey, aucNonce, 1, aucPlain.data(), ulLen);
            std::vector<uint8_t> aucMacData(aucAad, aucAad + sizeof aucAad);
            aucMacData.resize(16, 0);
            aucMacData.insert(aucMacData.end(), aucWantCipher.begin(), aucWantCipher.end());
            aucMacData.resize((aucMacData.size() + 15) / 16 * 16, 0);
            for (uint64_t ullLen : {uint64_t{sizeof aucAad}, uint64_t{ulLen}})
                for (int j = 0; j < 8; j++)
                    aucMacData.push_back(static_cast<uint8_t>(ullLen >> (8 * j)));
            const std::vector<uint8_t> aucWantTag =
                RefPoly(aucBlock0, aucMacData.data(), aucMacData.size());

            mbedtls_cipher_context_t ctx;
            mbedtls_cipher_init(&ctx);
            ASSERT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(
                                                     MBEDTLS_CIPHER_CHACHA20_POLY1305)),
                      0);
            ASSERT_EQ(mbedtls_cipher_setkey(&ctx, aucKey, 256, MBEDTLS_ENCRYPT), 0);
            std::vector<uint8_t> aucRecord(ulLen + 16);
            size_t ulOut = 0;
            ASSERT_EQ(mbedtls_cipher_auth_encrypt_ext(&ctx, aucNonce, sizeof aucNonce, aucAad,
                                                      sizeof aucAad, aucPlain.data(), ulLen,
                                                      aucRecord.data(), aucRecord.size(), &ulOut,
                                                      16),
                      0);
            ASSERT_EQ(ulOut, ulLen + 16);
            EXPECT_EQ(std::vector<uint8_t>(aucRecord.begin(), aucRecord.begin() + ulLen),
                      aucWantCipher)
                << pszPath << ": " << ulLen;
            EXPECT_EQ(std::vector<uint8_t>(aucRecord.begin() + ulLen, aucRecord.end()), aucWantTag)
                << pszPath << ": " << ulLen;
            mbedtls_cipher_free(&ctx);

            auto Decrypt = [&](const std::vector<uint8_t> &aucIn, const uint8_t *pucAad,
                               std::vector<uint8_t> &aucPlainOut) {
                mbedtls_cipher_context_t dec;
                mbedtls_cipher_init(&dec);
                EXPECT_EQ(mbedtls_cipher_setup(&dec, mbedtls_cipher_info_from_type(
                                                         MBEDTLS_CIPHER_CHACHA20_POLY1305)),
                          0);
                EXPECT_EQ(mbedtls_cipher_setkey(&dec, aucKey, 256, MBEDTLS_DECRYPT), 0);
                aucPlainOut.assign(ulLen + 1, 0);
                size_t ulGot = 0;
                const int iRet = mbedtls_cipher_auth_decrypt_ext(
                    &dec, aucNonce, sizeof aucNonce, pucAad, sizeof aucAad, aucIn.data(),
                    aucIn.size(), aucPlainOut.data(), aucPlainOut.size(), &ulGot, 16);
                aucPlainOut.resize(ulGot);
                mbedtls_cipher_free(&dec);
                return iRet;
            };
            std::vector<uint8_t> aucBack;
            EXPECT_EQ(Decrypt(aucRecord, aucAad, aucBack), 0);
            EXPECT_EQ(aucBack, aucPlain) << pszPath << ": " << ulLen;
            for (size_t ulAt : {size_t{0}, ulLen / 2, ulLen + 15}) {
                if (ulAt >= aucRecord.size()) continue;
                std::vector<uint8_t> aucChanged = aucRecord;
                aucChanged[ulAt] ^= 0x20;
                EXPECT_EQ(Decrypt(aucChanged, aucAad, aucBack), MBEDTLS_ERR_CIPHER_AUTH_FAILED)
                    << pszPath << ": " << ulLen << " bytes, byte " << ulAt << " changed";
                EXPECT_EQ(aucBack, std::vector<uint8_t>(aucBack.size(), 0))
                    << "a refused record's bytes are released";
            }
            uint8_t aucOtherAad[13];
            std::memcpy(aucOtherAad, aucAad, sizeof aucOtherAad);
            aucOtherAad[12] ^= 1;
            EXPECT_EQ(Decrypt(aucRecord, aucOtherAad, aucBack), MBEDTLS_ERR_CIPHER_AUTH_FAILED);
        }
    });
}

// GCM by its definition (NIST SP 800-38D): a bit-at-a-time multiply in GF(2^128), the block
// cipher's one-block encryption given (mbedTLS's AES or Camellia in C, which this build leaves as
// they are).
using BlockFn = std::function<void(const uint8_t aucIn[16], uint8_t aucOut[16])>;

void RefGfMul(uint8_t aucX[16], const uint8_t aucH[16]) {
    uint8_t aucZ[16] = {}, aucV[16];
    std::memcpy(aucV, aucH, 16);
    for (int i = 0; i < 128; i++) {
        if ((aucX[i / 8] >> (7 - i % 8)) & 1)
            for (int j = 0; j < 16; j++) aucZ[j] ^= aucV[j];
        const bool bLow = aucV[15] & 1;
        for (int j = 15; j > 0; j--)
            aucV[j] = static_cast<uint8_t>(aucV[j] >> 1 | aucV[j - 1] << 7);
        aucV[0] >>= 1;
        if (bLow) aucV[0] ^= 0xe1;
    }
    std::memcpy(aucX, aucZ, 16);
}

void RefGhash(uint8_t aucX[16], const uint8_t aucH[16], const uint8_t *puc, size_t ulLen) {
    for (size_t ul = 0; ul < ulLen; ul += 16) {
        for (size_t j = 0; j < 16 && ul + j < ulLen; j++) aucX[j] ^= puc[ul + j];
        RefGfMul(aucX, aucH);
    }
}

// Ciphertext then the 16-byte tag.
std::vector<uint8_t> RefGcm(const BlockFn &fnBlock, const std::vector<uint8_t> &aucIv,
                            const std::vector<uint8_t> &aucAad, const uint8_t *puc, size_t ulLen) {
    uint8_t aucH[16] = {}, aucJ0[16] = {};
    fnBlock(aucH, aucH);
    if (aucIv.size() == 12) {
        std::memcpy(aucJ0, aucIv.data(), 12);
        aucJ0[15] = 1;
    } else {
        RefGhash(aucJ0, aucH, aucIv.data(), aucIv.size());
        uint8_t aucLen[16] = {};
        for (int j = 0; j < 8; j++)
            aucLen[15 - j] = static_cast<uint8_t>((aucIv.size() * 8) >> (8 * j));
        RefGhash(aucJ0, aucH, aucLen, 16);
    }
    std::vector<uint8_t> aucOut(ulLen);
    uint8_t aucCtr[16], aucKs[16];
    std::memcpy(aucCtr, aucJ0, 16);
    for (size_t ul = 0; ul < ulLen; ul++) {
        if (ul % 16 == 0) {
            for (int j = 15; j >= 12; j--)
                if (++aucCtr[j] != 0) break;
            fnBlock(aucCtr, aucKs);
        }
        aucOut[ul] = puc[ul] ^ aucKs[ul % 16];
    }
    uint8_t aucX[16] = {};
    RefGhash(aucX, aucH, aucAad.data(), aucAad.size());
    RefGhash(aucX, aucH, aucOut.data(), ulLen);
    uint8_t aucLen[16] = {};
    for (int j = 0; j < 8; j++) {
        aucLen[7 - j] = static_cast<uint8_t>((uint64_t{aucAad.size()} * 8) >> (8 * j));
        aucLen[15 - j] = static_cast<uint8_t>((uint64_t{ulLen} * 8) >> (8 * j));
    }
    RefGhash(aucX, aucH, aucLen, 16);
    uint8_t aucE0[16];
    fnBlock(aucJ0, aucE0);
    for (int j = 0; j < 16; j++) aucOut.push_back(aucE0[j] ^ aucX[j]);
    return aucOut;
}

BlockFn AesBlock(const uint8_t *pucKey, unsigned uiBits) {
    auto pAes = std::make_shared<mbedtls_aes_context>();
    mbedtls_aes_init(pAes.get());
    mbedtls_aes_setkey_enc(pAes.get(), pucKey, uiBits);
    return [pAes](const uint8_t aucIn[16], uint8_t aucOut[16]) {
        mbedtls_aes_crypt_ecb(pAes.get(), MBEDTLS_AES_ENCRYPT, aucIn, aucOut);
    };
}

// mbedTLS's GCM self test (the GCM definition's vectors for AES-128, -192 and -256, with 12-,
// 8- and 60-byte IVs) passes on every path.
TEST(TlsArm, GcmSelfTestPassesOnEveryPath) {
    OnEveryPath(GcmPaths(),
                [](const char *pszPath) { EXPECT_EQ(mbedtls_gcm_self_test(0), 0) << pszPath; });
}

// AES-GCM equals the reference for every key size, IV lengths 12 and others, additional data of
// 0..40 bytes, data of every length 0..100 and long ones, in place and not, fed whole or in
// pieces of whole blocks with a partial last one; a changed byte or a short tag's change is
// refused with the output cleared; the limits of mbedTLS's own GCM hold on every path.
TEST(TlsArm, AesGcmEqualsTheReferenceOnEveryPath) {
    std::mt19937 rng(3800);
    std::vector<uint8_t> aucData(20000);
    for (auto &uc : aucData) uc = static_cast<uint8_t>(rng());
    OnEveryPath(GcmPaths(), [&](const char *pszPath) {
        for (unsigned uiBits : {128u, 192u, 256u}) {
            uint8_t aucKey[32];
            for (auto &uc : aucKey) uc = static_cast<uint8_t>(rng());
            const BlockFn fnAes = AesBlock(aucKey, uiBits);
            mbedtls_gcm_context ctx;
            mbedtls_gcm_init(&ctx);
            ASSERT_EQ(mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, aucKey, uiBits), 0);
            std::vector<size_t> aulLens;
            for (size_t ul = 0; ul <= 100; ul++) aulLens.push_back(ul);
            for (size_t ul : {size_t{4095}, size_t{4096}, size_t{16384}, size_t{19999}})
                aulLens.push_back(ul);
            for (size_t ulLen : aulLens) {
                std::vector<uint8_t> aucIv(ulLen % 7 == 3 ? 1 + rng() % 40 : 12);
                for (auto &uc : aucIv) uc = static_cast<uint8_t>(rng());
                std::vector<uint8_t> aucAad(rng() % 41);
                for (auto &uc : aucAad) uc = static_cast<uint8_t>(rng());
                const uint8_t *pucIn = aucData.data() + ulLen % 3;
                const std::vector<uint8_t> aucWant = RefGcm(fnAes, aucIv, aucAad, pucIn, ulLen);
                std::vector<uint8_t> aucOut(ulLen + 1);
                uint8_t aucTag[16];
                ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, ulLen, aucIv.data(),
                                                    aucIv.size(), aucAad.data(), aucAad.size(),
                                                    pucIn, aucOut.data() + 1, 16, aucTag),
                          0);
                ASSERT_EQ(std::memcmp(aucOut.data() + 1, aucWant.data(), ulLen), 0)
                    << pszPath << ": AES-" << uiBits << ", " << ulLen << " bytes, IV "
                    << aucIv.size();
                ASSERT_EQ(std::memcmp(aucTag, aucWant.data() + ulLen, 16), 0)
                    << pszPath << ": AES-" << uiBits << ", " << ulLen << " bytes (tag)";
                // Decryption in place, in pieces of whole blocks and a partial last one.
                std::vector<uint8_t> aucBuf(aucWant.begin(), aucWant.begin() + ulLen);
                ASSERT_EQ(mbedtls_gcm_starts(&ctx, MBEDTLS_GCM_DECRYPT, aucIv.data(), aucIv.size(),
                                             aucAad.data(), aucAad.size()),
                          0);
                for (size_t ulPos = 0; ulPos < ulLen;) {
                    size_t ulPiece = 16 * (rng() % 40);
                    if (ulPiece == 0 || ulPos + ulPiece > ulLen) ulPiece = ulLen - ulPos;
                    ASSERT_EQ(mbedtls_gcm_update(&ctx, ulPiece, aucBuf.data() + ulPos,
                                                 aucBuf.data() + ulPos),
                              0);
                    ulPos += ulPiece;
                }
                uint8_t aucTag2[16];
                ASSERT_EQ(mbedtls_gcm_finish(&ctx, aucTag2, 16), 0);
                EXPECT_EQ(std::memcmp(aucBuf.data(), pucIn, ulLen), 0) << pszPath << ": " << ulLen;
                EXPECT_EQ(std::memcmp(aucTag2, aucTag, 16), 0) << pszPath << ": " << ulLen;
                // A changed byte of ciphertext or of a short tag.
                std::vector<uint8_t> aucCipher(aucWant.begin(), aucWant.begin() + ulLen);
                if (ulLen > 0) aucCipher[rng() % ulLen] ^= 0x01;
                uint8_t aucShortTag[8];
                std::memcpy(aucShortTag, aucTag, 8);
                if (ulLen == 0) aucShortTag[rng() % 8] ^= 0x80;
                std::vector<uint8_t> aucPlain(ulLen + 1, 0x55);
                EXPECT_EQ(mbedtls_gcm_auth_decrypt(&ctx, ulLen, aucIv.data(), aucIv.size(),
                                                   aucAad.data(), aucAad.size(), aucShortTag, 8,
                                                   aucCipher.data(), aucPlain.data()),
                          MBEDTLS_ERR_GCM_AUTH_FAILED)
                    << pszPath << ": " << ulLen;
                EXPECT_EQ(std::vector<uint8_t>(aucPlain.begin(), aucPlain.begin() + ulLen),
                          std::vector<uint8_t>(ulLen, 0));
            }
            // mbedTLS's limits: an empty IV, a tag outside 4..16 bytes, an output overlapping
            // the input ahead of it.
            uint8_t aucIv[12] = {}, aucTag[16];
            EXPECT_EQ(mbedtls_gcm_starts(&ctx, MBEDTLS_GCM_ENCRYPT, aucIv, 0, nullptr, 0),
                      MBEDTLS_ERR_GCM_BAD_INPUT)
                << pszPath;
            ASSERT_EQ(mbedtls_gcm_starts(&ctx, MBEDTLS_GCM_ENCRYPT, aucIv, 12, nullptr, 0), 0);
            std::vector<uint8_t> aucBuf(64);
            EXPECT_EQ(mbedtls_gcm_update(&ctx, 32, aucBuf.data(), aucBuf.data() + 16),
                      MBEDTLS_ERR_GCM_BAD_INPUT)
                << pszPath;
            EXPECT_EQ(mbedtls_gcm_finish(&ctx, aucTag, 3), MBEDTLS_ERR_GCM_BAD_INPUT) << pszPath;
            EXPECT_EQ(mbedtls_gcm_finish(&ctx, aucTag, 17), MBEDTLS_ERR_GCM_BAD_INPUT) << pszPath;
            mbedtls_gcm_free(&ctx);
        }
    });
}

// GCM of another block cipher (Camellia, which TLS offers too) runs mbedTLS's own GCM on every
// core and equals the reference; a context keyed again for AES takes the core's path.
TEST(TlsArm, GcmOfAnotherCipherIsMbedtlsOwn) {
    uint8_t aucKey[16];
    for (int i = 0; i < 16; i++) aucKey[i] = static_cast<uint8_t>(i * 7);
    auto pCam = std::make_shared<mbedtls_camellia_context>();
    mbedtls_camellia_init(pCam.get());
    mbedtls_camellia_setkey_enc(pCam.get(), aucKey, 128);
    const BlockFn fnCam = [pCam](const uint8_t aucIn[16], uint8_t aucOut[16]) {
        mbedtls_camellia_crypt_ecb(pCam.get(), MBEDTLS_CAMELLIA_ENCRYPT, aucIn, aucOut);
    };
    const std::vector<uint8_t> aucIv(12, 9), aucAad(13, 4);
    std::vector<uint8_t> aucPlain(1000);
    for (size_t i = 0; i < aucPlain.size(); i++) aucPlain[i] = static_cast<uint8_t>(i);
    mbedtls_gcm_context ctx;
    mbedtls_gcm_init(&ctx);
    ASSERT_EQ(mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_CAMELLIA, aucKey, 128), 0);
    EXPECT_EQ(ctx.armv8, 0);
    std::vector<uint8_t> aucOut(aucPlain.size() + 16);
    ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, aucPlain.size(), aucIv.data(),
                                        12, aucAad.data(), 13, aucPlain.data(), aucOut.data(), 16,
                                        aucOut.data() + aucPlain.size()),
              0);
    EXPECT_EQ(aucOut, RefGcm(fnCam, aucIv, aucAad, aucPlain.data(), aucPlain.size()));
    ASSERT_EQ(mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, aucKey, 128), 0);
    EXPECT_EQ(ctx.armv8, UPDATE_TlsArmAesInstructions());
    ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, aucPlain.size(), aucIv.data(),
                                        12, aucAad.data(), 13, aucPlain.data(), aucOut.data(), 16,
                                        aucOut.data() + aucPlain.size()),
              0);
    EXPECT_EQ(aucOut,
              RefGcm(AesBlock(aucKey, 128), aucIv, aucAad, aucPlain.data(), aucPlain.size()));
    mbedtls_gcm_free(&ctx);
}

// ChaCha20 and Poly1305 take NEON exactly where the core has it, AES-GCM the ARMv8 code exactly
// where it has the AES and PMULL instructions. A run under an emulated CPU model names the paths
// it must take in UPDATE_EXPECT_TLS_PATH, "CHACHA,GCM" (the target stage does, one model per
// path), and fails on others.
TEST(TlsArm, ChosenPathsAreTheCoresFastest) {
    UPDATE_TlsArmAvoidNeon(0);
    UPDATE_TlsArmAvoidArmv8(0);
    EXPECT_STREQ(UPDATE_TlsArmPath(), ChachaPaths().bFastRuns ? "neon" : "armv4");
#if defined(__ARM_FP)
    const unsigned long ulCaps = getauxval(AT_HWCAP2);
    EXPECT_EQ(UPDATE_TlsArmAesInstructions(), (ulCaps & 1) != 0 && (ulCaps & 2) != 0);
#else
    EXPECT_EQ(UPDATE_TlsArmAesInstructions(), 0);
#endif
    const std::string strPaths = std::string(UPDATE_TlsArmPath()) + "," + UPDATE_TlsArmGcmPath();
    if (const char *pszExpected = std::getenv("UPDATE_EXPECT_TLS_PATH")) {
        EXPECT_EQ(strPaths, pszExpected);
    }
    std::printf("ChaCha20-Poly1305 and AES-GCM paths on this CPU: %s\n", strPaths.c_str());
}

}  // namespace
