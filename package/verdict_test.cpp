#include "package/verdict.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/package_types.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/sha256.h"
#include "package/signer.h"
#include "package/writer.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class VerdictTest : public testsupport::DeviceRootTest {
protected:
    std::string Package(size_t ulLen, unsigned uiSeed) {
        std::mt19937 stGen(uiSeed);
        std::string strData(ulLen, '\0');
        for (auto &c : strData) c = static_cast<char>(stGen());
        WriteDev("/tmp/Program.bin", strData);
        return strData;
    }
    static uint32_t BodyCrc(const std::string &strPkg) {
        if (strPkg.size() <= 4096) return 0xFFFFFFFFu;
        return UPDATE_CountCrcBytewise(strPkg.data() + 4096, strPkg.size() - 4096, 0xFFFFFFFFu);
    }
};

// The verdict's checksum is the package checksum of the body from 4096 on, whatever the length
// of the package and wherever its buffer's pieces end; the size is what was read.
TEST_F(VerdictTest, ChecksumAndSizeOfPackagesOfEveryShape) {
    const size_t kPiece = UPDATE_COPY_BUF_LEN;
    for (size_t ulLen : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, kPiece - 1,
                         kPiece, kPiece + 1, 3 * kPiece + 4097}) {
        SCOPED_TRACE(ulLen);
        std::string strPkg = Package(ulLen, static_cast<unsigned>(ulLen));
        const uint32_t ulCrc = BodyCrc(strPkg);
        UPDATE_PACKAGE_READ_S stRead{};
        EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead), 0);
        EXPECT_EQ(stRead.ulCrc, ulCrc);
        EXPECT_EQ(stRead.ullSize, ulLen);
        // Any other expected value is refused, and the read is still reported.
        stRead = {};
        EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc ^ 0x80000000u, &stRead), -4);
        EXPECT_EQ(stRead.ulCrc, ulCrc);
        EXPECT_EQ(stRead.ullSize, ulLen);
        EXPECT_NE(Log().Since().find("Read head crc: " + std::to_string(ulCrc ^ 0x80000000u)),
                  std::string::npos);
    }
}

// The package is read once, piece after piece: a failure of any of its reads, the one after its
// last piece that finds the end included, fails the verdict, and nothing reads it again after
// that.
TEST_F(VerdictTest, ThePackageIsReadOnce) {
    std::string strPkg = Package(3 * UPDATE_COPY_BUF_LEN + 100, 7);
    const uint32_t ulCrc = BodyCrc(strPkg);
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::READ;
    stSweep.iErrno = EIO;
    int iRet = 0;
    UPDATE_PACKAGE_READ_S stRead{};
    stSweep.fnBody = [&] {
        stRead = {};
        iRet = UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead);
    };
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(stRead.ullSize, 0u);
        EXPECT_NE(Log().Since().find("read package /tmp/Program.bin failed: Input/output error"),
                  std::string::npos);
    };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(stRead.ullSize, strPkg.size());
    };
    // Four pieces and the read that finds the end.
    EXPECT_EQ(RunFaultSweep(stSweep), 5u);
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/none.bin", ulCrc, nullptr), -1);
    EXPECT_NE(Log().Since().find("open file /tmp/none.bin failed!"), std::string::npos);
}

// On a recorder with a package key the signature comes from the same read as the checksum: the
// package's pieces are read once (the reads of the key file do not count: the fault counts only
// the package's reads), and a failure of any of them fails the verdict.
TEST_F(VerdictTest, TheSignatureTakesNoSecondRead) {
    std::string strPriv, strPub, strErr;
    ASSERT_EQ(UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr), 0) << strErr;
    WriteDev("/etc/update/keys/k.pem", strPub);
    UPDATE_PKG_SPEC_S stSpec;
    stSpec.strInner = "I1";
    stSpec.strPub = "R1010P02";
    stSpec.astEntry.push_back(
        {3, "kernel", "", std::string(3 * UPDATE_COPY_BUF_LEN + 100 - 4096, 'k'), 0});
    const std::string strHost = Host("/tmp/Program.bin");
    ASSERT_EQ(UPDATE_WritePackage(stSpec, strHost.c_str(), &strErr), 0) << strErr;
    ASSERT_EQ(UPDATE_SignPackage(strHost.c_str(), strPriv, &strErr), 0) << strErr;
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc), 0);
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::READ;
    stSweep.iErrno = EIO;
    stSweep.stFilter.strPath = "/tmp/Program.bin";
    int iRet = 0;
    UPDATE_PACKAGE_READ_S stRead{};
    stSweep.fnBody = [&] {
        stRead = {};
        iRet = UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead);
    };
    stSweep.fnFailed = [&](unsigned) { EXPECT_EQ(iRet, -1); };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(stRead.stSig.enSig, UPDATE_SIG_GOOD);
    };
    // Four pieces of the package and the read that finds its end.
    EXPECT_EQ(RunFaultSweep(stSweep), 5u);
}

