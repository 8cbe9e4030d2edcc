#include "package/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fd.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/package_test_util.h"
#include "package/signer.h"
#include "package/writer.h"

namespace {

class SignatureTest : public DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        std::string strErr;
        ASSERT_EQ(UPDATE_MakeKeyPair(&m_strPriv, &m_strPub, &strErr), 0) << strErr;
        ASSERT_EQ(UPDATE_MakeKeyPair(&m_strOtherPriv, &m_strOtherPub, &strErr), 0) << strErr;
    }
    // A package with iCount table entries, slots 0 and 3 holding data.
    std::string Package(uint32_t ulCount = 11) {
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "inner";
        stSpec.strSkipped = "x";
        stSpec.strPub = "V1.0.0 build 200101";
        stSpec.strCompatList = "BOARD$OTHER";
        stSpec.ulFileCount = ulCount;
        stSpec.astEntry.push_back({0, "uboot", "", std::string(5000, 'u'), 0});
        stSpec.astEntry.push_back({3, "kernel", "", std::string(300000, 'k'), 0});
        std::string strPath = Host("/tmp/Program.bin"), strErr;
        EXPECT_EQ(UPDATE_WritePackage(stSpec, strPath.c_str(), &strErr), 0) << strErr;
        return strPath;
    }
    UPDATE_SIG_KEYRING_S Ring(const std::string &strPem) {
        UPDATE_SIG_KEYRING_S stRing;
        UPDATE_SIG_KEY_S stKey;
        std::string strErr;
        EXPECT_TRUE(UPDATE_ParsePublicKey(reinterpret_cast<const uint8_t *>(strPem.data()),
                                          strPem.size(), &stKey, &strErr))
            << strErr;
        stRing.astKey.push_back(stKey);
        return stRing;
    }
    UPDATE_PKG_VERDICT_S Verdict(const std::string &strPath, const UPDATE_SIG_KEYRING_S &stRing) {
        UPDATE_PKG_VERDICT_S stVerdict;
        EXPECT_EQ(UPDATE_ReadPackageVerdict(PLATFORM_UnmapPath(strPath.c_str()).c_str(), stRing,
                                            &stVerdict),
                  0);
        return stVerdict;
    }
    static void FlipByte(const std::string &strPath, long lOffset) {
        std::fstream f(strPath, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(lOffset);
        char c = 0;
        f.get(c);
        f.seekp(lOffset);
        f.put(static_cast<char>(c ^ 0x01));
    }
    std::string m_strPriv, m_strPub, m_strOtherPriv, m_strOtherPub;
};

TEST_F(SignatureTest, OneReadGivesTheChecksumOfTheByteRuleAndTheSignatureState) {
    std::string strPath = Package();
    UniqueFd fd(::open(strPath.c_str(), O_RDONLY));
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_CountFileCrc(fd.Get(), &ulCrc), 0);

    UPDATE_PKG_VERDICT_S stUnsigned = Verdict(strPath, Ring(m_strPub));
    EXPECT_EQ(stUnsigned.ulCrc, ulCrc);
    EXPECT_EQ(stUnsigned.enSig, UPDATE_SIG_MISSING);

    std::string strErr;
    ASSERT_EQ(UPDATE_SignPackage(strPath.c_str(), m_strPriv, &strErr), 0) << strErr;
    UPDATE_PKG_VERDICT_S stSigned = Verdict(strPath, Ring(m_strPub));
    EXPECT_EQ(stSigned.ulCrc, ulCrc) << "signing must not change the checksummed bytes";
    EXPECT_EQ(stSigned.enSig, UPDATE_SIG_GOOD);
    EXPECT_EQ(stSigned.lBlockOffset, long(UPDATE_SIG_TAIL_OFFSET));
    EXPECT_EQ(Verdict(strPath, Ring(m_strOtherPub)).enSig, UPDATE_SIG_UNKNOWN_KEY);
    EXPECT_EQ(Verdict(strPath, UPDATE_SIG_KEYRING_S{}).enSig, UPDATE_SIG_NOT_CHECKED);
}

