#include "package/sha256.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Every path this CPU runs (the portable one always).
std::vector<UPDATE_SHA_PATH_E> PathsHere() {
    std::vector<UPDATE_SHA_PATH_E> aePaths;
    for (auto ePath :
         {UPDATE_SHA_PATH_E::PORTABLE, UPDATE_SHA_PATH_E::SHANI, UPDATE_SHA_PATH_E::ARMV4,
          UPDATE_SHA_PATH_E::NEON, UPDATE_SHA_PATH_E::ARMV8}) {
        if (UPDATE_Sha256::Runs(ePath)) aePaths.push_back(ePath);
    }
    return aePaths;
}

// The hash of pieces fed one after the other, through the path given.
std::string HashPieces(const uint8_t *puc, size_t ulLen, const std::vector<size_t> &aulCuts,
                       UPDATE_SHA_PATH_E ePath) {
    UPDATE_Sha256 sha;
    sha.UsePath(ePath);
    size_t ulPos = 0;
    for (size_t ulCut : aulCuts) {
        sha.Update(puc + ulPos, ulCut - ulPos);
        ulPos = ulCut;
    }
    sha.Update(puc + ulPos, ulLen - ulPos);
    uint8_t aucHash[UPDATE_SHA256_LEN];
    sha.Finish(aucHash);
    return UPDATE_HexText(aucHash, sizeof aucHash);
}

// mbedTLS's one-call hash: the reference both paths are compared with.
std::string Reference(const uint8_t *puc, size_t ulLen) {
    uint8_t aucHash[32];
    mbedtls_sha256_ret(puc, ulLen, aucHash, 0);
    return UPDATE_HexText(aucHash, sizeof aucHash);
}

TEST(Sha256, StandardVectors) {
    struct {
        std::string strIn;
        const char *pszHash;
    } astCase[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &stCase : astCase) {
        std::vector<uint8_t> auc(stCase.strIn.begin(), stCase.strIn.end());
        for (auto ePath : PathsHere()) {
            EXPECT_EQ(HashPieces(auc.data(), auc.size(), {}, ePath), stCase.pszHash)
                << stCase.strIn.size() << " bytes, " << UPDATE_Sha256::PathName(ePath);
        }
    }
}

// Every path of this CPU agrees with mbedTLS at every length 0..300 (the padding's one- and
// two-block ends, partial blocks) and over a buffer cut at random points (a partial block carried
// between calls, whole blocks taken straight from the caller), at every alignment of the data.
TEST(Sha256, EveryPathEqualsTheReferenceForEveryLengthAndCut) {
    std::mt19937 rng(4242);
    std::vector<uint8_t> aucAll(70000 + 16);  // operator new: aligned to 16 bytes at least
    for (auto &uc : aucAll) uc = static_cast<uint8_t>(rng());
    // The data is taken in place, so each length is hashed at every offset 0..15 from the
    // buffer's (16-byte aligned) start.
    for (size_t ulLen = 0; ulLen <= 300; ++ulLen) {
        for (size_t ulAlign = 0; ulAlign < 16; ++ulAlign) {
            const uint8_t *puc = aucAll.data() + ulAlign;
            const std::string strWant = Reference(puc, ulLen);
            for (auto ePath : PathsHere()) {
                EXPECT_EQ(HashPieces(puc, ulLen, {}, ePath), strWant)
                    << ulLen << " bytes at +" << ulAlign << ", " << UPDATE_Sha256::PathName(ePath);
            }
        }
    }
    for (int iRound = 0; iRound < 40; ++iRound) {
        const size_t ulLen = 1000 + rng() % 69000;
        const size_t ulAlign = rng() % 16;
        const uint8_t *puc = aucAll.data() + ulAlign;
        std::vector<size_t> aulCuts;
        for (size_t ulPos = rng() % 200; ulPos < ulLen; ulPos += 1 + rng() % 3000)
            aulCuts.push_back(ulPos);
        const std::string strWant = Reference(puc, ulLen);
        for (auto ePath : PathsHere()) {
            EXPECT_EQ(HashPieces(puc, ulLen, aulCuts, ePath), strWant)
                << ulLen << " bytes in " << aulCuts.size() + 1 << " pieces, "
                << UPDATE_Sha256::PathName(ePath);
        }
    }
}

// A new hash takes the path of UPDATE_Sha256::Path(), which is one this CPU runs and the fastest
// of them. A run under an emulated CPU model names the path it must take in
// UPDATE_EXPECT_SHA_PATH (the ARM stages do, one model per path) and fails on another.
TEST(Sha256, ChosenPathIsTheFastestThisCpuRuns) {
    const UPDATE_SHA_PATH_E ePath = UPDATE_Sha256::Path();
    EXPECT_TRUE(UPDATE_Sha256::Runs(ePath));
    if (UPDATE_Sha256::Runs(UPDATE_SHA_PATH_E::SHANI)) {
        EXPECT_EQ(ePath, UPDATE_SHA_PATH_E::SHANI);
    }
    if (UPDATE_Sha256::Runs(UPDATE_SHA_PATH_E::ARMV8)) {
        EXPECT_EQ(ePath, UPDATE_SHA_PATH_E::ARMV8);
    }
#if defined(__arm__)
    EXPECT_NE(ePath, UPDATE_SHA_PATH_E::PORTABLE);
#endif
    if (const char *pszExpected = std::getenv("UPDATE_EXPECT_SHA_PATH")) {
        EXPECT_STREQ(UPDATE_Sha256::PathName(ePath), pszExpected);
    }
    std::printf("SHA-256 path on this CPU: %s\n", UPDATE_Sha256::PathName(ePath));
}

#if defined(__x86_64__)
// The fast path is taken exactly when the CPU reports the SHA extensions (CPUID leaf 7, EBX bit
// 29) and SSE4.1 (leaf 1, ECX bit 19).
TEST(Sha256, ShaExtensionPathFollowsTheCpu) {
    unsigned uiA = 0, uiB = 0, uiC = 0, uiD = 0;
    ASSERT_TRUE(__get_cpuid(1, &uiA, &uiB, &uiC, &uiD));
    const bool bSse41 = (uiC >> 19) & 1;
    ASSERT_TRUE(__get_cpuid_count(7, 0, &uiA, &uiB, &uiC, &uiD));
    const bool bSha = (uiB >> 29) & 1;
    EXPECT_EQ(UPDATE_Sha256::UsesShaNi(), bSha && bSse41);
}
#endif

}  // namespace
