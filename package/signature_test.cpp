/*
 * Builds real packages under the test's device root, signs or digests them, changes chosen bytes
 * and compares the state the reader reports with the one expected. The fixture supplies two key
 * pairs and the helpers: a usual case runs Package, then Sign or UPDATE_DigestPackage, then a
 * change to the file, then Verdict with a key ring. Package writes to one fixed path, so a new
 * call discards the former package and its block. Other cases cover the key folder, the strict DER
 * form and the signer's refusals. Offsets are spelled out from the layout: the entry count at
 * 2048, 144-byte table entries from 2052, checksummed bytes from 4096.
 */
#include "package/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include "common/fd.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/reader.h"
#include "tests/unit/support.h"
#include "package/signer.h"
#include "package/writer.h"
#include "platform/device.h"
#include "platform/fault.h"

using namespace testsupport;

namespace {

// Returns the file's bytes unchanged, since the stream is binary. A file that cannot be opened
// gives an empty string and no error, so callers that index into the result rely on the package
// having been written.
std::string ReadAll(const std::string &strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is a temporary, so its destructor flushes and closes the
// file at the end of the statement, and the next reader sees every byte.
void WriteAll(const std::string &strPath, const std::string &strData) {
    std::ofstream(strPath, std::ios::binary | std::ios::trunc) << strData;
}

// Overwrites four bytes in place, lowest byte first: 3000 (0x0BB8) becomes B8 0B 00 00. The string
// must already reach ulAt + 4, as nothing here extends it.
void PutLe32(std::string *pstr, size_t ulAt, uint32_t ul) {
    for (int i = 0; i < 4; ++i) (*pstr)[ulAt + i] = static_cast<char>(ul >> (8 * i));
}

// Gives each test two unrelated key pairs: one signs, the other plays the key a recorder does not
// have, or the second signer. The ASSERT checks inside the void helpers leave only the helper, so
// a test goes on after a failed Sign and its later checks fail too.
class SignatureTest : public DeviceRootTest {
protected:
    void SetUp() override {
        // The base set-up comes first, because the derived part builds on its device root. A fatal
        // failure in this method makes GoogleTest skip the test body, so no test runs with empty
        // keys.
        DeviceRootTest::SetUp();
        std::string strErr;
        ASSERT_EQ(UPDATE_MakeKeyPair(&m_strPriv, &m_strPub, &strErr), 0) << strErr;
        ASSERT_EQ(UPDATE_MakeKeyPair(&m_strOtherPriv, &m_strOtherPub, &strErr), 0) << strErr;
    }
    // A package with ulCount table entries: slots 0 and 3 hold data, and the slots given.
    std::string Package(uint32_t ulCount = 11, const std::vector<uint32_t> &aulMoreSlots = {}) {
        // The two fixed sub-images differ in size, 5000 and 300000 bytes, so that the file is far
        // longer than its 4096-byte head. Slots 1 and 2 stay empty unless the caller asks for
        // them.
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "inner";
        stSpec.strSkipped = "x";
        stSpec.strPub = "V1.0.0 build 200101";
        stSpec.strCompatList = "BOARD$OTHER";
        stSpec.ulFileCount = ulCount;
        stSpec.astEntry.push_back({0, "uboot", "", std::string(5000, 'u'), 0});
        stSpec.astEntry.push_back({3, "kernel", "", std::string(300000, 'k'), 0});
        // The extra sub-images have an empty name but a length of 1000. A slot counts as used by
        // its number fields and not by its name, so these must not be taken as free for the block.
        for (uint32_t ulSlot : aulMoreSlots)
            stSpec.astEntry.push_back({ulSlot, "", "", std::string(1000, 'm'), 0});
        std::string strPath = Host("/tmp/Program.bin"), strErr;
        // EXPECT is used here because ASSERT needs a function that returns void, and this one
        // returns the path.
        EXPECT_EQ(UPDATE_WritePackage(stSpec, strPath.c_str(), &strErr), 0) << strErr;
        return strPath;
    }
    // Makes an armed ring straight from PEM text, without the key folder. The parser leaves
    // strSource empty, so tests that look at strKeySource load their ring with UPDATE_LoadKeyring
    // instead.
    UPDATE_SIG_KEYRING_S Ring(const std::string &strPem) {
        UPDATE_SIG_KEYRING_S stRing;
        std::string strErr;
        EXPECT_TRUE(UPDATE_ParsePublicKeys(reinterpret_cast<const uint8_t *>(strPem.data()),
                                           strPem.size(), &stRing.astKey, &strErr))
            << strErr;
        // The parser fills only the key list, so the ring is armed by hand; otherwise it would
        // stand for a recorder that asks for no signature.
        stRing.bArmed = true;
        return stRing;
    }
    // Runs the updater's own reading of the package and returns the signature part; pstAll also
    // receives the checksum and size from that same read. A refused signature is still a
    // successful read: the call must return 0 and the refusal shows in enSig or enDigest.
    UPDATE_SIG_RESULT_S Verdict(const std::string &strPath, const UPDATE_SIG_KEYRING_S &stRing,
                                UPDATE_PKG_VERDICT_S *pstAll = nullptr) {
        UPDATE_PKG_VERDICT_S stVerdict;
        // The writer and the signer take the host path as it is, while this reader takes a device
        // path, hence the conversion.
        EXPECT_EQ(UPDATE_ReadPackageOnce(PLATFORM_UnmapPath(strPath.c_str()).c_str(), stRing,
                                         &stVerdict),
                  0);
        if (pstAll) *pstAll = stVerdict;
        return stVerdict.stSig;
    }
    void Sign(const std::string &strPath, const std::string &strPriv) {
        std::string strErr;
        ASSERT_EQ(UPDATE_SignPackage(strPath.c_str(), strPriv, &strErr), 0) << strErr;
    }
    // Flips the lowest bit of one byte, so the byte is sure to change and the file keeps its size.
    // The result is predictable: a version of 1 becomes 0, and a count of 11 becomes 10. The
    // offset must lie inside the file.
    static void FlipByte(const std::string &strPath, long lOffset) {
        std::string str = ReadAll(strPath);
        str[static_cast<size_t>(lOffset)] =
            static_cast<char>(str[static_cast<size_t>(lOffset)] ^ 0x01);
        WriteAll(strPath, str);
    }
    // PEM texts: the private ones go to the signer, the public ones to Ring or into key files.
    std::string m_strPriv, m_strPub, m_strOtherPriv, m_strOtherPub;
};

TEST_F(SignatureTest, OneReadGivesTheChecksumAndTheSignatureState) {
    std::string strPath = Package();
    UniqueFd fd(::open(strPath.c_str(), O_RDONLY));
    std::string strBytes = ReadAll(strPath);
    // Computes the expected checksum apart from the package reader, over the bytes from 4096 to
    // the end. The block lies below 4096, which is why the same value must hold before and after
    // signing.
    const uint32_t ulCrc =
        UPDATE_CountCrcBytewise(strBytes.data() + 4096, strBytes.size() - 4096, 0xFFFFFFFFu);

    UPDATE_PKG_VERDICT_S stAll;
    // An armed ring turns an unsigned package into a refusal, yet the checksum and size are still
    // reported from the same pass.
    EXPECT_EQ(Verdict(strPath, Ring(m_strPub), &stAll).enSig, UPDATE_SIG_MISSING);
    EXPECT_EQ(stAll.ulCrc, ulCrc);
    EXPECT_EQ(stAll.ullSize, std::filesystem::file_size(strPath));

    Sign(strPath, m_strPriv);
    UPDATE_SIG_RESULT_S stSigned = Verdict(strPath, Ring(m_strPub), &stAll);
    EXPECT_EQ(stAll.ulCrc, ulCrc) << "signing must not change the checksummed bytes";
    EXPECT_EQ(stSigned.enSig, UPDATE_SIG_GOOD);
    EXPECT_EQ(stSigned.lBlockOffset, long(UPDATE_SIG_TAIL_OFFSET));
    EXPECT_EQ(Verdict(strPath, Ring(m_strOtherPub)).enSig, UPDATE_SIG_UNKNOWN_KEY);

    // A recorder without keys checks nothing, but the block is seen.
    UPDATE_SIG_RESULT_S stNoKey = Verdict(strPath, UPDATE_SIG_KEYRING_S{});
    // Even without keys the block's key id is filled in, so a caller can tell which key signed a
    // package it does not check.
    EXPECT_EQ(stNoKey.enSig, UPDATE_SIG_NOT_CHECKED);
    EXPECT_TRUE(stNoKey.bBlock);
    EXPECT_EQ(UPDATE_SigKeyIdText(stNoKey.aucKeyId),
              UPDATE_SigKeyIdText(Ring(m_strPub).astKey[0].aucKeyId));
}

// One flipped byte anywhere outside the block breaks the signature; inside the block it gives a
// malformed block, an unknown key or a signature that does not match. Both places of the block.
TEST_F(SignatureTest, EveryChangedRegionIsCaught) {
    // With 11 entries the table ends at 2052 + 11 * 144 = 3636, so 3900 is padding between the
    // table and the block at 3968, and it is signed as well. Flipping the entry count gives 10,
    // which leaves the block at 3968; the verdict is therefore a bad signature and not a missing
    // one.
    struct {
        const char *pszWhat;
        uint32_t ulCount;
        long lOffset;  // in the file; -1 the last byte; from the block's start when bInBlock
        bool bInBlock;
        // The wanted state shows which check comes into play. A changed magic means there is no
        // block at all. Algorithm 1 becomes 0, which is neither signature nor digest. Byte 127
        // lies past the longest signature, which ends at 24 + 72 = 96, so it must be zero. Byte 40
        // of the signature falls inside s, where a flipped low bit keeps the DER form valid and
        // only the verification fails.
        UPDATE_SIG_STATE_E enWant;
    } astCase[] = {
        {"version text", 11, 3, false, UPDATE_SIG_BAD},
        {"checksum field", 11, 30, false, UPDATE_SIG_BAD},
        {"compatibility list", 11, 258, false, UPDATE_SIG_BAD},
        {"entry count", 11, 2048, false, UPDATE_SIG_BAD},
        {"table entry name", 11, 2052 + 3 * 144 + 1, false, UPDATE_SIG_BAD},
        {"table entry offset", 11, 2052 + 3 * 144 + 132, false, UPDATE_SIG_BAD},
        {"padding below the block", 11, 3900, false, UPDATE_SIG_BAD},
        {"data", 11, 4096 + 5000 + 17, false, UPDATE_SIG_BAD},
        {"last byte", 11, -1, false, UPDATE_SIG_BAD},
        {"block magic", 11, 0, true, UPDATE_SIG_MISSING},
        {"block format version", 11, 8, true, UPDATE_SIG_MALFORMED},
        {"block algorithm", 11, 9, true, UPDATE_SIG_MALFORMED},
        {"block reserved byte", 11, 12, true, UPDATE_SIG_MALFORMED},
        {"block key id", 11, 17, true, UPDATE_SIG_UNKNOWN_KEY},
        {"block signature", 11, 24 + 40, true, UPDATE_SIG_BAD},
        {"block tail", 11, 127, true, UPDATE_SIG_MALFORMED},
        {"slot block: entry count", 15, 2048, false, UPDATE_SIG_BAD},
        {"slot block: a used entry", 15, 2052 + 3 * 144 + 128, false, UPDATE_SIG_BAD},
        {"slot block: table above 4096", 15, 2052 + 14 * 144 + 1, false, UPDATE_SIG_BAD},
        {"slot block: data", 15, 4300, false, UPDATE_SIG_BAD},
        {"slot block: signature", 15, 24 + 30, true, UPDATE_SIG_BAD},
        {"block: DER length of r", 11, 24 + 3, true, UPDATE_SIG_MALFORMED},
        {"slot block: the slot's length field", 15, 128, true, UPDATE_SIG_MISSING},
    };
    // With 15 entries the block sits in slot 13, at 3924. Offset 128 from there is the slot's
    // length field: flipped to 1, it marks the slot as used, the search goes down to slot 12, and
    // no magic is found there. A count changed from 15 to 14 still selects slot 13, so that case
    // ends as a bad signature.
    for (const auto &stCase : astCase) {
        std::string strPath = Package(stCase.ulCount);
        Sign(strPath, m_strPriv);
        // The place is taken from the check before the damage, because the change itself may move
        // the place where the next check looks.
        const long lBlock = Verdict(strPath, Ring(m_strPub)).lBlockOffset;
        ASSERT_GE(lBlock, 0) << stCase.pszWhat;
        long lOffset = stCase.bInBlock ? lBlock + stCase.lOffset : stCase.lOffset;
        // Only the "last byte" case is still negative here, as the block's offset was checked to
        // be at least 0 and the offsets inside the block are positive.
        if (lOffset < 0) lOffset = long(std::filesystem::file_size(strPath)) - 1;
        FlipByte(strPath, lOffset);
        UPDATE_SIG_RESULT_S stResult = Verdict(strPath, Ring(m_strPub));
        EXPECT_EQ(stResult.enSig, stCase.enWant)
            << stCase.pszWhat << ": " << UPDATE_SigRefusalText(stResult);
    }
}

// Where the block lies for each shape of table: the tail of the head up to 13 entries, then the
// highest slot below 4096 that holds no sub-image.
TEST_F(SignatureTest, BlockPlaceFollowsTheTable) {
    // Thirteen entries end at 2052 + 13 * 144 = 3924, at or below 3968, so the tail is used even
    // when slot 12 holds data. Fourteen end at 4068, past 3968, so a slot is needed, and slot 13
    // at 3924 is the highest that ends below 4096.
    struct {
        uint32_t ulCount;
        std::vector<uint32_t> aulUsed;  // slots holding data besides 0 and 3
        // Slot 14 runs from 4068 to 4212 and can never hold the block, so using it changes nothing
        // and slot 13 is still chosen. Using slot 13 moves the block to slot 12 at 3780; with 11,
        // 12 and 13 used it goes to slot 10 at 3492. A full table gives -1.
        long lWant;
    } astCase[] = {
        {1, {}, UPDATE_SIG_TAIL_OFFSET},
        {13, {12}, UPDATE_SIG_TAIL_OFFSET},
        {14, {}, 2052 + 13 * 144},
        {15, {13}, 2052 + 12 * 144},
        {15, {14}, 2052 + 13 * 144},
        {20, {13, 12, 11}, 2052 + 10 * 144},
        {14, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, -1},
    };
    for (const auto &stCase : astCase) {
        std::string strData = ReadAll(Package(stCase.ulCount, stCase.aulUsed));
        EXPECT_EQ(UPDATE_SigBlockOffset(reinterpret_cast<const uint8_t *>(strData.data()), 4096),
                  stCase.lWant)
            << stCase.ulCount << " entries";
    }
    std::string strData = ReadAll(Package());
    // The data has the full head, but only 4095 bytes are declared: the function must go by the
    // given length and not read on.
    EXPECT_EQ(UPDATE_SigBlockOffset(reinterpret_cast<const uint8_t *>(strData.data()), 4095), -1)
        << "a package shorter than its head has no place";
}

// A long table carries the block in an unused entry that every reader still sees as absent.
TEST_F(SignatureTest, LongTablesKeepTheEntryAbsent) {
    std::string strPath = Package(15);
    Sign(strPath, m_strPriv);
    UPDATE_SIG_RESULT_S stResult = Verdict(strPath, Ring(m_strPub));
    EXPECT_EQ(stResult.enSig, UPDATE_SIG_GOOD);
    EXPECT_EQ(stResult.lBlockOffset, 2052 + 13 * 144);
    UPDATE_FILE_TABLE_S *pstTable =
        UPDATE_ReadFileTable(PLATFORM_UnmapPath(strPath.c_str()).c_str());
    ASSERT_NE(pstTable, nullptr);
    // Length and offset are what make an entry absent. The block fills only the 128-byte name
    // field and leaves the 16 bytes after it at zero.
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 13)->ulFileLength, 0u);
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 13)->ulFileOffset, 0u);
    // The comparison as a C string works because two zero bytes follow the six letters of the
    // magic.
    EXPECT_STREQ(UPDATE_GetFileInfo(pstTable, 13)->szFileName, "UPDSIG");
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 3)->ulFileLength, 300000u);
    UPDATE_FreeFileTable(pstTable);
}

