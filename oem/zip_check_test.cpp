/*
 * Exercises the two archive checks with hand-built names and with archives, going from single
 * names up to whole files with random damage. Most archives are assembled in memory by MakeZip,
 * stored at one device path by the fixture and then handed to the checker, so a case is just a
 * string of bytes. Refusals are matched against the log text as well as the return value, which
 * ties a case to its intended reason. Python's zipfile supplies archives that do not come from
 * MakeZip.
 */
#include "oem/zip_check.h"

#include <gtest/gtest.h>

#include <cstring>

#include "oem/oem_testing.h"

using namespace oemtest;

TEST(ZipEntryName, AcceptsNamesInsideTheFolderAndRefusesTheRest) {
    struct Case {
        std::string strName;
        bool bSafe;
    };
    // Depth decides the ".." cases: "a/b/../../../x" goes 1, 2, 1, 0, -1 and is refused, while
    // "oem/sub/../cfginfo.txt" never drops below 1. The last name needs its explicit length of 14,
    // or the string would end at the NUL. Its two ".." only climb back to depth 0, so the NUL
    // alone makes it unsafe.
    const Case astCases[] = {
        {"oem/manuinfo.txt", true},
        {"oem/", true},
        {"top.txt", true},
        {"./oem/cfginfo.txt", true},
        {"oem/sub/../cfginfo.txt", true},
        {"oem//x", true},
        {"a..b/..c", true},
        {"", false},
        {"/x", false},
        {"/tmp/oem/x", false},
        {"\\x", false},
        {"../x", false},
        {"..", false},
        {"oem/../../x", false},
        {"./../x", false},
        {"oem\\..\\..\\x", false},
        {"a/b/../../../x", false},
        {std::string("oem/a\0/../../x", 14), false},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(UPDATE_CheckZipEntryName(c.strName.data(), c.strName.size()) == 0, c.bSafe)
            << "name: " << c.strName;
    }
}

class ZipArchiveTest : public OemDeviceTest {
protected:
    // The path is fixed because the refusal test spells it out in the log line it expects.
    int Check(const std::string &strArchive) {
        Write("/tmp/custom.zip", strArchive);
        return UPDATE_CheckZipArchive("/tmp/custom.zip");
    }
};

TEST_F(ZipArchiveTest, WellFormedArchivesPass) {
    ZipOptions stComment;
    // A comment moves the end record away from the last 22 bytes, so it has to be searched for.
    // 300 is 0x012C, which needs both bytes of the comment length field.
    stComment.strComment = std::string(300, 'c');
    struct Case {
        const char *pszWhat;
        std::string strArchive;
    };
    const Case astCases[] = {
        {"empty archive", MakeZip({})},
        {"files and a folder",
         MakeZip({{"oem/", ""}, {"oem/cfginfo.txt", "@@\r\n$$\r\n"}, {"top.txt", "t"}})},
        {"data descriptors",
         MakeZip({{"oem/a", "aaaa", 0, {}, true}, {"oem/b", "bb", 0, {}, true}})},
        {"archive comment", MakeZip({{"oem/a", "a"}}, stComment)},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Check(c.strArchive), 0) << c.pszWhat;
    }
}

TEST_F(ZipArchiveTest, UnsafeOrMalformedArchivesAreRefusedWithTheReasonInTheLog) {
    std::string strGood = MakeZip({{"oem/a", "aaaa"}, {"oem/b", "bbbb"}});
    std::string strBadDirOffset = strGood;
    // Central directory offset of the end record points past the file.
    size_t ulEnd = strBadDirOffset.size() - 22;
    // The offset is a little-endian field in bytes 16 to 19 of the end record. Setting its lowest
    // and highest byte gives at least 0x7F00007F, far past this small file but not the all-ones
    // ZIP64 mark.
    strBadDirOffset[ulEnd + 16] = '\x7f';
    strBadDirOffset[ulEnd + 19] = '\x7f';
    std::string strZip64 = strGood;
    // Covers the directory size (bytes 12 to 15) and the directory offset (16 to 19); 0xFFFFFFFF
    // there refers the reader to a ZIP64 record.
    std::memset(&strZip64[strZip64.size() - 22 + 12], 0xFF, 8);
    ZipOptions stHide;
    stHide.bHideLastFromDirectory = true;

    struct Case {
        const char *pszWhat;
        std::string strArchive;
        const char *pszReason;
    };
    const Case astCases[] = {
        {"absolute name", MakeZip({{"/x", "x"}}), "unsafe entry name (/x)"},
        {"climbing name", MakeZip({{"oem/a", "a"}, {"../x", "x"}}), "unsafe entry name (../x)"},
        {"climbing local name only", MakeZip({{"oem/a", "a", 0, std::string("../../a")}}),
         "unsafe entry name (../../a)"},
        {"entry missing from the directory", MakeZip({{"oem/a", "a"}, {"../y", "y"}}, stHide),
         "unsafe entry name (../y)"},
        {"symbolic link", MakeZip({{"oem/link", "/etc", S_IFLNK | 0777}, {"oem/link/x", "x"}}),
         "symbolic link entry (oem/link)"},
        {"not a zip", "this is not a zip archive\n", "not a zip archive"},
        {"empty file", "", "not a zip archive"},
        {"cut short", strGood.substr(0, strGood.size() / 2), "not a zip archive"},
        {"directory outside the file", strBadDirOffset, "central directory outside the file"},
        {"ZIP64 marks", strZip64, "ZIP64 archive"},
        {"control characters in a name", MakeZip({{"../\n\x01", "x"}}),
         "unsafe entry name (../?"
         "?)"},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Check(c.strArchive), -1) << c.pszWhat;
        EXPECT_TRUE(
            Log().Logged(std::string("refuse archive /tmp/custom.zip: ") + c.pszReason + "."))
            << c.pszWhat << "\n"
            << Log().Text();
    }
}

