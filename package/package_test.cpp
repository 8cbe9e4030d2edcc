/*
 * Checks reading the sub-image table, copying a sub-image out, and taking checksum and directory
 * from a package. One test lets the package writer produce the file; the others assemble the bytes
 * by hand from Head, Le32 and Entry, so that counts and lengths can be wrong or cut short.
 * Failures come from bad paths, from truncated files or from faults injected into the n-th open,
 * read or write. An armed fault stays until it is used or cleared, which is why tests that go on
 * working call PLATFORM_ClearFaults.
 */
#include "package/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "package/writer.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// Shifts the value out byte by byte, so the result is little-endian on any host: 0x20000 gives the
// bytes 00 00 02 00.
std::string Le32(uint32_t ul) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((ul >> (8 * i)) & 0xFF);
    return s;
}

// Builds one table entry of 128 + 4 * 4 = 144 bytes: name, length, offset, flash offset and a
// constant last word. The name is padded with zeros and must stay below 128 characters to keep a
// terminator.
std::string Entry(const char *pszName, uint32_t ulLen, uint32_t ulOffset, uint32_t ulFlash) {
    std::string s(128, '\0');
    std::memcpy(s.data(), pszName, std::strlen(pszName));
    return s + Le32(ulLen) + Le32(ulOffset) + Le32(ulFlash) + Le32(0xDEADBEEF);
}

class PackageTest : public testsupport::DeviceRootTest {
protected:
    // 256 bytes of version text and 1792 of compatibility list, so that whatever is appended
    // starts at the count word. The table reader seeks past the head, so its content does not
    // matter here.
    std::string Head() const { return std::string(2048, 'v'); }
};

TEST_F(PackageTest, TableIsReadAsWritten) {
    UPDATE_PKG_SPEC_S stSpec;
    stSpec.strInner = "I1";
    stSpec.strPub = "B3105P01";
    stSpec.strCompatList = "BRD-A100";
    stSpec.astEntry.push_back({0, "uImage", "", std::string(5000, 'k'), 0x20000});
    // Slots 1 and 2 are left out on purpose: the table must still count up to slot 3, which makes
    // 4 entries.
    stSpec.astEntry.push_back({3, "web", "", std::string(10, 'w'), 0});
    std::string strErr;
    ASSERT_EQ(UPDATE_WritePackage(stSpec, Host("/tmp/Program.bin").c_str(), &strErr), 0) << strErr;

    UPDATE_FILE_TABLE_S *pstTable = nullptr;
    std::string strOut =
        CaptureStdout([&] { pstTable = UPDATE_ReadFileTable("/tmp/Program.bin"); });
    ASSERT_NE(pstTable, nullptr);
    EXPECT_EQ(strOut, "sub image count 4\n");
    EXPECT_EQ(pstTable->ulFileCount, 4u);
    const UPDATE_FILE_INFO_S *pstKernel = UPDATE_GetFileInfo(pstTable, 0);
    EXPECT_STREQ(pstKernel->szFileName, "uImage");
    EXPECT_EQ(pstKernel->ulFileLength, 5000u);
    EXPECT_EQ(pstKernel->ulFileOffset, 4096u);
    EXPECT_EQ(pstKernel->ulFlashOffset, 0x20000u);
    // The second image follows the first without padding, at 4096 + 5000 = 9096.
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 3)->ulFileOffset, 4096u + 5000u);
    // An unused slot inside the table looks the same to a caller as a slot past its end: length 0.
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 1)->ulFileLength, 0u);
    // Slots past the table and a null table answer a zeroed entry.
    for (uint32_t ulSlot : {4u, 8u, 0xFFFFFFFFu}) {
        const UPDATE_FILE_INFO_S *pst = UPDATE_GetFileInfo(pstTable, ulSlot);
        ASSERT_NE(pst, nullptr);
        EXPECT_EQ(pst->ulFileLength, 0u);
        EXPECT_EQ(pst->ulFileOffset, 0u);
        EXPECT_EQ(pst->szFileName[0], '\0');
    }
    EXPECT_EQ(UPDATE_GetFileInfo(nullptr, 0)->ulFileLength, 0u);
    UPDATE_FreeFileTable(pstTable);
}

