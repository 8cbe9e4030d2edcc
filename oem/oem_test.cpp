#include "oem/oem.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "oem/oem_testing.h"

using namespace oemtest;

namespace {

// The lines that replace identity lines: NAME=value with a bare line feed. BOARD_TYPE is no
// identity name and must not turn up in an adapted file.
const char *const kNvram =
    "BOARD_TYPE=9\n"
    "DEVICE_SERIAL_NUMBER=DSN-THIS-DEVICE\n"
    "MAC_ADDRESS=00:11:22:33:44:55\n"
    "BOARD_SERIAL_NUMBER=BSN-THIS-BOARD\n";

// The archive's side uses NAME:value and CRLF. A replaced line takes over the nvram form as a
// whole, so the expected outputs mix ":" with "=" and CRLF with LF.
const char *const kManuInfo =
    "@@\r\n"
    "VENDOR:acme\r\n"
    "DEVICE_SERIAL_NUMBER:DSN-FROM-OEM\r\n"
    "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\r\n"
    "$$\r\n";

}  // namespace

class OemTest : public OemDeviceTest {
protected:
    void SetUp() override {
        OemDeviceTest::SetUp();
        Write("/proc/nvram", kNvram);
    }
    // Stores the archive under the fixed path that the expected log messages name, and returns the
    // result of the installation unchanged.
    int LoadArchive(const std::string &strArchive) {
        Write("/tmp/custom.zip", strArchive);
        return UPDATE_LoadCustom("/tmp/custom.zip");
    }
};