TEST_F(ZipArchiveTest, LocalHeadersCutShortAreRefused) {
    // The first entry takes 30 header bytes, 5 name bytes and 100 data bytes. The cut drops 50
    // data bytes while the header still announces 100, so the next header is looked for at 135
    // although it now starts at 85.
    std::string strGood = MakeZip({{"oem/a", std::string(100, 'a')}, {"oem/b", "bbbb"}});
    // Keep the directory but lose data of the first entry: the walk over the local headers
    // then lands on something that is no header.
    std::string strCut = strGood.substr(0, 30 + 5 + 50) + strGood.substr(30 + 5 + 100);
    EXPECT_EQ(Check(strCut), -1);
    // "missing" is the file's content here, too short for an end record; the absent file is the
    // next call, which bypasses Check so that nothing is created.
    EXPECT_EQ(Check("missing"), -1);
    EXPECT_EQ(UPDATE_CheckZipArchive("/tmp/no-such.zip"), -1);
    EXPECT_TRUE(Log().Logged("refuse archive /tmp/no-such.zip: cannot be read."));
}

TEST_F(ZipArchiveTest, ArchivesWrittenByOtherToolsPass) {
    // Python's zipfile: deflated entries, once into a file and once streamed into a pipe (the
    // stream form carries its sizes in data descriptors).
    const std::string strScript =
        "import sys, zipfile\n"
        "def fill(z):\n"
        "    z.writestr('oem/', '')\n"
        "    z.writestr('oem/manuinfo.txt', 'MAC_ADDRESS:x\\n' * 200)\n"
        "    z.writestr('oem/res.zip', bytes(range(256)) * 40)\n"
        "if sys.argv[1] == 'file':\n"
        "    with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z: fill(z)\n"
        "else:\n"
        "    with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z: fill(z)\n";
    // The shell commands need Host() paths, whereas the checker is given the device path of the
    // same file.
    WriteFile(Host("/make.py"), strScript);
    std::string strFile = "/usr/bin/python3 " + Host("/make.py") + " file " + Host("/tmp/a.zip");
    std::string strPipe =
        "/usr/bin/python3 " + Host("/make.py") + " stream | cat > " + Host("/tmp/b.zip");
    ASSERT_EQ(std::system(strFile.c_str()), 0);
    ASSERT_EQ(std::system(strPipe.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckZipArchive("/tmp/a.zip"), 0) << Log().Text();
    EXPECT_EQ(UPDATE_CheckZipArchive("/tmp/b.zip"), 0) << Log().Text();
    // Proves that the streamed archive really contains a data descriptor signature, so the pass
    // above covers that form.
    EXPECT_NE(Read("/tmp/b.zip").find("PK\x07\x08"), std::string::npos);
}

TEST_F(ZipArchiveTest, DamagedArchivesNeverPassWithAnUnsafeEntry) {
    // An archive with one unsafe entry, cut at every length and with bytes changed all over:
    // the check must never let a version through that still holds the unsafe name, and must
    // stay inside the file (the sanitizer builds watch the reads).
    std::string strArchive =
        MakeZip({{"oem/a", "aaaa"}, {"oem/b", "bb", 0, {}, true}, {"../evil", "e"}});
    // Stops one byte short of the full length, so every cut loses at least the end of the end
    // record.
    for (size_t ulLen = 0; ulLen < strArchive.size(); ++ulLen) {
        EXPECT_EQ(Check(strArchive.substr(0, ulLen)), -1) << "cut at " << ulLen;
    }
    // The fixed seed repeats the same damage in every run, so a reported round can be reproduced.
    // Positions skip the low 8 bits, which have short periods in a generator modulo 2^32.
    uint32_t ulSeed = 12345;
    for (int i = 0; i < 400; ++i) {
        std::string strDamaged = strArchive;
        for (int j = 0; j < 3; ++j) {
            ulSeed = ulSeed * 1103515245 + 12345;
            strDamaged[(ulSeed >> 8) % strDamaged.size()] = static_cast<char>(ulSeed >> 24);
        }
        if (Check(strDamaged) == 0) {
            // Accepted only when the unsafe name itself was damaged in every place it appears.
            EXPECT_EQ(strDamaged.find("../evil"), std::string::npos) << "round " << i;
        }
    }
}