// The one read keeps what the consumers after it need: a copy of every byte read, the start of
// the package, the SHA-256 of the ranges asked for; a copy that cannot be written fails the read.
TEST_F(VerdictTest, TheCheckedReadCopiesKeepsAndDigests) {
    const std::string strPkg = Package(3 * UPDATE_COPY_BUF_LEN + 4097, 11);
    const uint32_t ulCrc = BodyCrc(strPkg);
    UPDATE_PACKAGE_CHECK_S stAsk;
    stAsk.ulExpectedCrc = ulCrc;
    stAsk.ulKeep = 5000;
    stAsk.vecRanges = {{4096, 300000, {}}, {UPDATE_COPY_BUF_LEN - 10, 20, {}}, {0, 0, {}}};
    stAsk.pszCopyTo = "/tmp/copy.bin";
    UPDATE_PACKAGE_READ_S stRead{};
    ASSERT_EQ(UPDATE_CheckPackage("/tmp/Program.bin", stAsk, &stRead), 0);
    EXPECT_TRUE(stRead.bCopied);
    EXPECT_EQ(ReadDev("/tmp/copy.bin"), strPkg);
    EXPECT_EQ(std::string(stRead.vecKept.begin(), stRead.vecKept.end()), strPkg.substr(0, 5000));
    ASSERT_EQ(stRead.vecRanges.size(), 3u);
    for (const auto &stRange : stRead.vecRanges) {
        UPDATE_Sha256 stSha;
        stSha.Update(strPkg.data() + stRange.ullOffset, static_cast<size_t>(stRange.ullLength));
        uint8_t aucWant[UPDATE_SHA256_LEN];
        stSha.Finish(aucWant);
        EXPECT_EQ(UPDATE_HexText(stRange.aucSha, UPDATE_SHA256_LEN),
                  UPDATE_HexText(aucWant, UPDATE_SHA256_LEN));
    }
    // The copy exists already, or a write of it fails: the read fails and leaves no copy.
    EXPECT_EQ(UPDATE_CheckPackage("/tmp/Program.bin", stAsk, nullptr), -1);
    ASSERT_EQ(PLATFORM_Unlink("/tmp/copy.bin"), 0);
    PLATFORM_InjectFault(PLATFORM_FAULT_E::WRITE, 2, ENOSPC);
    EXPECT_EQ(UPDATE_CheckPackage("/tmp/Program.bin", stAsk, nullptr), -1);
    PLATFORM_ClearFaults();
    EXPECT_NE(Log().Since().find("copy of the package to /tmp/copy.bin failed: No space left"),
              std::string::npos);
    struct stat st {};
    EXPECT_NE(PLATFORM_Stat("/tmp/copy.bin", &st), 0);
    // A checksum that differs removes the copy as well.
    stAsk.ulExpectedCrc ^= 1;
    EXPECT_EQ(UPDATE_CheckPackage("/tmp/Program.bin", stAsk, nullptr), -4);
    EXPECT_NE(PLATFORM_Stat("/tmp/copy.bin", &st), 0);
}