TEST_F(OemTest, FullArchiveLoadsEveryPartInOrder) {
    const std::string strLogo = "\x1f\x8b logo bytes";
    const std::string strRes = "PK resource archive";
    ASSERT_EQ(LoadArchive(MakeZip({{"oem/", ""},
                                   {"oem/manuinfo.txt", kManuInfo},
                                   {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
                                   {"oem/bootlogo_non.gz", strLogo},
                                   {"oem/res.zip", strRes}})),
              0);

    // The paths show what each step did before its tool ran: the manufacturer information is
    // loaded from its adapted copy, the logo from /tmp instead of /tmp/oem, and the resources as a
    // packed tar file.
    EXPECT_EQ(Journal(), (std::vector<std::string>{
                             "/usr/sbin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                             "/usr/sbin/loadtools /tmp/oem/cfginfo.txt CfgInfo",
                             "/usr/sbin/flash_tool w /tmp/bootlogo_non.gz",
                             "/usr/sbin/flash_tool w /tmp/res_compress.tar.gz",
                         }));
    // The manufacturer information was adapted to this device before it was loaded.
    EXPECT_EQ(Kept("manuinfoTmp.txt"),
              "@@\r\nVENDOR:acme\r\nDEVICE_SERIAL_NUMBER=DSN-THIS-DEVICE\n"
              "MAC_ADDRESS=00:11:22:33:44:55\n$$\r\n");
    // Unlike the manufacturer information, the configuration and the logo reach their tools byte
    // for byte.
    EXPECT_EQ(Kept("cfginfo.txt"), "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n");
    EXPECT_EQ(Kept("bootlogo_non.gz"), strLogo);
    // The logo was moved out of /tmp/oem; the resource file was packed under its bare name.
    EXPECT_FALSE(Exists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_EQ(Read("/tmp/bootlogo_non.gz"), strLogo);
    std::string strList = Root() + "/list.txt";
    // This command runs in the shell of the test machine, so it needs the paths translated by
    // Host() and not the device paths.
    std::string strCmd =
        "/bin/busybox tar tzf " + Host("/tmp/res_compress.tar.gz") + " > " + strList;
    ASSERT_EQ(std::system(strCmd.c_str()), 0);
    EXPECT_EQ(ReadFile(strList), "res.zip\n");
    // Nothing is cleaned up.
    EXPECT_TRUE(Exists("/tmp/oem/manuinfoTmp.txt"));
    EXPECT_TRUE(Exists("/tmp/res_compress.tar.gz"));

    // Comparing the whole log, and not single messages, also proves that a good run reports no
    // failure.
    std::vector<std::string> astrLog = Log().Messages();
    const std::vector<std::string> astrExpected = {
        "mkdir -p /tmp/oem;unzip -n /tmp/custom.zip -d /tmp .",
        "UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.",
        "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
        "loadtools /tmp/oem/cfginfo.txt CfgInfo",
        "flash_tool w /tmp/bootlogo_non.gz",
        "flash_tool w /tmp/res_compress.tar.gz",
    };
    EXPECT_EQ(astrLog, astrExpected) << Log().Text();
}

TEST_F(OemTest, ArchiveShapesDecideWhichStepsRun) {
    struct Case {
        const char *pszWhat;
        std::vector<ZipEntry> astEntries;
        std::vector<std::string> astrJournal;
    };
    // A step runs when its file is in /tmp/oem. Files beside that folder are unpacked without
    // error but start nothing, and the empty archive consists of the 22-byte end record alone.
    const Case astCases[] = {
        {"only the configuration information",
         {{"oem/cfginfo.txt", "cfg"}},
         {"/usr/sbin/loadtools /tmp/oem/cfginfo.txt CfgInfo"}},
        {"files not under oem/",
         {{"manuinfo.txt", kManuInfo}, {"cfginfo.txt", "cfg"}, {"other/res.zip", "r"}},
         {}},
        {"an empty archive", {}, {}},
        {"logo and resources only",
         {{"oem/bootlogo_non.gz", "L"}, {"oem/res.zip", "R"}},
         {"/usr/sbin/flash_tool w /tmp/bootlogo_non.gz",
          "/usr/sbin/flash_tool w /tmp/res_compress.tar.gz"}},
    };
    for (const auto &c : astCases) {
        // Left in place, cfginfo.txt from the first case would be loaded again in the second,
        // which expects no tool call at all.
        std::filesystem::remove_all(Host("/tmp"));
        std::filesystem::create_directories(Host("/tmp"));
        std::filesystem::remove(Host("/sim/journal.log"));
        EXPECT_EQ(LoadArchive(MakeZip(c.astEntries)), 0) << c.pszWhat;
        EXPECT_EQ(Journal(), c.astrJournal) << c.pszWhat;
        // The folder is made before unzip runs, so it exists even when the archive puts nothing
        // into it.
        EXPECT_TRUE(Exists("/tmp/oem")) << c.pszWhat;
    }
}

TEST_F(OemTest, ArchivesThatCannotBeUnpackedInstallNothing) {
    // Also the source of the cut-short case: taking off 30 bytes removes the 22-byte end record
    // and the last 8 bytes of the central directory.
    std::string strGood = MakeZip({{"oem/cfginfo.txt", "cfg"}, {"oem/res.zip", "R"}});
    struct Case {
        const char *pszWhat;
        std::string strArchive;
        const char *pszEscapee;  // where an unchecked unpack would have written (device path)
    };
    // The cases with a bad entry start with a harmless cfginfo.txt. If the archive were unpacked
    // up to the bad entry, /tmp/oem would exist and the test would notice.
    const Case astCases[] = {
        {"climbs out with ..", MakeZip({{"oem/cfginfo.txt", "cfg"}, {"../x", "evil"}}), "/x"},
        {"climbs out from inside oem/",
         MakeZip({{"oem/cfginfo.txt", "cfg"}, {"oem/../../y", "evil"}}), "/y"},
        {"absolute name", MakeZip({{"oem/cfginfo.txt", "cfg"}, {"/tmp/abs", "evil"}}),
         "/tmp/tmp/abs"},
        {"symbolic link out of the folder",
         MakeZip({{"oem/cfginfo.txt", "cfg"}, {"oem/l", "/", S_IFLNK | 0777}}), "/tmp/oem/l"},
        {"not a zip", "plain text, no archive\n", nullptr},
        {"cut short", strGood.substr(0, strGood.size() - 30), nullptr},
    };
    for (const auto &c : astCases) {
        // The folder must be gone beforehand, or its absence afterwards would say nothing about
        // this case.
        std::filesystem::remove_all(Host("/tmp/oem"));
        EXPECT_NE(LoadArchive(c.strArchive), 0) << c.pszWhat;
        EXPECT_TRUE(Log().Logged("tar file /tmp/custom.zip failed.")) << c.pszWhat;
        EXPECT_FALSE(Exists("/tmp/oem")) << c.pszWhat << ": nothing is unpacked";
        // The last two cases have no bad entry name, so there is no path to look for.
        if (c.pszEscapee) {
            EXPECT_FALSE(Exists(c.pszEscapee)) << c.pszWhat;
        }
        // The journal is not removed between the cases, so one tool call in an earlier case would
        // fail the later ones too.
        EXPECT_FALSE(Exists("/sim/journal.log")) << c.pszWhat << ": nothing is loaded";
    }
    // The archive is missing altogether.
    EXPECT_NE(UPDATE_LoadCustom("/tmp/none.zip"), 0);
    EXPECT_TRUE(Log().Logged("tar file /tmp/none.zip failed."));
}

TEST_F(OemTest, UnzipFailureIsReportedWithItsResult) {
    // Safe names, but a compression method unzip does not know: the check passes and unzip
    // itself fails.
    std::string strArchive = MakeZip({{"oem/cfginfo.txt", "configuration"}});
    // Low byte of the compression method in the first local header: signature 4, version 2 and
    // flags 2 bytes come before it, which gives offset 8.
    strArchive[8] = 99;
    // The same field in the central directory sits at offset 10, because that record carries two
    // version fields. Both places are changed so that the two headers agree.
    strArchive[strArchive.find("PK\x01\x02") + 10] = 99;
    int iRet = LoadArchive(strArchive);
    // The sign tells who failed: the archive check gives -1 when it refuses, so a positive value
    // is the exit status of unzip.
    EXPECT_GT(iRet, 0);
    EXPECT_TRUE(Log().Logged("tar file /tmp/custom.zip failed.")) << Log().Text();
    EXPECT_FALSE(Exists("/sim/journal.log"));
}

TEST_F(OemTest, ExistingFilesInTmpAreNotReplacedByTheArchive) {
    Write("/tmp/Program.bin", "the package");
    // unzip runs with -n, which leaves existing files alone. That covers a file already in /tmp as
    // well as a name repeated in the archive: the first cfginfo.txt is written, and the second
    // then finds it there.
    ASSERT_EQ(LoadArchive(MakeZip({{"Program.bin", "from the archive"},
                                   {"oem/cfginfo.txt", "cfg"},
                                   {"oem/cfginfo.txt", "second copy"}})),
              0);
    EXPECT_EQ(Read("/tmp/Program.bin"), "the package");
    EXPECT_EQ(Kept("cfginfo.txt"), "cfg");
}

TEST_F(OemTest, FailingLoadsAreLoggedAndTheOtherStepsGoOn) {
    FailTool("loadtools.ManuInfo");
    // Without an argument in the name, both the logo and the resource call fail.
    FailTool("flash_tool");
    ASSERT_EQ(LoadArchive(MakeZip({{"oem/manuinfo.txt", kManuInfo},
                                   {"oem/cfginfo.txt", "cfg"},
                                   {"oem/bootlogo_non.gz", "L"},
                                   {"oem/res.zip", "R"}})),
              0);
    EXPECT_EQ(Journal().size(), 4u);
    EXPECT_TRUE(Log().Logged("UPDATE_LoadManuInfo failed."));
    EXPECT_FALSE(Log().Logged("UPDATE_LoadCfgInfo failed."));
    EXPECT_TRUE(Log().Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
    EXPECT_TRUE(Log().Logged("UPDATE_LoadLogoFile res.zip failed."));
}

TEST_F(OemTest, UnreadableManufacturerFileSkipsOnlyItsStep) {
    // A folder of that name exists but cannot be opened as a file for updating.
    ASSERT_EQ(LoadArchive(MakeZip({{"oem/manuinfo.txt/", ""}, {"oem/cfginfo.txt", "cfg"}})), 0);
    // One cause leaves three messages, from the file that could not be read up to the step that
    // failed, while the installation as a whole still returns 0.
    EXPECT_TRUE(Log().Logged("Read MaunInfoFile: /tmp/oem/manuinfo.txt failed"));
    EXPECT_TRUE(Log().Logged("UPDATE_AdaptManuInfo file failed: /tmp/oem/manuinfo.txt."));
    EXPECT_TRUE(Log().Logged("UPDATE_LoadManuInfo failed."));
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"/usr/sbin/loadtools /tmp/oem/cfginfo.txt CfgInfo"}));
}