// The block cannot be moved to another slot to make bytes count as signed that were not: moving
// it from slot 13 down to slot 12 over a sub-image with an empty name would leave the signed
// bytes unchanged and turn the sub-image into an absent one.
TEST_F(SignatureTest, MovingTheBlockDoesNotKeepTheSignature) {
    // Slot 12 holds a sub-image with an empty name, so its name field is 128 zero bytes. That is
    // what lets the signed bytes stay the same when the block changes places with it.
    std::string strPath = Package(15, {12});
    Sign(strPath, m_strPriv);
    std::string str = ReadAll(strPath);
    const size_t ulFrom = 2052 + 13 * 144, ulTo = 2052 + 12 * 144;
    ASSERT_EQ(str.substr(ulFrom, 6), "UPDSIG");
    str.replace(ulTo, 144, std::string(144, '\0'));  // the sub-image's entry with its name cleared
    std::string strEntry12 = ReadAll(strPath).substr(ulTo, 144);
    strEntry12.replace(0, 128, std::string(128, '\0'));
    // Puts the block at 3780 and the old entry 12 right after it, from 3908 to 4051. Without the
    // block, the file reads exactly as it did when signed. Slot 12 now shows zero fields under the
    // block, and the sub-image's real fields have slid into the name field of slot 13.
    std::string strMoved = str.substr(0, ulTo) + ReadAll(strPath).substr(ulFrom, 128) + strEntry12 +
                           str.substr(ulFrom + 128);
    ASSERT_EQ(strMoved.size(), str.size());
    WriteAll(strPath, strMoved);
    UPDATE_SIG_RESULT_S stResult = Verdict(strPath, Ring(m_strPub));
    // Slot 13 still has zero number fields, so the check looks for the block at 3924, finds no
    // magic there and does not accept the package. Choosing the highest free slot, and not
    // searching for the magic, is what this rests on.
    EXPECT_NE(stResult.enSig, UPDATE_SIG_GOOD) << UPDATE_SigRefusalText(stResult);
}