// A package hashed while a writer makes it: each attempt of the writer a new file, as the fetch
// makes them; the verdict after the writer has ended takes the follower's good signature only
// when it saw the whole of the file that is there at the end.
class FollowTest : public VerdictTest {
protected:
    void SetUp() override {
        VerdictTest::SetUp();
        std::string strErr;
        ASSERT_EQ(UPDATE_MakeKeyPair(&m_strPriv, &m_strPub, &strErr), 0) << strErr;
        WriteDev("/etc/update/keys/k.pem", m_strPub);
        m_strGood = Signed('k');
        m_strHost = Host("/tmp/Program.bin");
        ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &m_ulCrc), 0);
        ASSERT_EQ(PLATFORM_Unlink("/tmp/Program.bin"), 0);
    }
    // A signed package of about 1 MiB (left at /tmp/Program.bin), with its kernel bytes cData.
    std::string Signed(char cData) {
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "I1";
        stSpec.strPub = "R1010P02";
        stSpec.astEntry.push_back({3, "kernel", "", std::string(1 << 20, cData), 0});
        const std::string strHost = Host("/tmp/Program.bin");
        std::string strErr;
        EXPECT_EQ(UPDATE_WritePackage(stSpec, strHost.c_str(), &strErr), 0) << strErr;
        EXPECT_EQ(UPDATE_SignPackage(strHost.c_str(), m_strPriv, &strErr), 0) << strErr;
        return ReadDev("/tmp/Program.bin");
    }
    // Writes an attempt's file anew, in pieces with pauses, as a download does.
    void WriteAttempt(const std::string &strData) {
        PLATFORM_Unlink("/tmp/Program.bin");
        std::ofstream f(m_strHost, std::ios::binary | std::ios::trunc);
        for (size_t ulAt = 0; ulAt < strData.size(); ulAt += 100000) {
            f.write(strData.data() + ulAt,
                    static_cast<std::streamsize>(std::min<size_t>(100000, strData.size() - ulAt)));
            f.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The verdict after the writer, and whether it took the follower's signature.
    void ExpectVerdict(int iWant, bool bFollowed) {
        UPDATE_PACKAGE_CHECK_S stAsk;
        stAsk.ulExpectedCrc = m_ulCrc;
        stAsk.ulKeep = 4096;
        stAsk.pstFollowed = &m_stFollowed;
        UPDATE_PACKAGE_READ_S stRead{};
        EXPECT_EQ(UPDATE_CheckPackage("/tmp/Program.bin", stAsk, &stRead), iWant);
        EXPECT_EQ(stRead.bFollowed, bFollowed);
    }
    UPDATE_FOLLOW_RESULT_S m_stFollowed;
    std::string m_strPriv, m_strPub, m_strGood, m_strHost;
    uint32_t m_ulCrc = 0;
};

TEST_F(FollowTest, APackageHashedWhileWrittenIsNotHashedAgain) {
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        WriteAttempt(m_strGood);
        stFollow.Finish(true);
        m_stFollowed = stFollow.Result();
    }
    EXPECT_NE(Log().Since().find("package signature good while it was downloaded"),
              std::string::npos);
    EXPECT_EQ(std::string(m_stFollowed.vecHead.begin(), m_stFollowed.vecHead.end()),
              m_strGood.substr(0, UPDATE_FOLLOW_HEAD_LEN));
    ExpectVerdict(0, true);
    // Moved by a rename (the landing's), it is the same file: the change time is left out.
    ASSERT_EQ(PLATFORM_Rename("/tmp/Program.bin", "/tmp/Moved.bin"), 0);
    ASSERT_EQ(PLATFORM_Rename("/tmp/Moved.bin", "/tmp/Program.bin"), 0);
    ExpectVerdict(0, true);
    // Rewritten in place, replaced by a copy, or checked with other keys: read anew.
    std::string strData = m_strGood;
    strData[0] ^= 1;
    {
        std::fstream f(m_strHost, std::ios::in | std::ios::out | std::ios::binary);
        f.write(strData.data(), 1);
    }
    ExpectVerdict(-4, false);
    WriteDev("/tmp/Program.new", m_strGood);
    ASSERT_EQ(PLATFORM_Rename("/tmp/Program.new", "/tmp/Program.bin"), 0);
    ExpectVerdict(0, false);
}