TEST_F(OemTest, AdaptationReplacesIdentityLinesByTheNvramLines) {
    struct Case {
        const char *pszWhat;
        std::string strIn;
        std::string strOut;
    };
    // A line is replaced when its text, after leading colons, begins with an identity name. So
    // MAC_ADDRESS2 matches and comes out as the plain MAC_ADDRESS line, while X_MAC_ADDRESS and
    // MAC_ADDRES stay as they are. A name after the colon does not count either.
    const Case astCases[] = {
        {"each identity key", kManuInfo,
         "@@\r\nVENDOR:acme\r\nDEVICE_SERIAL_NUMBER=DSN-THIS-DEVICE\n"
         "MAC_ADDRESS=00:11:22:33:44:55\n$$\r\n"},
        {"board serial", "BOARD_SERIAL_NUMBER:old\n", "BOARD_SERIAL_NUMBER=BSN-THIS-BOARD\n"},
        {"prefix match", "MAC_ADDRESS2:aa:bb\n", "MAC_ADDRESS=00:11:22:33:44:55\n"},
        {"leading colons skipped", "::MAC_ADDRESS:1\n", "MAC_ADDRESS=00:11:22:33:44:55\n"},
        {"no colon, begins with a name", "MAC_ADDRESS\n", "MAC_ADDRESS=00:11:22:33:44:55\n"},
        {"no colon, other text", "just a line\n", "just a line\n"},
        {"name not at the start", "X_MAC_ADDRESS:1\nVENDOR:MAC_ADDRESS\n",
         "X_MAC_ADDRESS:1\nVENDOR:MAC_ADDRESS\n"},
        {"name cut short", "MAC_ADDRES:1\n", "MAC_ADDRES:1\n"},
        {"last line without end", "VENDOR:x\nTAIL", "VENDOR:x\nTAIL"},
        {"empty file", "", ""},
    };
    for (const auto &c : astCases) {
        Write("/tmp/in.txt", c.strIn);
        // The same output file serves all cases, so the old content has to be dropped: the empty
        // input must leave an empty file although the case before it wrote two lines.
        ASSERT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), 0) << c.pszWhat;
        EXPECT_EQ(Read("/tmp/out.txt"), c.strOut) << c.pszWhat;
    }
}