// One flipped byte anywhere outside the block breaks the signature; inside the block it gives a
// malformed block or a signature that does not match.
TEST_F(SignatureTest, EveryChangedRegionIsCaught) {
    struct {
        const char *pszWhat;
        long lOffset;
        UPDATE_SIG_STATE_E enWant;
    } astCase[] = {
        {"version text", 3, UPDATE_SIG_BAD},
        {"compatibility list", 258, UPDATE_SIG_BAD},
        {"entry count", 2048, UPDATE_SIG_BAD},
        {"table entry offset", 2052 + 3 * 144 + 132, UPDATE_SIG_BAD},
        {"padding below the block", 3900, UPDATE_SIG_BAD},
        {"data", 4096 + 5000 + 17, UPDATE_SIG_BAD},
        {"last byte", -1, UPDATE_SIG_BAD},
        {"block magic", UPDATE_SIG_TAIL_OFFSET, UPDATE_SIG_MISSING},
        {"block version", UPDATE_SIG_TAIL_OFFSET + 6, UPDATE_SIG_MALFORMED},
        {"block key id", UPDATE_SIG_TAIL_OFFSET + 9, UPDATE_SIG_UNKNOWN_KEY},
        {"block signature", UPDATE_SIG_TAIL_OFFSET + UPDATE_SIG_DATA_OFFSET + 40, UPDATE_SIG_BAD},
        {"block tail", 4095, UPDATE_SIG_MALFORMED},
    };
    for (const auto &stCase : astCase) {
        std::string strPath = Package(), strErr;
        ASSERT_EQ(UPDATE_SignPackage(strPath.c_str(), m_strPriv, &strErr), 0) << strErr;
        long lOffset = stCase.lOffset >= 0 ? stCase.lOffset
                                           : long(std::filesystem::file_size(strPath)) - 1;
        FlipByte(strPath, lOffset);
        EXPECT_EQ(Verdict(strPath, Ring(m_strPub)).enSig, stCase.enWant) << stCase.pszWhat;
    }
}

// Tables that reach past 3968 carry the block in their highest unused entry below 4096.
TEST_F(SignatureTest, LongTablesUseAnUnusedEntry) {
    std::string strPath = Package(15), strErr;
    ASSERT_EQ(UPDATE_SignPackage(strPath.c_str(), m_strPriv, &strErr), 0) << strErr;
    UPDATE_PKG_VERDICT_S stVerdict = Verdict(strPath, Ring(m_strPub));
    EXPECT_EQ(stVerdict.enSig, UPDATE_SIG_GOOD);
    EXPECT_EQ(stVerdict.lBlockOffset, 2052 + 13 * 144);
    UPDATE_FILE_TABLE_S *pstTable = UPDATE_ReadFileTable(PLATFORM_UnmapPath(strPath.c_str()).c_str());
    ASSERT_NE(pstTable, nullptr);
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 13)->ulFileLength, 0u);
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 3)->ulFileLength, 300000u);
    UPDATE_FreeFileTable(pstTable);
    FlipByte(strPath, 2052 + 3 * 144 + 128);
    EXPECT_EQ(Verdict(strPath, Ring(m_strPub)).enSig, UPDATE_SIG_BAD);
}

TEST_F(SignatureTest, SigningRefusesAPackageWhoseChecksumFails) {
    std::string strPath = Package(), strErr;
    FlipByte(strPath, 5000);
    EXPECT_NE(UPDATE_SignPackage(strPath.c_str(), m_strPriv, &strErr), 0);
    EXPECT_NE(strErr.find("checksum"), std::string::npos) << strErr;
}

TEST_F(SignatureTest, KeyringReadsThePemFilesOfTheKeyFolder) {
    WriteDev("/etc/update/keys/a.pem", m_strPub);
    WriteDev("/etc/update/keys/b.pem", m_strOtherPub);
    WriteDev("/etc/update/keys/broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    WriteDev("/etc/update/keys/readme.txt", "not a key");
    UPDATE_SIG_KEYRING_S stRing = UPDATE_LoadKeyring();
    ASSERT_EQ(stRing.astKey.size(), 2u);
    EXPECT_EQ(stRing.astKey[0].strSource, "/etc/update/keys/a.pem");
    ASSERT_EQ(stRing.astrError.size(), 1u);
    EXPECT_NE(stRing.astrError[0].find("broken.pem"), std::string::npos);
    std::string strPath = Package(), strErr;
    ASSERT_EQ(UPDATE_SignPackage(strPath.c_str(), m_strOtherPriv, &strErr), 0) << strErr;
    EXPECT_EQ(Verdict(strPath, stRing).enSig, UPDATE_SIG_GOOD) << "a second key of the ring verifies";
}

}  // namespace
