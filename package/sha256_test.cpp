#include "package/sha256.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <random>
#include <string>
#include <vector>

namespace {

// The hash of pieces fed one after the other, through the path chosen.
std::string HashPieces(const std::vector<uint8_t> &aucData, const std::vector<size_t> &aulCuts,
                       bool bPortable) {
    UPDATE_Sha256 sha;
    if (bPortable) sha.UsePortable();
    size_t ulPos = 0;
    for (size_t ulCut : aulCuts) {
        sha.Update(aucData.data() + ulPos, ulCut - ulPos);
        ulPos = ulCut;
    }
    sha.Update(aucData.data() + ulPos, aucData.size() - ulPos);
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
        EXPECT_EQ(HashPieces(auc, {}, false), stCase.pszHash) << stCase.strIn.size() << " bytes";
        EXPECT_EQ(HashPieces(auc, {}, true), stCase.pszHash) << stCase.strIn.size() << " bytes";
    }
}

// Both paths agree with mbedTLS at every length 0..300 (the padding's one- and two-block ends,
// partial blocks) and over a buffer cut at random points (a partial block carried between calls,
// whole blocks taken straight from the caller), at every alignment of the data.
TEST(Sha256, BothPathsEqualTheReferenceForEveryLengthAndCut) {
    std::mt19937 rng(4242);
    std::vector<uint8_t> aucAll(70000 + 16);
    for (auto &uc : aucAll) uc = static_cast<uint8_t>(rng());
    for (size_t ulLen = 0; ulLen <= 300; ++ulLen) {
        std::vector<uint8_t> auc(aucAll.begin() + static_cast<long>(ulLen % 16),
                                 aucAll.begin() + static_cast<long>(ulLen % 16 + ulLen));
        const std::string strWant = Reference(auc.data(), auc.size());
        for (bool bPortable : {false, true}) {
            EXPECT_EQ(HashPieces(auc, {}, bPortable), strWant)
                << ulLen << (bPortable ? " portable" : "");
        }
    }
    for (int iRound = 0; iRound < 40; ++iRound) {
        const size_t ulLen = 1000 + rng() % 69000;
        const size_t ulAlign = rng() % 16;
        std::vector<uint8_t> auc(aucAll.begin() + static_cast<long>(ulAlign),
                                 aucAll.begin() + static_cast<long>(ulAlign + ulLen));
        std::vector<size_t> aulCuts;
        for (size_t ulPos = rng() % 200; ulPos < ulLen; ulPos += 1 + rng() % 3000)
            aulCuts.push_back(ulPos);
        const std::string strWant = Reference(auc.data(), auc.size());
        for (bool bPortable : {false, true}) {
            EXPECT_EQ(HashPieces(auc, aulCuts, bPortable), strWant)
                << ulLen << " bytes in " << aulCuts.size() + 1 << " pieces"
                << (bPortable ? " portable" : "");
        }
    }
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