// The version floor judges the version text the follower read when its result stands.
TEST_F(FollowTest, TheFloorJudgesTheFollowedVersion) {
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        WriteAttempt(m_strGood);
        stFollow.Finish(true);
        m_stFollowed = stFollow.Result();
    }
    WriteDev("/etc/update/floor", "R1010P01\n");
    ExpectVerdict(0, true);
    WriteDev("/etc/update/floor", "R1010P03\n");
    Log().Since();
    ExpectVerdict(-4, true);
    EXPECT_NE(Log().Since().find("update check version failed: the package's version R1010P02 is "
                                 "below the floor R1010P03"),
              std::string::npos);
    PLATFORM_Unlink("/etc/update/floor");
}

// The follower's result passes to the check that asks for it, and to no other.
TEST_F(FollowTest, OnlyTheCheckGivenTheResultTakesIt) {
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        WriteAttempt(m_strGood);
        stFollow.Finish(true);
        m_stFollowed = stFollow.Result();
    }
    UPDATE_PACKAGE_READ_S stRead{};
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", m_ulCrc, &stRead), 0);
    EXPECT_FALSE(stRead.bFollowed);
    std::string strPriv, strPub, strErr;
    ASSERT_EQ(UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr), 0) << strErr;
    WriteDev("/etc/update/keys/other.pem", strPub);
    ExpectVerdict(0, false);
}

// Attempts of the writer one after the other: what the follower keeps is the last file's.
TEST_F(FollowTest, EachAttemptIsFollowedFromItsStart) {
    std::string strSpoiled = m_strGood;
    // The kernel entry's length: in the table, outside the checksum.
    strSpoiled[UPDATE_TABLE_OFFSET + 3 * UPDATE_FILE_INFO_LEN +
               offsetof(UPDATE_FILE_INFO_S, ulFileLength)] ^= 1;
    struct Case {
        const char *pszName;
        std::vector<const std::string *> vecAttempts;
        bool bWriterOk;
        int iVerdict;
        bool bFollowed;
    } astCases[] = {
        {"a spoiled attempt, then a good one", {&strSpoiled, &m_strGood}, true, 0, true},
        {"a good attempt, then a spoiled one", {&m_strGood, &strSpoiled}, true, -4, true},
        {"a good attempt, the writer failed", {&m_strGood}, false, 0, false},
        {"a spoiled attempt alone", {&strSpoiled}, true, -4, true},
    };
    for (const Case &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        {
            UPDATE_PackageFollow stFollow("/tmp/Program.bin");
            for (const std::string *pstrData : stCase.vecAttempts) WriteAttempt(*pstrData);
            stFollow.Finish(stCase.bWriterOk);
            m_stFollowed = stFollow.Result();
        }
        ExpectVerdict(stCase.iVerdict, stCase.bFollowed);
        ASSERT_EQ(PLATFORM_Unlink("/tmp/Program.bin"), 0);
    }
}

// A file that shrinks under the follower is given up: the verdict hashes the package itself.
// Cut to 1,000 bytes before the follower's second read, the file is whole again at the read
// after that: a follower that went on would hash the first piece of before and the rest of after
// (the same bytes here) and keep a good signature for a file it did not read as one.
TEST_F(FollowTest, AFileThatShrinksIsGivenUp) {
    WriteDev("/tmp/Program.bin", m_strGood);
    auto fnRestore = [&] {
        std::fstream f(m_strHost, std::ios::in | std::ios::out | std::ios::binary);
        f.write(m_strGood.data(), static_cast<std::streamsize>(m_strGood.size()));
    };
    std::atomic<bool> bCut{false};
    // The follower's reads come after the two of the key file (read when it is made).
    PLATFORM_InjectAction(PLATFORM_FAULT_E::READ, 4, [&] {
        {
            std::ofstream f(m_strHost, std::ios::binary | std::ios::trunc);
            f.write(m_strGood.data(), 1000);
        }
        PLATFORM_InjectAction(PLATFORM_FAULT_E::READ, 1, fnRestore);
        bCut = true;
    });
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        for (int i = 0; i < 2000 && !bCut; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(bCut) << "the follower did not read the file a second time";
        stFollow.Finish(true);
        m_stFollowed = stFollow.Result();
    }
    EXPECT_FALSE(m_stFollowed.bValid);
    // When the follower gave up, the restoring read is the verdict's first.
    ExpectVerdict(0, false);
    EXPECT_FALSE(PLATFORM_FaultPending(PLATFORM_FAULT_E::READ));
    PLATFORM_ClearFaults();
}