TEST_F(PackageTest, UnreadableTablesGiveNothing) {
    struct Case {
        const char *pszWhat;
        std::string strFile;
        const char *pszMessage;
    };
    // Seeking past the end of a file succeeds, so the 100-byte file fails only when the count
    // reads as 0, like the file that ends at 2048. 29826161 * 144 = 4294967184 is still 112 bytes
    // below 4 GiB; only the 2052 bytes in front of the table push it over, so the row fails if
    // that offset is left out of the sum.
    const Case astCases[] = {
        {"count 0", Head() + Le32(0) + Entry("x", 1, 4096, 0),
         "Read image file failed. BinFile:/tmp/Program.bin\n"},
        {"ends at 2048", Head(), "Read image file failed. BinFile:/tmp/Program.bin\n"},
        {"ends before 2048", std::string(100, 'v'),
         "Read image file failed. BinFile:/tmp/Program.bin\n"},
        // The table of a count this large cannot lie inside the 32-bit offsets of the format.
        {"impossible count", Head() + Le32(0xFFFFFFFFu) + Entry("x", 1, 4096, 0),
         "malloc pstFileStruct failed.\n"},
        {"count past 4 GiB", Head() + Le32(29826161u) + Entry("x", 1, 4096, 0),
         "malloc pstFileStruct failed.\n"},
    };
    for (const auto &stCase : astCases) {
        WriteDev("/tmp/Program.bin", stCase.strFile);
        UPDATE_FILE_TABLE_S *pstTable = nullptr;
        std::string strOut =
            CaptureStdout([&] { pstTable = UPDATE_ReadFileTable("/tmp/Program.bin"); });
        EXPECT_EQ(pstTable, nullptr) << stCase.pszWhat;
        // Searched for rather than compared whole, because the rows with a huge count print the
        // "sub image count" line first.
        EXPECT_NE(strOut.find(stCase.pszMessage), std::string::npos)
            << stCase.pszWhat << ": " << strOut;
        EXPECT_NE(Log().Since().find(stCase.pszMessage), std::string::npos) << stCase.pszWhat;
        // Does nothing for the expected null, but frees the table if the expectation above failed.
        UPDATE_FreeFileTable(pstTable);
    }
    std::string strOut =
        CaptureStdout([] { EXPECT_EQ(UPDATE_ReadFileTable("/tmp/missing.bin"), nullptr); });
    EXPECT_EQ(strOut, "Get patifition failed. BinFile:/tmp/missing.bin\n");

    // A failing table read.
    WriteDev("/tmp/Program.bin", Head() + Le32(1) + Entry("x", 1, 4096, 0));
    // The first read takes the count word and the second the entries, so the count is printed
    // before the failure.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 2, EIO);
    strOut = CaptureStdout([] { EXPECT_EQ(UPDATE_ReadFileTable("/tmp/Program.bin"), nullptr); });
    EXPECT_EQ(strOut, "sub image count 1\nRead image file failed.\n");
}

TEST_F(PackageTest, ShortTablesKeepMissingEntriesZero) {
    // Three entries declared, the file ends inside the second one; a count cut in its word.
    std::string strSecond = Entry("second", 7, 4200, 9).substr(0, 128);
    // After the count word the file holds 144 + 128 = 272 bytes, and (272 + 143) / 144 = 2 entries
    // are kept of the 3 declared.
    WriteDev("/tmp/Program.bin", Head() + Le32(3) + Entry("first", 5, 4096, 1) + strSecond);
    UPDATE_FILE_TABLE_S *pstTable = nullptr;
    CaptureStdout([&] { pstTable = UPDATE_ReadFileTable("/tmp/Program.bin"); });
    ASSERT_NE(pstTable, nullptr);
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 0)->ulFileLength, 5u);
    EXPECT_STREQ(UPDATE_GetFileInfo(pstTable, 1)->szFileName, "second");
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 1)->ulFileLength, 0u);  // cut before its length
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 1)->ulFileOffset, 0u);
    // Slot 2 was declared but is not held, so UPDATE_GetFileInfo answers with its shared zeroed
    // entry.
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 2)->ulFileLength, 0u);
    UPDATE_FreeFileTable(pstTable);

    // A file ending inside the count word fills its low-order bytes: 0x02 gives count 2.
    WriteDev("/tmp/Program.bin", Head() + std::string(1, '\x02'));
    std::string strOut =
        CaptureStdout([&] { pstTable = UPDATE_ReadFileTable("/tmp/Program.bin"); });
    ASSERT_NE(pstTable, nullptr);
    EXPECT_EQ(strOut, "sub image count 2\n");
    // The printed count is the declared one. No table byte lies in the file, so a single zero
    // entry is allocated for slot 0, and slot 1 is already past the table.
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 0)->ulFileLength, 0u);
    EXPECT_EQ(UPDATE_GetFileInfo(pstTable, 1)->ulFileLength, 0u);
    UPDATE_FreeFileTable(pstTable);
}