TEST_F(OemTest, AdaptationKeepsLinesWhenNvramHasNothingForThem) {
    // This nvram file can be read but holds no identity line, so the archive's own values stay.
    Write("/proc/nvram", "BOARD_TYPE=9\n");
    Write("/tmp/in.txt", kManuInfo);
    ASSERT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), 0);
    EXPECT_EQ(Read("/tmp/out.txt"), kManuInfo);
    // A missing nvram file is treated the same way: the result is still 0 and the text is copied
    // unchanged.
    std::filesystem::remove(Host("/proc/nvram"));
    ASSERT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), 0);
    EXPECT_EQ(Read("/tmp/out.txt"), kManuInfo);
}

TEST_F(OemTest, AdaptationHandlesLongLinesInPieces) {
    // 2,000-character lines are copied byte for byte; an identity line after them is still found.
    std::string strLong(2000, 'v');
    // With pieces of 511 characters, the first line of 2,009 bytes is handled as three full pieces
    // and a rest of 476. The pieces must join again without added or lost bytes, and MAC_ADDRESS
    // must still start a piece of its own after its line feed.
    std::string strIn = "VENDOR:" + strLong + "\r\n" + strLong + "\nMAC_ADDRESS:old\n" + strLong;
    Write("/tmp/in.txt", strIn);
    ASSERT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), 0);
    EXPECT_EQ(Read("/tmp/out.txt"), "VENDOR:" + strLong + "\r\n" + strLong +
                                        "\nMAC_ADDRESS=00:11:22:33:44:55\n" + strLong);
    // A piece of 511 characters that begins with an identity name counts as a line of its own.
    std::string strPiece = std::string(511, 'x') + "MAC_ADDRESS:zz\n";
    // The 511 fill characters use up exactly one piece, so the next one starts with MAC_ADDRESS
    // although no line feed comes before it.
    Write("/tmp/in.txt", strPiece);
    ASSERT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), 0);
    EXPECT_EQ(Read("/tmp/out.txt"), std::string(511, 'x') + "MAC_ADDRESS=00:11:22:33:44:55\n");
}