// A fault armed for one thread's reads is that thread's: the follower, reading the same file in
// its own thread meanwhile, neither takes it nor moves its count. The head read fails at each of
// its reads in turn, as often as without a follower, and the follower still reads the whole file.
TEST_F(FollowTest, AReadFaultOfOneThreadIsNotTheFollowersToTake) {
    WriteDev("/tmp/Program.bin", m_strGood);
    std::unique_ptr<UPDATE_PackageFollow> pstFollow;
    bool bFollow = false;
    int iRet = 0;
    uint32_t ulCrc = 0;
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::READ;
    stSweep.stFilter.idThread = std::this_thread::get_id();
    // The follower reads the key file when it is made: before the fault is armed.
    stSweep.fnPrep = [&] {
        if (bFollow) pstFollow = std::make_unique<UPDATE_PackageFollow>("/tmp/Program.bin");
    };
    stSweep.fnBody = [&] {
        ulCrc = 0;
        iRet = UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc);
        if (pstFollow) {
            pstFollow->Finish(true);
            m_stFollowed = pstFollow->Result();
            pstFollow.reset();
        }
    };
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_NE(iRet, 0);
        if (bFollow) ExpectVerdict(0, true);
    };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(ulCrc, m_ulCrc);
        if (bFollow) ExpectVerdict(0, true);
    };
    const unsigned uiAlone = RunFaultSweep(stSweep);
    EXPECT_GE(uiAlone, 1u);
    bFollow = true;
    EXPECT_EQ(RunFaultSweep(stSweep), uiAlone);
}

// A follower whose thread cannot start (a recorder short of memory or tasks) hashes nothing: the
// download goes on, and the check after it reads the package itself, with the same verdict.
TEST_F(FollowTest, WithoutItsThreadTheCheckReadsThePackageItself) {
    PLATFORM_InjectFault(PLATFORM_FAULT_E::THREAD, 1, EAGAIN);
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        EXPECT_FALSE(PLATFORM_FaultPending(PLATFORM_FAULT_E::THREAD));
        WriteAttempt(m_strGood);
        stFollow.Finish(true);
        m_stFollowed = stFollow.Result();
    }
    PLATFORM_ClearFaults();
    const std::string strLog = Log().Since();
    EXPECT_NE(strLog.find("no thread to hash the package while it is downloaded"),
              std::string::npos);
    EXPECT_EQ(strLog.find("package signature good while it was downloaded"), std::string::npos);
    EXPECT_FALSE(m_stFollowed.bValid);
    ExpectVerdict(0, false);
}

// Without a key there is nothing to follow: no thread reads the file.
TEST_F(FollowTest, WithoutAKeyNothingIsRead) {
    ASSERT_EQ(PLATFORM_Unlink("/etc/update/keys/k.pem"), 0);
    // The first open is the key folder's, when the follower reads the keys.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 2, EIO);
    {
        UPDATE_PackageFollow stFollow("/tmp/Program.bin");
        WriteAttempt(m_strGood);
        stFollow.Finish(true);
    }
    EXPECT_TRUE(PLATFORM_FaultPending(PLATFORM_FAULT_E::OPEN));
    PLATFORM_ClearFaults();
}