TEST_F(SignatureTest, SubImageOverTheBlockIsMalformed) {
    std::string strPath = Package();
    Sign(strPath, m_strPriv);
    std::string str = ReadAll(strPath);
    // Slot 0 is 5000 bytes long, so from 3000 it would cover 3000 to 7999, and with it 3968 to
    // 4095. Bytes of the block are not signed, so a sub-image may not take its data from them.
    PutLe32(&str, 2052 + 0 * 144 + 132, 3000);  // slot 0's data now starts at 3000, over the block
    WriteAll(strPath, str);
    UPDATE_SIG_RESULT_S stResult = Verdict(strPath, Ring(m_strPub));
    // The changed offset is itself a signed byte, but the overlap has to be reported as such and
    // not as a signature that does not match.
    EXPECT_EQ(stResult.enSig, UPDATE_SIG_MALFORMED);
    EXPECT_NE(UPDATE_SigRefusalText(stResult).find("slot 0 overlaps"), std::string::npos)
        << UPDATE_SigRefusalText(stResult);
}

// The check gives the same verdict whatever the sizes of the pieces it is fed.
TEST_F(SignatureTest, PiecesOfAnySizeGiveTheSameVerdict) {
    std::string strPath = Package(15);
    Sign(strPath, m_strPriv);
    const std::string str = ReadAll(strPath);
    // The ring needs a name here: UPDATE_SigCheck keeps a reference to it, so it must live until
    // End has returned.
    UPDATE_SIG_KEYRING_S stRing = Ring(m_strPub);
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    for (int iRound = 0; iRound < 20; ++iRound) {
        UPDATE_SigCheck stCheck(stRing);
        for (size_t ulPos = 0; ulPos < str.size();) {
            // Rounds 0 to 9 use pieces of 1 to 700 bytes, so the 4096-byte head needs at least six
            // of them. Later rounds go up to 90000 bytes, where one piece can hold the end of the
            // head and the data after it. Both ways must split the stream at the same point.
            size_t ulLen =
                std::min<size_t>(str.size() - ulPos, 1 + rng() % (iRound < 10 ? 700 : 90000));
            stCheck.Feed(reinterpret_cast<const uint8_t *>(str.data()) + ulPos, ulLen);
            ulPos += ulLen;
        }
        EXPECT_EQ(stCheck.End().enSig, UPDATE_SIG_GOOD) << "round " << iRound;
    }
}