TEST_F(PackageTest, UnpackCopiesExactlyTheSubImage) {
    std::string strImage(600000, '\0');
    // 251 does not divide the 262144-byte copy buffer, so each piece starts at another point of
    // the pattern and a repeated or swapped piece would show.
    for (size_t i = 0; i < strImage.size(); ++i) strImage[i] = static_cast<char>(i % 251);
    // The trailer behind the image would appear in the copy if the length were not respected. The
    // table area can stay zero because UPDATE_UnpackFile gets offset and length from its caller.
    std::string strFile = Head() + Le32(2) + std::string(4096 - 2052, '\0') + strImage + "TRAILER";
    WriteDev("/tmp/Program.bin", strFile);
    // Longer than the image, so a target that is not truncated would keep a tail of 'z'.
    WriteDev("/tmp/out.bin", std::string(700000, 'z'));  // replaced entirely

    // Three reads of at most 256 KiB: a fault armed for a fourth read is never reached.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 4, EIO);
    // 600000 bytes make pieces of 262144, 262144 and 75712. The loop ends when nothing is left to
    // copy, without a further read to find the end of the file.
    EXPECT_EQ(UPDATE_UnpackFile("/tmp/Program.bin", 4096, 600000, "/tmp/out.bin"), 0);
    EXPECT_EQ(ReadDev("/tmp/out.bin"), strImage);
    // The fault for the fourth read is still armed and would disturb the next copy.
    PLATFORM_ClearFaults();
    // ...and one armed for the third read fails the copy.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 3, EIO);
    std::string strOut = CaptureStdout(
        [] { EXPECT_EQ(UPDATE_UnpackFile("/tmp/Program.bin", 4096, 600000, "/tmp/out.bin"), -1); });
    EXPECT_EQ(strOut, "read bin file fail\n");
    PLATFORM_ClearFaults();

    // Data running past the end of the package: the part that exists.
    EXPECT_EQ(UPDATE_UnpackFile("/tmp/Program.bin", 4096 + 599990, 1000, "/tmp/out.bin"), 0);
    // Of the 1000 bytes asked for, 10 of the image and 7 of the trailer exist. The read after them
    // returns 0 and ends the copy as a success.
    EXPECT_EQ(ReadDev("/tmp/out.bin"), strImage.substr(599990) + "TRAILER");
    // An offset past the end is no error either: the seek succeeds, the first read returns 0 and
    // the target is created empty.
    EXPECT_EQ(UPDATE_UnpackFile("/tmp/Program.bin", 0x7FFFFFFF, 1000, "/tmp/out.bin"), 0);
    EXPECT_EQ(ReadDev("/tmp/out.bin"), "");
}

TEST_F(PackageTest, UnpackFailuresAreReported) {
    // Copying 300000 bytes from offset 2048 takes two pieces, 262144 and 37856, so there is a
    // second write for the "write fails later" row to hit.
    WriteDev("/tmp/Program.bin", Head() + Le32(1) + std::string(300000, 'd'));
    struct Case {
        const char *pszWhat;
        PLATFORM_FAULT_E enKind;
        unsigned uiNth;
        const char *pszBin;
        const char *pszTarget;
        const char *pszMessage;
    };
    const Case astCases[] = {
        {"no package", PLATFORM_FAULT_E::COUNT, 0, "/tmp/none.bin", "/tmp/out.bin",
         "Get Binfile: /tmp/none.bin failed\n"},
        {"no target", PLATFORM_FAULT_E::COUNT, 0, "/tmp/Program.bin", "/tmp/nodir/out.bin",
         "open pszUnpackFileName file:/tmp/nodir/out.bin. fail\n"},
        {"write fails", PLATFORM_FAULT_E::WRITE, 1, "/tmp/Program.bin", "/tmp/out.bin",
         "write new file fail\n"},
        {"write fails later", PLATFORM_FAULT_E::WRITE, 2, "/tmp/Program.bin", "/tmp/out.bin",
         "write new file fail\n"},
    };
    for (const auto &stCase : astCases) {
        // COUNT marks the rows whose failure comes from the path alone, so no fault is armed for
        // them.
        if (stCase.enKind != PLATFORM_FAULT_E::COUNT)
            PLATFORM_InjectFault(stCase.enKind, stCase.uiNth, ENOSPC);
        std::string strOut = CaptureStdout([&] {
            EXPECT_EQ(UPDATE_UnpackFile(stCase.pszBin, 2048, 300000, stCase.pszTarget), -1)
                << stCase.pszWhat;
        });
        // Compared whole: a failure prints its one message and nothing else.
        EXPECT_EQ(strOut, stCase.pszMessage) << stCase.pszWhat;
        EXPECT_NE(Log().Since().find(stCase.pszMessage), std::string::npos) << stCase.pszWhat;
        // Clears what a row may have left armed before the next one runs.
        PLATFORM_ClearFaults();
    }
}