// A package hashed from the bytes a download writes (the cloud download's write callback): the
// verdict takes the signature only when the feed saw every byte of the file that is there at the
// end, in order, from a body that began at offset 0; resumed bodies continue the hash where it
// stands, a whole new body starts it again.
TEST_F(FollowTest, APackageFedByTheDownloadIsHashedOnceAndOnlyWhenSeenWhole) {
    const std::string &strGood = m_strGood;
    const size_t ulCut = 300001;  // a resume point inside a piece and past the head
    std::string strSpoiled = strGood;
    strSpoiled[5000] ^= 1;
    struct Step {
        char cKind;  // 'B' Begin(at), 'D' Data(at, bytes of pstrFrom from at, len)
        uint64_t ullAt;
        size_t ulLen;
        const std::string *pstrFrom;
    };
    const size_t ulAll = strGood.size();
    struct Case {
        const char *pszName;
        std::vector<Step> vecSteps;
        const std::string *pstrFile;  // what the file holds at the end
        bool bWriterOk;
        int iVerdict;
        bool bTaken;  // the verdict takes the feed's signature
    } astCases[] = {
        {"one whole body",
         {{'B', 0, 0, nullptr}, {'D', 0, ulAll, &strGood}},
         &strGood,
         true,
         0,
         true},
        {"resumed where it stopped",
         {{'B', 0, 0, nullptr},
          {'D', 0, ulCut, &strGood},
          {'B', ulCut, 0, nullptr},
          {'D', ulCut, ulAll - ulCut, &strGood}},
         &strGood,
         true,
         0,
         true},
        {"a whole new body after a partial one",
         {{'B', 0, 0, nullptr},
          {'D', 0, ulCut, &strSpoiled},
          {'B', 0, 0, nullptr},
          {'D', 0, ulAll, &strGood}},
         &strGood,
         true,
         0,
         true},
        {"a resumed body for bytes it did not see",
         {{'B', ulCut, 0, nullptr}, {'D', ulCut, ulAll - ulCut, &strGood}},
         &strGood,
         true,
         0,
         false},
        {"resumed past what it saw",
         {{'B', 0, 0, nullptr},
          {'D', 0, ulCut, &strGood},
          {'B', ulCut + 1, 0, nullptr},
          {'D', ulCut + 1, ulAll - ulCut - 1, &strGood}},
         &strGood,
         true,
         0,
         false},
        {"a gap in the bytes",
         {{'B', 0, 0, nullptr}, {'D', 0, ulCut, &strGood}, {'D', ulCut + 1, 10, &strGood}},
         &strGood,
         true,
         0,
         false},
        {"the writer failed",
         {{'B', 0, 0, nullptr}, {'D', 0, ulAll, &strGood}},
         &strGood,
         false,
         0,
         false},
        {"the file holds more than was fed",
         {{'B', 0, 0, nullptr}, {'D', 0, ulAll - 1, &strGood}},
         &strGood,
         true,
         0,
         false},
    };
    for (const Case &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        WriteDev("/tmp/Program.bin", *stCase.pstrFile);
        {
            UPDATE_PackageFeed stFeed("/tmp/Program.bin");
            for (const Step &stStep : stCase.vecSteps) {
                if (stStep.cKind == 'B') {
                    stFeed.Begin(stStep.ullAt);
                    continue;
                }
                // In pieces of the download's size.
                for (size_t ulDone = 0; ulDone < stStep.ulLen; ulDone += 16384) {
                    const size_t ulPiece = std::min<size_t>(16384, stStep.ulLen - ulDone);
                    stFeed.Data(stStep.ullAt + ulDone,
                                reinterpret_cast<const unsigned char *>(stStep.pstrFrom->data()) +
                                    stStep.ullAt + ulDone,
                                ulPiece);
                }
            }
            stFeed.Finish(stCase.bWriterOk);
            m_stFollowed = stFeed.Result();
        }
        const bool bSaid = Log().Since().find("package signature good while it was downloaded") !=
                           std::string::npos;
        EXPECT_EQ(bSaid, stCase.bTaken);
        ExpectVerdict(stCase.iVerdict, stCase.bTaken);
        ASSERT_EQ(PLATFORM_Unlink("/tmp/Program.bin"), 0);
    }
}

// Without a key the feed hashes nothing and keeps nothing: the verdict reads the package.
TEST_F(FollowTest, AFeedWithoutAKeyKeepsNothing) {
    ASSERT_EQ(PLATFORM_Unlink("/etc/update/keys/k.pem"), 0);
    WriteDev("/tmp/Program.bin", m_strGood);
    {
        UPDATE_PackageFeed stFeed("/tmp/Program.bin");
        stFeed.Begin(0);
        stFeed.Data(0, reinterpret_cast<const unsigned char *>(m_strGood.data()), m_strGood.size());
        stFeed.Finish(true);
        m_stFollowed = stFeed.Result();
    }
    EXPECT_FALSE(m_stFollowed.bValid);
    EXPECT_EQ(Log().Since().find("while it was downloaded"), std::string::npos);
    ExpectVerdict(0, false);
}