TEST_F(OemTest, AdaptationFailuresReturnMinusOne) {
    Write("/tmp/in.txt", kManuInfo);
    EXPECT_EQ(UPDATE_AdaptManuInfo("/tmp/missing.txt", "/tmp/out.txt"), -1);
    EXPECT_TRUE(Log().Logged("Read MaunInfoFile: /tmp/missing.txt failed"));

    // Here the input is fine, but the output cannot be created because its folder does not exist.
    EXPECT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/nodir/out.txt"), -1);
    EXPECT_TRUE(Log().Logged("Write MaunInfoFile: /tmp/nodir/out.txt failed"));

    // The second line cannot be written: the first one stays in the output.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::WRITE, 2, ENOSPC);
    EXPECT_EQ(UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"), -1);
    EXPECT_EQ(Read("/tmp/out.txt"), "@@\r\n");
    EXPECT_TRUE(Log().Logged("Write MaunInfoFile: /tmp/out.txt failed"));

    // Each write failing in turn: the adaptation fails and says so, and the output holds no more
    // than a beginning of the adapted text.
    const std::string strAdapted =
        "@@\r\nVENDOR:acme\r\nDEVICE_SERIAL_NUMBER=DSN-THIS-DEVICE\nMAC_ADDRESS=00:11:22:33:44:55\n$$\r\n";
    // Shared by reference with the lambdas below: the body stores the result, and the two check
    // functions read it after the run.
    int iRet = 0;
    FaultSweep stSweep;
    stSweep.enKind = PLATFORM_FAULT_E::WRITE;
    stSweep.iErrno = ENOSPC;
    // Takes the log text so far and drops it, so that the failure check sees messages of its own
    // run and not those of the run before.
    stSweep.fnPrep = [&] { Log().Since(); };
    stSweep.fnBody = [&] { iRet = UPDATE_AdaptManuInfo("/tmp/in.txt", "/tmp/out.txt"); };
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_EQ(iRet, -1);
        const std::string strLeft = Read("/tmp/out.txt");
        // Strictly shorter: an output that was complete would contradict the reported failure.
        EXPECT_LT(strLeft.size(), strAdapted.size());
        // What was written must match the adapted text from its first byte, so nothing may follow
        // the write that failed.
        EXPECT_EQ(strAdapted.substr(0, strLeft.size()), strLeft);
        EXPECT_NE(Log().Since().find("Write MaunInfoFile: /tmp/out.txt failed\n"),
                  std::string::npos);
    };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(Read("/tmp/out.txt"), strAdapted);
    };
    RunFaultSweep(stSweep);
}

TEST_F(OemTest, SingleLoadersRunOnlyForExistingFiles) {
    // None of these files exists yet. The first two loaders take a full path, the other two a bare
    // name that is looked up in /tmp/oem.
    EXPECT_EQ(UPDATE_LoadManuInfo("/tmp/oem/manuinfo.txt"), 0);
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/cfg.txt"), 0);
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_FALSE(Exists("/sim/journal.log"));

    Write("/tmp/cfg.txt", "cfg");
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/cfg.txt"), 0);
    FailTool("loadtools");
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/cfg.txt"), 1);
    // Two lines, one for the good call and one for the failed call; the four calls without a file
    // left none.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"/usr/sbin/loadtools /tmp/cfg.txt CfgInfo",
                                                   "/usr/sbin/loadtools /tmp/cfg.txt CfgInfo"}));
}