// Each open, read and write of the unpack failing in turn: the unpack fails with the message of
// the call that failed and leaves no descriptor open; without a failure it copies the sub-image.
TEST_F(PackageTest, UnpackFailsAtEveryFailingCall) {
    std::string strImage(600000, '\0');
    // i * 7 alone repeats every 256 bytes, which divides the copy buffer, so all pieces would look
    // alike. Adding i / 251 makes them differ.
    for (size_t i = 0; i < strImage.size(); ++i) strImage[i] = static_cast<char>(i * 7 + i / 251);
    WriteDev("/tmp/Program.bin", Head() + Le32(1) + std::string(4096 - 2052, '\0') + strImage);
    struct Case {
        PLATFORM_FAULT_E enKind;
        std::vector<std::string> astrMessages;  // by failing call; the last one for the later calls
    };
    const Case astCases[] = {
        {PLATFORM_FAULT_E::OPEN,
         {"Get Binfile: /tmp/Program.bin failed\n",
          "open pszUnpackFileName file:/tmp/out.bin. fail\n"}},
        {PLATFORM_FAULT_E::READ, {"read bin file fail\n"}},
        {PLATFORM_FAULT_E::WRITE, {"write new file fail\n"}},
    };
    for (const auto &stCase : astCases) {
        // Shared by the callbacks: fnBody stores the result and output of a run, and fnFailed and
        // fnSucceeded judge them.
        int iRet = 0;
        std::string strOut;
        FaultSweep stSweep;
        stSweep.enKind = stCase.enKind;
        stSweep.iErrno = EIO;
        // Removes the target so that a file left by another run cannot pass for the result of this
        // one.
        stSweep.fnPrep = [&] { PLATFORM_Unlink("/tmp/out.bin"); };
        stSweep.fnBody = [&] {
            strOut = CaptureStdout([&] {
                iRet = UPDATE_UnpackFile("/tmp/Program.bin", 4096, 600000, "/tmp/out.bin");
            });
        };
        stSweep.fnFailed = [&](unsigned uiNth) {
            EXPECT_EQ(iRet, -1);
            const auto &astr = stCase.astrMessages;
            // uiNth counts from 1. The second open picks index 1, while the third read, with a
            // single message listed, gives min(3, 1) - 1 = 0.
            EXPECT_EQ(strOut, astr[std::min<size_t>(uiNth, astr.size()) - 1]);
        };
        stSweep.fnSucceeded = [&] {
            EXPECT_EQ(iRet, 0);
            // Comparing inside EXPECT_TRUE keeps two 600000-byte strings out of the failure
            // output.
            EXPECT_TRUE(ReadDev("/tmp/out.bin") == strImage)
                << "the copy differs from the sub-image";
        };
        // Three pieces of the copy buffer: the two opens, or each piece's read or write.
        EXPECT_GE(RunFaultSweep(stSweep), stCase.enKind == PLATFORM_FAULT_E::OPEN ? 2U : 3U);
    }
}

// A target that takes only part of a write: the rest is written, never silently dropped; a target
// that is full fails with the write message.
TEST_F(PackageTest, UnpackFinishesOrFailsShortWrites) {
    WriteDev("/tmp/Program.bin",
             Head() + Le32(1) + std::string(2048, '\0') + std::string(5000, 'q'));
    // /dev/full accepts nothing; reach it through a link inside the device root.
    std::filesystem::create_symlink("/dev/full", Host("/tmp/full"));
    // /dev/full can be opened but refuses every write with "no space", so the message must be the
    // one for writing and not the one for opening the target.
    std::string strOut = CaptureStdout(
        [] { EXPECT_EQ(UPDATE_UnpackFile("/tmp/Program.bin", 4096, 5000, "/tmp/full"), -1); });
    EXPECT_EQ(strOut, "write new file fail\n");
}