TEST_F(VerdictTest, SubImageRangesInsideOrPastTheEnd) {
    UPDATE_PACKAGE_READ_S stRead{};
    stRead.ullSize = 10000;
    struct Case {
        uint32_t ulOffset, ulLength;
        int iRet;
        const char *pszMessage;
    } astCases[] = {
        {4096, 5904, 0, nullptr},
        {10000, 0, 0, nullptr},
        {4096, 5905, -1,
         "image K: 5905 bytes at offset 4096, but the package has only 5904 bytes from there; "
         "nothing erased.\n"},
        {10001, 1, -1,
         "image K: 1 bytes at offset 10001, but the package has only 0 bytes from there; "
         "nothing erased.\n"},
        // The end of the range is computed without 32-bit wrap-around.
        {0xFFFFFFFFu, 0xFFFFFFFFu, -1,
         "image K: 4294967295 bytes at offset 4294967295, but the package "
         "has only 0 bytes from there; nothing erased.\n"},
        {4096, 0xFFFFF000u, -1, nullptr},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(std::to_string(stCase.ulOffset) + "+" + std::to_string(stCase.ulLength));
        int iRet = 0;
        std::string strOut = CaptureStdout([&] {
            iRet = UPDATE_CheckPackageRange(&stRead, "K", stCase.ulOffset, stCase.ulLength);
        });
        EXPECT_EQ(iRet, stCase.iRet);
        if (stCase.iRet == 0) {
            EXPECT_EQ(strOut, "");
        } else {
            EXPECT_NE(strOut.find("nothing erased."), std::string::npos) << strOut;
        }
        if (stCase.pszMessage) {
            EXPECT_EQ(strOut, stCase.pszMessage);
        }
    }
}

}  // namespace

namespace {

// A package built without a key (a digest block) on a recorder without a key: the digest is
// checked in the verdict's one read, a table changed in place is refused, and an unchanged file
// is not hashed a second time.
TEST_F(VerdictTest, ADigestBlockIsCheckedWithoutAKey) {
    UPDATE_PKG_SPEC_S stSpec;
    stSpec.strInner = "I1";
    stSpec.strPub = "R1010P02";
    stSpec.astEntry.push_back({3, "kernel", "", std::string(300000, 'k'), 0});
    const std::string strHost = Host("/tmp/Program.bin");
    std::string strErr;
    ASSERT_EQ(UPDATE_WritePackage(stSpec, strHost.c_str(), &strErr), 0) << strErr;
    ASSERT_EQ(UPDATE_DigestPackage(strHost.c_str(), &strErr), 0) << strErr;
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc), 0);
    UPDATE_PACKAGE_READ_S stRead{};
    Log().Since();
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead), 0);
    EXPECT_EQ(stRead.stSig.enDigest, UPDATE_DIGEST_GOOD);
    EXPECT_NE(Log().Since().find("package digest good (SHA-256"), std::string::npos);
    // A second verdict reads the package again: no verdict is kept between checks.
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead), 0);
    EXPECT_NE(Log().Since().find("package digest good (SHA-256"), std::string::npos);

    // The kernel entry's length, outside the checksum: only the digest sees it.
    std::string strData = ReadDev("/tmp/Program.bin");
    strData[2052 + 3 * 144 + 128] ^= 1;
    {
        std::fstream f(strHost, std::ios::in | std::ios::out | std::ios::binary);
        f.write(strData.data(), static_cast<std::streamsize>(strData.size()));
    }
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead), -4);
    EXPECT_FALSE(stRead.bCrcFailed);
    EXPECT_TRUE(stRead.bDigestRefused);
    EXPECT_TRUE(
        Log().Logged("update check digest failed: the SHA-256 digest does not match the package."));
}

}  // namespace