TEST_F(SignatureTest, ReadFailureIsNoVerdict) {
    std::string strPath = Package();
    Sign(strPath, m_strPriv);
    // An I/O error says nothing about the package, so the reader must return -1 and not a state
    // such as a bad signature.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 2, EIO);
    UPDATE_PKG_VERDICT_S stVerdict;
    EXPECT_EQ(UPDATE_ReadPackageOnce(PLATFORM_UnmapPath(strPath.c_str()).c_str(), Ring(m_strPub),
                                     &stVerdict),
              -1);
}

// Signing refuses what it cannot vouch for and leaves the package as it was.
TEST_F(SignatureTest, SigningRefusals) {
    struct {
        const char *pszWhat;
        uint32_t ulCount;
        std::vector<uint32_t> aulUsed;
        // Changes the package before signing; null leaves it as written. The lambdas capture
        // nothing, which is what allows them to convert to a plain function pointer.
        void (*pfnSpoil)(std::string *);
        const char *pszMessage;
    } astCase[] = {
        {"checksum", 11, {}, [](std::string *p) { (*p)[5000] ^= 1; }, "checksum does not match"},
        {"no free slot",
         14,
         {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         nullptr,
         "every slot below 4096"},
        {"bytes at the block's place",
         11,
         {},
         [](std::string *p) { (*p)[4000] = 'x'; },
         "hold other data"},
        {"sub-image over the place",
         11,
         {},
         [](std::string *p) { PutLe32(p, 2052 + 132, 3000); },
         "slot 0 lies on bytes 3968 to 4095"},
        {"shorter than the head", 11, {}, [](std::string *p) { p->resize(4000); }, "shorter than"},
    };
    // Byte 5000 is under the checksum, while byte 4000 and slot 0's offset field lie below 4096.
    // Changing those two leaves the checksum right, so the signer gets as far as the reason the
    // case is meant to reach.
    for (const auto &stCase : astCase) {
        std::string strPath = Package(stCase.ulCount, stCase.aulUsed);
        if (stCase.pfnSpoil) {
            std::string str = ReadAll(strPath);
            stCase.pfnSpoil(&str);
            WriteAll(strPath, str);
        }
        // Taken after the spoiling, so the comparison below shows what the signer did to the file
        // and not what the case did.
        const std::string strBefore = ReadAll(strPath);
        std::string strErr;
        EXPECT_NE(UPDATE_SignPackage(strPath.c_str(), m_strPriv, &strErr), 0) << stCase.pszWhat;
        EXPECT_NE(strErr.find(stCase.pszMessage), std::string::npos)
            << stCase.pszWhat << ": " << strErr;
        EXPECT_EQ(ReadAll(strPath), strBefore) << stCase.pszWhat;
    }
    std::string strErr;
    EXPECT_NE(UPDATE_SignPackage(Package().c_str(), m_strPub, &strErr), 0)
        << "a public key cannot sign";
    EXPECT_NE(strErr.find("not a private key"), std::string::npos) << strErr;
}

// Signing again replaces the block: the package then carries the second key's signature only.
TEST_F(SignatureTest, ResigningReplacesTheBlock) {
    // 11 entries put the block in the tail, 15 put it in slot 13; replacing it must work in both
    // places.
    for (uint32_t ulCount : {11u, 15u}) {
        std::string strPath = Package(ulCount);
        Sign(strPath, m_strPriv);
        // The place already holds bytes at this point. An existing block may be replaced, whereas
        // other bytes there make the signer refuse.
        Sign(strPath, m_strOtherPriv);
        EXPECT_EQ(Verdict(strPath, Ring(m_strOtherPub)).enSig, UPDATE_SIG_GOOD) << ulCount;
        EXPECT_EQ(Verdict(strPath, Ring(m_strPub)).enSig, UPDATE_SIG_UNKNOWN_KEY) << ulCount;
    }
}

TEST_F(SignatureTest, KeyringReadsThePemFilesOfTheKeyFolder) {
    WriteDev("/etc/update/keys/a.pem", m_strPub);
    // Holds the second key first and then a repeat of the key from a.pem. The repeat is dropped
    // and the first key keeps a.pem as its source, so the order in which the files are read shows
    // in the result.
    WriteDev("/etc/update/keys/both.pem", m_strOtherPub + m_strPub);
    WriteDev("/etc/update/keys/broken.pem",
             "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    WriteDev("/etc/update/keys/private.pem", m_strPriv);
    WriteDev("/etc/update/keys/readme.txt", "not a key");
    UPDATE_SIG_KEYRING_S stRing = UPDATE_LoadKeyring();
    EXPECT_TRUE(stRing.bArmed);
    // The count holds for a build without a built-in key, since such keys would join the same
    // list.
    ASSERT_EQ(stRing.astKey.size(), 2u) << "the same key twice counts once";
    EXPECT_EQ(stRing.astKey[0].strSource, "/etc/update/keys/a.pem");
    EXPECT_EQ(stRing.astKey[1].strSource, "/etc/update/keys/both.pem");
    // A file with unusable contents is listed here and does not stop the good keys from working.
    // The readme is not listed, as its name does not end in ".pem".
    ASSERT_EQ(stRing.astrError.size(), 2u);
    EXPECT_NE(stRing.astrError[0].find("/etc/update/keys/broken.pem: "), std::string::npos)
        << stRing.astrError[0];
    EXPECT_NE(stRing.astrError[1].find("/etc/update/keys/private.pem: not a public key"),
              std::string::npos)
        << stRing.astrError[1];
    std::string strPath = Package();
    Sign(strPath, m_strOtherPriv);
    UPDATE_SIG_RESULT_S stResult = Verdict(strPath, stRing);
    EXPECT_EQ(stResult.enSig, UPDATE_SIG_GOOD) << "a second key of the ring verifies";
    EXPECT_EQ(stResult.strKeySource, "/etc/update/keys/both.pem");
}

// No "*.pem" file: no key, nothing asked. Only unusable files: every package is refused.
TEST_F(SignatureTest, KeyringArmsWithAnyKeyFile) {
    WriteDev("/etc/update/keys/notes.txt", m_strPub);
    UPDATE_SIG_KEYRING_S stNone = UPDATE_LoadKeyring();
    EXPECT_FALSE(stNone.bArmed);
    EXPECT_TRUE(stNone.astKey.empty());

    WriteDev("/etc/update/keys/k.pem", "garbage");
    UPDATE_SIG_KEYRING_S stBroken = UPDATE_LoadKeyring();
    // Unusable contents arm the ring but do not mark it as broken. The verdicts below therefore
    // still tell an unsigned package from one signed with a key the ring lacks.
    EXPECT_TRUE(stBroken.bArmed);
    EXPECT_TRUE(stBroken.astKey.empty());
    std::string strPath = Package();
    EXPECT_EQ(Verdict(strPath, stBroken).enSig, UPDATE_SIG_MISSING);
    Sign(strPath, m_strPriv);
    EXPECT_EQ(Verdict(strPath, stBroken).enSig, UPDATE_SIG_UNKNOWN_KEY);
}

}  // namespace

// A package built without a key carries a digest block in the signature's place: it is checked
// with and without keys (the same hash as a signature's), it is no signature for a recorder with
// a key, and signing replaces it.
TEST_F(SignatureTest, DigestBlockIsCheckedWithAndWithoutKeys) {
    // Runs everything for both places of the block, the tail with 11 entries and slot 13 with 15.
    for (uint32_t ulCount : {11u, 15u}) {
        std::string strPath = Package(ulCount), strErr;
        ASSERT_EQ(UPDATE_DigestPackage(strPath.c_str(), &strErr), 0) << strErr;
        UPDATE_PKG_VERDICT_S stAll;
        UPDATE_SIG_RESULT_S stNoKey = Verdict(strPath, UPDATE_SIG_KEYRING_S{}, &stAll);
        EXPECT_EQ(stNoKey.enDigest, UPDATE_DIGEST_GOOD) << ulCount;
        EXPECT_EQ(stNoKey.enSig, UPDATE_SIG_NOT_CHECKED);
        const long lBlock = stNoKey.lBlockOffset;
        EXPECT_EQ(lBlock, ulCount == 11 ? long(UPDATE_SIG_TAIL_OFFSET) : long(2052 + 13 * 144));
        const std::string strData = ReadAll(strPath);
        EXPECT_EQ(strData.substr(size_t(lBlock), 6), "UPDSIG");
        EXPECT_EQ(strData[size_t(lBlock) + 9], char(UPDATE_SIG_ALG_SHA256_DIGEST));

        UPDATE_SIG_RESULT_S stKeyed = Verdict(strPath, Ring(m_strPub));
        // The block is present and its digest is right, but a digest proves no origin, so a
        // recorder with a key treats the package as unsigned. The refusal text names the digest to
        // set it apart from a package with no block.
        EXPECT_EQ(stKeyed.enSig, UPDATE_SIG_MISSING);
        EXPECT_EQ(UPDATE_SigRefusalText(stKeyed),
                  "the package is not signed (it carries a SHA-256 digest, no signature)");

        // The flips inside the block separate layout from contents. A length of 32 becomes 33, and
        // the key id and the byte after the digest stop being zero: all malformed. A changed
        // digest byte still fits the layout and merely fails to match. Offset 4113 is sub-image
        // data with 11 entries, but with 15 it falls in the name of slot 14, which runs past 4096.
        struct {
            const char *pszWhat;
            long lOffset;  // from the block's start when bInBlock
            bool bInBlock;
            UPDATE_DIGEST_STATE_E enWant;
        } astCase[] = {
            {"table entry length", 2052 + 3 * 144 + 128, false, UPDATE_DIGEST_BAD},
            {"table entry offset", 2052 + 3 * 144 + 132, false, UPDATE_DIGEST_BAD},
            {"entry count", 2048, false, UPDATE_DIGEST_BAD},
            {"version text", 2, false, UPDATE_DIGEST_BAD},
            {"data", 4096 + 17, false, UPDATE_DIGEST_BAD},
            {"digest", 24 + 5, true, UPDATE_DIGEST_BAD},
            {"key id", 16, true, UPDATE_DIGEST_MALFORMED},
            {"length", 10, true, UPDATE_DIGEST_MALFORMED},
            {"format version", 8, true, UPDATE_DIGEST_MALFORMED},
            {"byte after the digest", 24 + 32, true, UPDATE_DIGEST_MALFORMED},
        };
        for (const auto &stCase : astCase) {
            // Restores the intact package first, so that each case carries a single change.
            WriteAll(strPath, strData);
            FlipByte(strPath, stCase.bInBlock ? lBlock + stCase.lOffset : stCase.lOffset);
            UPDATE_SIG_RESULT_S stResult = Verdict(strPath, UPDATE_SIG_KEYRING_S{});
            EXPECT_EQ(stResult.enDigest, stCase.enWant)
                << ulCount << " " << stCase.pszWhat << ": " << UPDATE_DigestRefusalText(stResult);
        }
        WriteAll(strPath, strData);
        Sign(strPath, m_strPriv);
        UPDATE_SIG_RESULT_S stSigned = Verdict(strPath, Ring(m_strPub));
        EXPECT_EQ(stSigned.enSig, UPDATE_SIG_GOOD);
        // The signature takes the digest's place at the same offset, so nothing of the digest is
        // left to check.
        EXPECT_EQ(stSigned.enDigest, UPDATE_DIGEST_NONE);
        EXPECT_EQ(stSigned.lBlockOffset, lBlock);
    }
    // No place: a sub-image over the place, or a place holding other bytes.
    std::string strPath = Package(11), strErr;
    std::string strData = ReadAll(strPath);
    // Byte 4000 lies in the tail, where the writer leaves zeros. Digesting must not overwrite
    // bytes it did not put there, just as signing must not.
    strData[4000] = 'x';
    WriteAll(strPath, strData);
    EXPECT_NE(UPDATE_DigestPackage(strPath.c_str(), &strErr), 0);
    EXPECT_NE(strErr.find("no place for a digest: bytes 3968 to 4095 hold other data"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(ReadAll(strPath), strData) << "a refused package is left as it was";
}

// The signature is taken in strict DER only, as `openssl dgst -verify` takes it: mbedTLS alone
// would also take a long-form length and an integer with a redundant leading zero.
TEST_F(SignatureTest, SignatureIsStrictDer) {
    std::string strPath = Package();
    Sign(strPath, m_strPriv);
    const std::string strData = ReadAll(strPath);
    const size_t ulBlock = UPDATE_SIG_TAIL_OFFSET;
    // The cast to an unsigned type matters wherever a length is read from a char, which may be
    // signed and would turn values from 128 up into huge sizes.
    const size_t ulLen = uint8_t(strData[ulBlock + 10]);
    const std::string strSig = strData.substr(ulBlock + UPDATE_SIG_DATA_OFFSET, ulLen);
    ASSERT_TRUE(UPDATE_SigIsStrictDer(reinterpret_cast<const uint8_t *>(strSig.data()),
                                      strSig.size(), nullptr));
    // r and s of the signature (each INTEGER's contents).
    const size_t ulRLen = uint8_t(strSig[3]);
    const std::string strR = strSig.substr(4, ulRLen);
    const std::string strS = strSig.substr(6 + ulRLen, uint8_t(strSig[5 + ulRLen]));
    // Wraps contents in an INTEGER with a one-byte length and adjusts nothing, so a case can pass
    // contents that strict DER forbids.
    auto fnInt = [](const std::string &str) {
        return std::string("\x02", 1) + char(str.size()) + str;
    };
    // With bLong the length is written as 0x81 and one more byte. BER allows that, but DER demands
    // the short form for lengths below 128, and the bodies built here are well below that.
    auto fnSeq = [](const std::string &strBody, bool bLong) {
        return std::string("\x30", 1) + (bLong ? std::string("\x81", 1) : std::string()) +
               char(strBody.size()) + strBody;
    };
    // In strict DER the first byte of a positive r has its top bit clear, so one more zero in
    // front is already redundant.
    const std::string strPadded = std::string(1, '\0') + strR;
    struct {
        const char *pszWhat;
        std::string strSig;
        const char *pszWhy;
    } astCase[] = {
        {"an INTEGER with a redundant leading zero",
         strR[0] & 0x80 ? fnSeq(fnInt(std::string(1, '\0') + strPadded) + fnInt(strS), false)
                        : fnSeq(fnInt(strPadded) + fnInt(strS), false),
         "an INTEGER with a redundant leading zero"},
        {"the SEQUENCE length in long form", fnSeq(fnInt(strR) + fnInt(strS), true),
         "a length in long form"},
        {"bytes after the SEQUENCE", strSig + std::string(1, '\0'),
         "the SEQUENCE length is not the signature's"},
        {"a negative INTEGER", fnSeq(fnInt(std::string(1, '\x80') + strR) + fnInt(strS), false),
         "a negative INTEGER"},
    };
    for (const auto &stCase : astCase) {
        std::string strWhy;
        EXPECT_FALSE(UPDATE_SigIsStrictDer(reinterpret_cast<const uint8_t *>(stCase.strSig.data()),
                                           stCase.strSig.size(), &strWhy))
            << stCase.pszWhat;
        EXPECT_EQ(strWhy, stCase.pszWhy) << stCase.pszWhat;
        // A signature with r and s of 33 bytes each takes 2 + 35 + 35 = 72 bytes, the most a block
        // accepts. The byte a case adds makes 73, which UPDATE_BuildSigBlock would refuse, so in
        // that event only the direct check above applies.
        if (stCase.strSig.size() > UPDATE_SIG_MAX_LEN) continue;
        uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
        // Reuses the key id of the real signature, so the key is known to the ring and the form of
        // the signature is the only thing left to refuse.
        ASSERT_TRUE(UPDATE_BuildSigBlock(reinterpret_cast<const uint8_t *>(
                                             strData.data() + ulBlock + UPDATE_SIG_KEY_ID_OFFSET),
                                         reinterpret_cast<const uint8_t *>(stCase.strSig.data()),
                                         stCase.strSig.size(), aucBlock));
        std::string strSpoilt = strData;
        strSpoilt.replace(ulBlock, UPDATE_SIG_BLOCK_LEN, reinterpret_cast<char *>(aucBlock),
                          UPDATE_SIG_BLOCK_LEN);
        WriteAll(strPath, strSpoilt);
        UPDATE_SIG_RESULT_S stResult = Verdict(strPath, Ring(m_strPub));
        EXPECT_EQ(stResult.enSig, UPDATE_SIG_MALFORMED) << stCase.pszWhat;
        EXPECT_EQ(UPDATE_SigRefusalText(stResult),
                  std::string("the signature block is malformed "
                              "(the signature is not strict DER: ") +
                      stCase.pszWhy + ")")
            << stCase.pszWhat;
    }
}

namespace {

// Anything but a missing key folder arms the ring and refuses every package at once, naming the
// path: a file in the folder's place, a folder that cannot be opened, a link to nothing (the
// folder, a folder above it, a key file), a key file that is a FIFO, a device or a socket. A
// good key beside a broken file does not let packages through.
TEST_F(SignatureTest, KeysThatCannotBeReadRefuseEveryPackage) {
    std::string strPath = Package();
    Sign(strPath, m_strPriv);
    const std::string strPkg = ReadAll(strPath);
    struct {
        const char *pszWhat;
        std::function<void()> fnMake;
        std::string strBroken;
    } astCase[] = {
        {"a file where the folder should be", [&] { WriteDev("/etc/update/keys", m_strPub); },
         "/etc/update/keys: Not a directory"},
        {"the folder cannot be opened",
         [&] {
             WriteDev("/etc/update/keys/a.pem", m_strPub);
             // Injecting the error works for a test run by root too, for whom permission bits
             // would not close the folder.
             PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 1, EACCES);
         },
         "/etc/update/keys: Permission denied"},
        {"the folder is a link to nothing",
         [&] {
             std::filesystem::create_directories(Host("/etc/update"));
             std::filesystem::create_symlink("/nowhere", Host("/etc/update/keys"));
         },
         "/etc/update/keys: a link to nothing"},
        {"a folder above is a link to nothing",
         [&] {
             std::filesystem::create_directories(Host("/etc"));
             // The message names the link itself, /etc/update, and not the key folder below it. A
             // plain open would report ENOENT for this path, just as for a folder that does not
             // exist, so the link has to be told apart.
             std::filesystem::create_symlink("/nowhere", Host("/etc/update"));
         },
         "/etc/update: a link to nothing"},
        {"a key file is a FIFO",
         [&] {
             WriteDev("/etc/update/keys/a.pem", m_strPub);
             ASSERT_EQ(::mkfifo(Host("/etc/update/keys/x.pem").c_str(), 0644), 0);
         },
         "/etc/update/keys/x.pem: a FIFO, not a regular file"},
        {"a key file is a device",
         [&] {
             WriteDev("/etc/update/keys/a.pem", m_strPub);
             // Making a device node needs a privilege on Linux, so this case depends on the user
             // who runs the test. A failed ASSERT leaves only the lambda, and the checks in the
             // loop then fail as well.
             ASSERT_EQ(
                 ::mknod(Host("/etc/update/keys/z.pem").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         "/etc/update/keys/z.pem: a device, not a regular file"},
        {"a key file is a socket",
         [&] {
             WriteDev("/etc/update/keys/a.pem", m_strPub);
             ASSERT_EQ(::mknod(Host("/etc/update/keys/s.pem").c_str(), S_IFSOCK | 0644, 0), 0);
         },
         "/etc/update/keys/s.pem: a socket, not a regular file"},
        {"a key file is a link to nothing",
         [&] {
             WriteDev("/etc/update/keys/a.pem", m_strPub);
             std::filesystem::create_symlink("/nowhere", Host("/etc/update/keys/b.pem"));
         },
         "/etc/update/keys/b.pem: a link to nothing"},
    };
    for (const auto &stCase : astCase) {
        // Clears what the former case made. For a symbolic link, remove_all deletes the link and
        // does not follow it.
        std::filesystem::remove_all(Host("/etc/update"));
        std::filesystem::remove_all(Host("/etc"));
        stCase.fnMake();
        UPDATE_SIG_KEYRING_S stRing = UPDATE_LoadKeyring();
        // The fault has to be in force while the ring loads and gone before Verdict, which opens
        // files of its own.
        PLATFORM_ClearFaults();
        EXPECT_TRUE(stRing.bArmed) << stCase.pszWhat;
        EXPECT_EQ(stRing.strBroken, stCase.strBroken) << stCase.pszWhat;
        WriteAll(strPath, strPkg);
        UPDATE_SIG_RESULT_S stResult = Verdict(strPath, stRing);
        // The package carries a valid signature, and in several cases a.pem holds the very key
        // that made it. The broken ring must still win over that good key.
        EXPECT_EQ(stResult.enSig, UPDATE_SIG_KEYS_BROKEN) << stCase.pszWhat;
        EXPECT_EQ(UPDATE_SigRefusalText(stResult),
                  "the recorder's package keys cannot be read (" + stCase.strBroken + ")")
            << stCase.pszWhat;
    }
    // Only a folder that is not there leaves the recorder without a key; a link to a good key
    // file is a key file.
    std::filesystem::remove_all(Host("/etc"));
    EXPECT_FALSE(UPDATE_LoadKeyring().bArmed);
    WriteDev("/etc/update/store/a.pub", m_strPub);
    std::filesystem::create_directories(Host("/etc/update/keys"));
    // The link's own name ends in ".pem", and that makes it a key file; its target's name does
    // not. The relative target is resolved from the link's folder, so it stays inside the test's
    // device root.
    std::filesystem::create_symlink("../store/a.pub", Host("/etc/update/keys/a.pem"));
    UPDATE_SIG_KEYRING_S stRing = UPDATE_LoadKeyring();
    EXPECT_TRUE(stRing.strBroken.empty()) << stRing.strBroken;
    EXPECT_EQ(Verdict(strPath, stRing).enSig, UPDATE_SIG_GOOD);
}

}  // namespace