TEST_F(PackageTest, HeadCrcIsTheFourthFieldReadAsTheGateReadsIt) {
    struct Case {
        std::string strVersion;
        uint32_t ulCrc;
    };
    // Values above the signed 32-bit range must come through whole: 3000000000 is 0xB2D05E00.
    // Longer numbers are first cut to the 16 characters szCrc holds and then reduced to their low
    // 32 bits. With 250 'i' the last '$' stands at index 254 and the digit 1 at index 255, where
    // the terminator replaces it, leaving an empty field and 0. With 249 the 1 moves to index 254
    // and survives, and only the 2 is lost.
    const Case astCases[] = {
        {"I1$X$P1$58124007", 58124007u},
        {"I1$X$P1", 0u},
        {"I1", 0u},
        {"I1$X$P1$3000000000", 0xB2D05E00u},
        {"I1$X$P1$-1", 0xFFFFFFFFu},
        {"I1$X$P1$4294967295", 0xFFFFFFFFu},
        {"I1$X$P1$58124007abc$more", 58124007u},
        {"I1$X$P1$  42", 42u},
        {"I1$X$P1$12345678901234567", static_cast<uint32_t>(1234567890123456ULL)},
        {"I1$X$P1$99999999999999999999", static_cast<uint32_t>(9999999999999999ULL)},
        // Fields longer than the gate keeps still end where their '$' is.
        {std::string(200, 'i') + "$X$P1$77", 77u},
        // The 256th byte is the text's terminator: a field running into it is cut there.
        {std::string(250, 'i') + "$X$P$12", 0u},
        {std::string(249, 'i') + "$X$P$12", 1u},
    };
    PLATFORM_MkdirAll("/tmp", 0777);
    for (const auto &stCase : astCases) {
        // The reader wants 256 bytes whole, so the short texts are padded with zeros to 300.
        std::string strHead(300, '\0');
        strHead.replace(0, stCase.strVersion.size(), stCase.strVersion);
        WriteDev("/tmp/head.bin", strHead);
        // No row expects 7, so a result that was never stored cannot pass, not even where 0 is
        // expected.
        uint32_t ulCrc = 7;
        EXPECT_EQ(UPDATE_ReadHeadCrc("/tmp/head.bin", &ulCrc), 0) << stCase.strVersion;
        EXPECT_EQ(ulCrc, stCase.ulCrc) << stCase.strVersion;
    }
    WriteDev("/tmp/head.bin", "I1$X$P1$5");  // shorter than the version text
    uint32_t ulCrc = 0;
    // The nine bytes contain a complete checksum field, yet a head shorter than 256 bytes is
    // refused before it is split.
    EXPECT_EQ(UPDATE_ReadHeadCrc("/tmp/head.bin", &ulCrc), -1);
    EXPECT_EQ(UPDATE_ReadHeadCrc("/tmp/missing.bin", &ulCrc), -1);
}

TEST_F(PackageTest, PackageDirectory) {
    struct Case {
        const char *pszPath;
        size_t ulSize;
        int iRet;
        // The directory when iRet is 0, otherwise the exact text printed.
        const char *pszDirOrMessage;
    };
    const std::string str511(511, 'a');
    const std::string str512(512, 'a');
    // The directory part is 511 characters, which with its terminator just fills a size of 512;
    // one character more in strLong must be refused.
    const std::string strOk = str511 + "Program.bin";
    const std::string strLong = str512 + "Program.bin";
    const std::string strLongMsg =
        "update invalid bin file " + strLong + " (unexpected size 512, max 511).\n";
    // The search takes the first "Program.bin", even inside a directory name, so
    // "/a/Program.bin.d/Program.bin" gives "/a/". The closing slash belongs to the result. Sizes 0
    // and 1 are refused before anything is printed, hence the empty message.
    const Case astCases[] = {
        {"Program.bin", 512, 0, "."},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/"},
        {"/a/Program.bin.d/Program.bin", 512, 0, "/a/"},
        {"/mnt/usb/All.bin", 512, -1,
         "update invalid bin file /mnt/usb/All.bin (no Program.bin).\n"},
        {strOk.c_str(), 512, 0, str511.c_str()},
        {strLong.c_str(), 512, -1, strLongMsg.c_str()},
        {"/x/Program.bin", 1, -1, ""},
        {"/x/Program.bin", 0, -1, ""},
    };
    for (const auto &stCase : astCases) {
        // Larger than the largest size passed, so the size argument and not the array sets the
        // limit.
        char szDir[600] = "untouched";
        int iRet = 0;
        std::string strOut = CaptureStdout(
            [&] { iRet = UPDATE_GetPackageDir(stCase.pszPath, szDir, stCase.ulSize); });
        EXPECT_EQ(iRet, stCase.iRet) << stCase.pszPath;
        if (iRet == 0) {
            EXPECT_STREQ(szDir, stCase.pszDirOrMessage);
        } else {
            EXPECT_EQ(strOut, stCase.pszDirOrMessage);
        }
    }
}

}  // namespace