namespace {

// The version floor: on a recorder with a key, a package whose public version orders below the
// floor is refused by the verdict (a test version by its number); without a key the floor is not
// looked at. A floor that cannot be read or holds no version refuses every package.
TEST_F(VerdictTest, AVersionBelowTheFloorIsRefusedOnARecorderWithAKey) {
    std::string strPriv, strPub, strErr;
    ASSERT_EQ(UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr), 0) << strErr;
    const std::string strHost = Host("/tmp/Program.bin");
    auto fnPackage = [&](const char *pszPub) {
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "I1";
        stSpec.strPub = pszPub;
        stSpec.astEntry.push_back({3, "kernel", "", std::string(5000, 'k'), 0});
        PLATFORM_Unlink("/tmp/Program.bin");
        ASSERT_EQ(UPDATE_WritePackage(stSpec, strHost.c_str(), &strErr), 0) << strErr;
        ASSERT_EQ(UPDATE_SignPackage(strHost.c_str(), strPriv, &strErr), 0) << strErr;
    };
    struct {
        const char *pszWhat;
        bool bKey;
        const char *pszFloor;  // nullptr: no floor file
        const char *pszPub;
        const char *pszRefusal;  // nullptr: admitted
    } astCase[] = {
        {"below", true, "R1010P02\n", "R1010P01",
         "the package's version R1010P01 is below the floor R1010P02 of this recorder "
         "(/etc/update/floor)"},
        {"a test version below", true, "R1010P02\n", "R1010P01T",
         "the package's version R1010P01T is below the floor R1010P02 of this recorder "
         "(/etc/update/floor)"},
        {"a test version of the number before", true, "R1010P01", "R1010P00T",
         "the package's version R1010P00T is below the floor R1010P01 of this recorder "
         "(/etc/update/floor)"},
        {"at the floor", true, "R1010P02\n", "R1010P02", nullptr},
        {"a test version at the floor", true, "R1010P02\n", "R1010P02T", nullptr},
        {"above", true, "R1010P02\n", "R1010P03", nullptr},
        {"no floor", true, nullptr, "R1010P01", nullptr},
        {"no key", false, "R1010P02\n", "R1010P01", nullptr},
        {"a version outside the grammar", true, "R1010P02\n", "V1.0",
         "the package's version \"V1.0\" cannot be ordered against the floor R1010P02 of this "
         "recorder"},
        {"a floor without a version", true, "latest\n", "R1010P03",
         "the version floor /etc/update/floor holds no version (\"latest\")"},
    };
    for (const auto &stCase : astCase) {
        std::system(("rm -rf " + PLATFORM_ShellPath("/etc/update")).c_str());
        if (stCase.bKey) WriteDev("/etc/update/keys/k.pem", strPub);
        if (stCase.pszFloor) WriteDev("/etc/update/floor", stCase.pszFloor);
        fnPackage(stCase.pszPub);
        uint32_t ulCrc = 0;
        ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc), 0);
        UPDATE_PACKAGE_READ_S stRead{};
        Log().Since();
        const int iRet = UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead);
        const std::string strLog = Log().Since();
        EXPECT_EQ(iRet, stCase.pszRefusal ? -4 : 0) << stCase.pszWhat << ": " << strLog;
        EXPECT_EQ(stRead.bFloorRefused, stCase.pszRefusal != nullptr) << stCase.pszWhat;
        if (stCase.pszRefusal) {
            EXPECT_TRUE(Log().Logged(std::string("update check version failed: ") +
                                     stCase.pszRefusal + "."))
                << stCase.pszWhat << ": " << strLog;
        }
    }
    // A floor that is a FIFO is not waited on: refused at once.
    std::system(("rm -rf " + PLATFORM_ShellPath("/etc/update")).c_str());
    WriteDev("/etc/update/keys/k.pem", strPub);
    ASSERT_EQ(::mkfifo(Host("/etc/update/floor").c_str(), 0644), 0);
    fnPackage("R1010P03");
    uint32_t ulCrc = 0;
    ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc), 0);
    UPDATE_PACKAGE_READ_S stRead{};
    EXPECT_EQ(UPDATE_ReadPackageVerdict("/tmp/Program.bin", ulCrc, &stRead), -4);
    EXPECT_TRUE(
        Log().Logged("update check version failed: the version floor /etc/update/floor a "
                     "FIFO, not a regular file."));
    std::system(("rm -rf " + PLATFORM_ShellPath("/etc/update")).c_str());
}

}  // namespace
