#include "acquire/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "acquire/progress.h"
#include "common/log.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// The stand-in transfer tool: records every argument on its own line, fails the first N runs
// (N in tool.fails) with a line on standard error, then copies source.bin to its local file
// (the word after -l for tftp, the second word after "--" for ftpget). With tool.noblksize, a run
// asked for a block size copies the first 512 bytes only, as busybox tftp does against a server
// without the block-size option.
std::string StandInScript(const std::string &strRoot) {
    return "#!/bin/sh\n"
           "R='" +
           strRoot +
           "'\n"
           "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$R/tool.args\"; done\n"
           "echo END >> \"$R/tool.args\"\n"
           "n=0; [ -f \"$R/tool.count\" ] && read n < \"$R/tool.count\"\n"
           "n=$((n+1)); echo $n > \"$R/tool.count\"\n"
           "f=0; [ -f \"$R/tool.fails\" ] && read f < \"$R/tool.fails\"\n"
           "if [ $n -le $f ]; then echo \"stand-in failure $n\" >&2; exit 1; fi\n"
           "dst=''; prev=''; after=0; pos=0\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = '-l' ] && dst=$a\n"
           "  if [ $after = 1 ]; then pos=$((pos+1)); [ $pos = 2 ] && dst=$a; fi\n"
           "  [ \"$a\" = '--' ] && after=1\n"
           "  prev=$a\n"
           "done\n"
           "if [ -f \"$R/tool.noblksize\" ]; then\n"
           "  case \" $* \" in *' -b '*)\n"
           "    exec /bin/dd if=\"$R/source.bin\" of=\"$dst\" bs=512 count=1 2>/dev/null;;\n"
           "  esac\n"
           "fi\n"
           "exec /bin/cp \"$R/source.bin\" \"$dst\"\n";
}

// The letters repeat every 26 bytes, so misplaced data shows: byte 0 is 'A' but byte 256, where
// the compatibility list begins, is 'W' (256 % 26 = 22). With a letter as cFirst there is no NUL
// byte, so the text can be compared with log lines.
std::string Pattern(size_t ulLen, char cFirst = 'A') {
    std::string strData(ulLen, '\0');
    for (size_t i = 0; i < ulLen; ++i) strData[i] = static_cast<char>(cFirst + i % 26);
    return strData;
}

class FetchTest : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        // /usr/bin is the first place the tool lookup tries, and the lookup asks for execute
        // permission, hence 0755.
        for (const char *pszTool : {"/usr/bin/tftp", "/usr/bin/ftpget"})
            Write(pszTool, StandInScript(Root()), 0755);
        // 5000 bytes is more than the 2048 of a package head, so a plain copy passes the size
        // check unless a test replaces this file.
        Write("/source.bin", Pattern(5000));
    }
    // The arguments of every run, one vector per run.
    std::vector<std::vector<std::string>> ToolRuns() const {
        // One vector is open from the start and each END opens another, so after complete runs the
        // last one is empty and is dropped. A missing tool.args gives no runs.
        std::vector<std::vector<std::string>> vecRuns(1);
        std::string strArgs = Read("/tool.args");
        size_t ulPos = 0;
        while (ulPos < strArgs.size()) {
            size_t ulEnd = strArgs.find('\n', ulPos);
            std::string strLine = strArgs.substr(ulPos, ulEnd - ulPos);
            ulPos = ulEnd == std::string::npos ? strArgs.size() : ulEnd + 1;
            // Arguments are recorded in brackets, so an argument "END" arrives as "[END]" and does
            // not end the run, and an empty argument is kept as "[]".
            if (strLine == "END") vecRuns.emplace_back();
            else vecRuns.back().push_back(strLine.substr(1, strLine.size() - 2));
        }
        vecRuns.pop_back();
        return vecRuns;
    }
};

struct LOAD_CASE_S {
    const char *pszName;
    uint16_t usKind;
    std::string strRemote, strUser, strPassword, strFile;
    std::vector<std::string> vecArgv;  // "@LOCAL" stands for the mapped /tmp/Program.bin
    // When empty, the shown line is not compared; its length and the absence of the password are
    // still tested.
    std::string strLine;
};

TEST_F(FetchTest, BuildsArgumentVectorsAndMasksThePassword) {
    // Both values exceed their capacity: 40 characters are cut to 31 and 600 to 511, which leaves
    // room for the terminating NUL.
    const std::string strLong40(40, '7');
    const std::string strLongFile(600, 'f');
    const std::vector<LOAD_CASE_S> vecCases = {
        {"tftp",
         0,
         "192.168.1.10",
         "admin",
         "admin",
         "Program.bin",
         {"/usr/bin/tftp", "-g", "-r", "Program.bin", "-l", "@LOCAL", "-b", "8192", "192.168.1.10"},
         "/usr/bin/tftp -g -r Program.bin -l /tmp/Program.bin -b 8192 192.168.1.10"},
        {"ftp",
         1,
         "10.0.0.1",
         "admin",
         "s3cr3t",
         "fw/Program.bin",
         {"/usr/bin/ftpget", "-u", "admin", "-p", "s3cr3t", "--", "10.0.0.1", "@LOCAL",
          "fw/Program.bin"},
         "/usr/bin/ftpget -u admin -p ****** -- 10.0.0.1 /tmp/Program.bin fw/Program.bin"},
        {"ftp values stay single words",
         1,
         "10.0.0.1",
         "a b",
         "p'w;d $(reboot)",
         "-x/Program.bin",
         {"/usr/bin/ftpget", "-u", "a b", "-p", "p'w;d $(reboot)", "--", "10.0.0.1", "@LOCAL",
          "-x/Program.bin"},
         "/usr/bin/ftpget -u 'a b' -p ****** -- 10.0.0.1 /tmp/Program.bin -x/Program.bin"},
        {"tftp file with blanks and a command",
         0,
         "1.2.3.4",
         "",
         "",
         "my dir/Program.bin; rm -rf /",
         {"/usr/bin/tftp", "-g", "-r", "my dir/Program.bin; rm -rf /", "-l", "@LOCAL", "-b", "8192",
          "1.2.3.4"},
         "/usr/bin/tftp -g -r 'my dir/Program.bin; rm -rf /' -l /tmp/Program.bin -b 8192 1.2.3.4"},
        {"over-long values are cut",
         1,
         strLong40,
         std::string(40, 'u'),
         std::string(40, 'p'),
         strLongFile,
         {"/usr/bin/ftpget", "-u", std::string(31, 'u'), "-p", std::string(31, 'p'), "--",
          std::string(31, '7'), "@LOCAL", std::string(511, 'f')},
         ""},
    };
    const std::string strLocal = Root() + "/tmp/Program.bin";
    for (const auto &stCase : vecCases) {
        SCOPED_TRACE(stCase.pszName);
        UPDATE_LOAD_CMD_S stCmd{};
        ASSERT_EQ(UPDATE_BuildLoadCmd(stCase.usKind, stCase.strRemote.c_str(),
                                      stCase.strUser.c_str(), stCase.strPassword.c_str(),
                                      stCase.strFile.c_str(), "", &stCmd),
                  0);
        std::vector<std::string> vecWant = stCase.vecArgv;
        // The tool gets the path under the temporary root, known only at run time, while szLine
        // keeps the device path /tmp/Program.bin.
        for (auto &strWord : vecWant)
            if (strWord == "@LOCAL") strWord = strLocal;
        EXPECT_EQ(stCmd.vecArgv, vecWant);
        if (!stCase.strLine.empty()) {
            EXPECT_STREQ(stCmd.szLine, stCase.strLine.c_str());
        }
        EXPECT_LT(std::strlen(stCmd.szLine), sizeof(stCmd.szLine));
        // Only the first 31 characters are searched for, because a longer password is cut to that
        // length before use; a search for all 40 could not match even if the password were shown.
        if (stCase.usKind == 1 && !stCase.strPassword.empty()) {
            EXPECT_EQ(std::string(stCmd.szLine).find(stCase.strPassword.substr(0, 31)),
                      std::string::npos);
        }
    }
    // Local and unknown kinds prepare nothing and succeed; kind 0 without a buffer is refused.
    for (uint16_t usKind : {3, 2, 7}) {
        UPDATE_LOAD_CMD_S stCmd{};
        EXPECT_EQ(UPDATE_BuildLoadCmd(usKind, "", "", "", "Program.bin", "", &stCmd), 0);
        EXPECT_TRUE(stCmd.vecArgv.empty());
    }
    EXPECT_EQ(UPDATE_BuildLoadCmd(0, "1.2.3.4", "", "", "Program.bin", "", nullptr), -1);
}

// iFails is handed to the script and the rest is expected. One failure gives 2 runs and success; 9
// failures stop at 3 runs with -1.
struct RETRY_CASE_S {
    uint16_t usKind;
    int iFails;
    int iResult;
    size_t ulRuns;
    const char *pszLast;
};

TEST_F(FetchTest, RunsTheToolUpToThreeTimesWithOneSecondPauses) {
    const RETRY_CASE_S astCases[] = {
        {0, 0, 0, 1, "done!\n"},
        {0, 2, 0, 3, "done!\n"},
        {0, 3, -1, 3, "load bin file failed! please try again!\n"},
        {1, 1, 0, 2, "done!\n"},
        {1, 9, -1, 3, "load bin file failed! please try again!\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("kind " + std::to_string(stCase.usKind) + " fails " +
                     std::to_string(stCase.iFails));
        // Removing tool.count starts the script's counter again; otherwise the runs of earlier
        // cases would use up the failures of this one. The pattern also matches tool.fails, so
        // that file is written afterwards. Without /tmp the fetch has to create its directory
        // itself.
        RunShell("rm -rf " + Host("/tmp") + " " + Host("/tool.*"));
        Log().Restart();
        Write("/tool.fails", std::to_string(stCase.iFails) + "\n");
        ClearPauses();

        testing::internal::CaptureStdout();
        int iRet = UPDATE_GetRemoteFile(stCase.usKind, "127.0.0.1", "user", "Pa55 w0rd",
                                        "Program.bin", "");
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, stCase.iResult);
        EXPECT_EQ(ToolRuns().size(), stCase.ulRuns);
        // One pause after every failed run, the third included.
        EXPECT_EQ(Pauses(1000000), std::vector<unsigned long long>(
                                       stCase.ulRuns - (stCase.iResult == 0 ? 1 : 0), 1000000ULL));
        std::string strLog = Log().Text();
        EXPECT_NE(strOut.find("loading Program.bin....\n"), std::string::npos);
        // The command goes to the log file only, so the console text must not hold it.
        EXPECT_EQ(strOut.find("loading cmd:"), std::string::npos);
        // It is logged once before the attempts begin, not once per run.
        EXPECT_EQ(CountOf(strLog, "loading cmd: "), 1U);
        EXPECT_NE(strOut.find(stCase.pszLast), std::string::npos);
        EXPECT_NE(strLog.find(stCase.pszLast), std::string::npos);
        // The tool's standard error is appended to the log; the password never is.
        EXPECT_EQ(CountOf(strLog, "stand-in failure"),
                  static_cast<size_t>(std::min<int>(stCase.iFails, 3)));
        // The part before the blank is enough to look for, as it would appear whether the word was
        // quoted or not.
        EXPECT_EQ(strLog.find("Pa55"), std::string::npos);
        EXPECT_EQ(strOut.find("Pa55"), std::string::npos);
        if (stCase.iResult == 0) {
            EXPECT_EQ(Read("/tmp/Program.bin"), Read("/source.bin"));
        } else {
            // Each attempt removes the old file first, and a failing script exits before its copy,
            // so nothing is left behind.
            EXPECT_FALSE(Exists("/tmp/Program.bin"));
        }
        // /tmp was created again before the runs.
        EXPECT_TRUE(Exists("/tmp"));
    }
}

// A run that ends with success but leaves a file shorter than a package's head (a TFTP server
// that ignores the block-size option stops busybox tftp after 512 bytes) is a failed run; a
// failed run is logged with the tool's exit status.
TEST_F(FetchTest, ShortFileOrFailingToolIsAFailedRun) {
    // The sizes sit on the limit: 2047 bytes is one short of a head and 2048 is just enough.
    // ulTooShort counts runs that exit with 0 but leave a short file. In the case 512 with one
    // failure, run 1 fails by its status and runs 2 and 3 by size.
    const struct {
        uint16_t usKind;
        size_t ulFile;
        int iFails;
        int iResult;
        size_t ulTooShort;
    } astCases[] = {
        {0, 512, 0, -1, 3}, {1, 0, 0, -1, 3},   {0, 2047, 0, -1, 3},
        {0, 2048, 0, 0, 0}, {0, 512, 1, -1, 2}, {1, 5000, 2, 0, 0},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("kind " + std::to_string(stCase.usKind) + " file " +
                     std::to_string(stCase.ulFile));
        RunShell("rm -rf " + Host("/tmp") + " " + Host("/tool.*"));
        Log().Restart();
        Write("/source.bin", Pattern(stCase.ulFile));
        Write("/tool.fails", std::to_string(stCase.iFails) + "\n");
        ClearPauses();
        testing::internal::CaptureStdout();
        int iRet =
            UPDATE_GetRemoteFile(stCase.usKind, "127.0.0.1", "user", "pw", "Program.bin", "");
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, stCase.iResult);
        // The path is the device path and the size is written out as 2048, so a change of the head
        // length shows up here.
        const std::string strShort =
            "/tmp/Program.bin is " + std::to_string(stCase.ulFile) +
            " bytes after the transfer: too short to be a package (a package head alone is 2048 "
            "bytes).\n";
        EXPECT_EQ(CountOf(strOut, strShort), stCase.ulTooShort) << strOut;
        EXPECT_EQ(CountOf(strOut, "done!\n"), stCase.iResult == 0 ? 1U : 0U);
        if (stCase.iResult != 0) {
            // A short file costs a try and a pause just as a failing tool does.
            EXPECT_EQ(ToolRuns().size(), 3U);
            EXPECT_EQ(Pauses(1000000), std::vector<unsigned long long>(3, 1000000ULL));
            EXPECT_NE(strOut.find("load bin file failed! please try again!\n"), std::string::npos);
        }
        const char *pszTool = stCase.usKind == 0 ? "/usr/bin/tftp" : "/usr/bin/ftpget";
        // The script fails its first runs, so the failed ones are numbered from 1 to iFails. This
        // holds while iFails is at most the three tries.
        for (int i = 1; i <= stCase.iFails; ++i) {
            EXPECT_NE(Log().Text().find("load run " + std::to_string(i) +
                                        " of 3 failed: " + pszTool +
                                        " exited with status 1 (its own messages are in the log "
                                        "above)\n"),
                      std::string::npos)
                << Log().Text();
        }
        // A short file gets its own message and no "load run" line, so only the failures by exit
        // status are counted.
        EXPECT_EQ(CountOf(Log().Text(), "load run "), static_cast<size_t>(stCase.iFails));
    }
}

// What an earlier run left under the package's name and cannot be removed is logged; the run
// goes on and the tool writes the file over it.
TEST_F(FetchTest, ALeftoverPackageThatCannotBeRemovedIsLoggedAndTheRunGoesOn) {
    Write("/tmp/Program.bin", "left by an earlier run");
    PLATFORM_InjectFault(PLATFORM_FAULT_E::UNLINK, 1, EBUSY, {{}, "/tmp/Program.bin"});
    testing::internal::CaptureStdout();
    int iRet = UPDATE_GetRemoteFile(0, "127.0.0.1", "user", "pw", "Program.bin", "");
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, 0) << strOut;
    EXPECT_FALSE(PLATFORM_FaultPending(PLATFORM_FAULT_E::UNLINK));
    EXPECT_TRUE(Log().Logged("remove /tmp/Program.bin failed: Device or resource busy"))
        << Log().Text();
    EXPECT_EQ(ToolRuns().size(), 1U);
    EXPECT_EQ(Read("/tmp/Program.bin"), Read("/source.bin"));
}

// A TFTP server without the block-size option: the first run yields 512 bytes, the next one asks
// without the option and gets the package.
TEST_F(FetchTest, TftpAsksAgainWithoutTheBlockSizeOption) {
    Write("/source.bin", Pattern(300000));
    Write("/tool.noblksize", "");
    testing::internal::CaptureStdout();
    int iRet = UPDATE_GetRemoteFile(0, "127.0.0.1", "", "", "Program.bin", "");
    std::string strOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(iRet, 0) << strOut;
    EXPECT_EQ(Read("/tmp/Program.bin"), Pattern(300000));
    const auto vecRuns = ToolRuns();
    ASSERT_EQ(vecRuns.size(), 2U);
    EXPECT_NE(std::find(vecRuns[0].begin(), vecRuns[0].end(), "-b"), vecRuns[0].end());
    EXPECT_EQ(vecRuns[1].size(), vecRuns[0].size() - 2);
    EXPECT_EQ(std::find(vecRuns[1].begin(), vecRuns[1].end(), "-b"), vecRuns[1].end());
    EXPECT_EQ(std::find(vecRuns[1].begin(), vecRuns[1].end(), "8192"), vecRuns[1].end());
    EXPECT_EQ(vecRuns[1].back(), "127.0.0.1");
    EXPECT_EQ(CountOf(strOut, "/tmp/Program.bin is 512 bytes after the transfer"), 1U);
    EXPECT_NE(strOut.find("The next run asks without the block-size option.\n"), std::string::npos);
    // The log shows the command of the next run too.
    const std::string strLog = Log().Text();
    EXPECT_EQ(CountOf(strLog, "loading cmd: "), 2U);
    EXPECT_NE(strLog.find("-l /tmp/Program.bin 127.0.0.1\n"), std::string::npos) << strLog;
}

// The head read, for package sizes around the 256 and 2048 byte boundaries: the buffers hold the
// file's bytes and zeros after them, nothing is written past them, and the log line shows each
// buffer up to its end even when it holds no NUL byte.
TEST_F(FetchTest, ReadsTheHeadOfPackagesOfEverySize) {
    // Sizes below 2048 are read without an error: the end of the file is not a failure, and even
    // an empty package returns 0.
    for (size_t ulSize : {0UL, 1UL, 100UL, 255UL, 256UL, 257UL, 2047UL, 2048UL, 4096UL}) {
        SCOPED_TRACE("size " + std::to_string(ulSize));
        std::string strPackage = Pattern(ulSize);
        Write("/data/Program.bin", strPackage);
        Log().Restart();
        // Each buffer has 16 extra bytes: 15 '#' that must survive the read, and a final NUL so
        // that they can be compared as a string. The part to be filled starts as zeros because the
        // zeros expected after the file's bytes are the caller's own.
        std::vector<char> vecVersion(UPDATE_HEAD_VERSION_LEN + 16, '\0');
        std::vector<char> vecCompat(UPDATE_HEAD_COMPAT_LEN + 16, '\0');
        std::fill(vecVersion.begin() + UPDATE_HEAD_VERSION_LEN, vecVersion.end(), '#');
        std::fill(vecCompat.begin() + UPDATE_HEAD_COMPAT_LEN, vecCompat.end(), '#');
        vecVersion.back() = vecCompat.back() = '\0';

        // Kind 3 fetches nothing, so the head is read straight from the given path.
        ASSERT_EQ(UPDATE_GetVersionHead(3, "", "", "", "/data/Program.bin", "", vecVersion.data(),
                                        vecCompat.data()),
                  0);
        size_t ulVer = std::min<size_t>(ulSize, 256);
        // A size of 257 gives 256 version bytes and 1 list byte; 4096 gives 256 and the full 1792,
        // with the rest of the file left unread.
        size_t ulCompat = ulSize > 256 ? std::min<size_t>(ulSize - 256, 1792) : 0;
        EXPECT_EQ(std::string(vecVersion.data(), ulVer), strPackage.substr(0, ulVer));
        EXPECT_EQ(std::string(vecCompat.data(), ulCompat), strPackage.substr(ulVer, ulCompat));
        for (size_t i = ulVer; i < 256; ++i) ASSERT_EQ(vecVersion[i], '\0');
        for (size_t i = ulCompat; i < 1792; ++i) ASSERT_EQ(vecCompat[i], '\0');
        EXPECT_EQ(std::string(vecVersion.data() + 256), std::string(15, '#'));
        EXPECT_EQ(std::string(vecCompat.data() + 1792), std::string(15, '#'));
        std::string strLog = Log().Text();
        EXPECT_NE(strLog.find("open file:/data/Program.bin\n"), std::string::npos);
        EXPECT_NE(strLog.find("read head:" + strPackage.substr(0, ulVer) +
                              ", compatlist: " + strPackage.substr(ulVer, ulCompat) + "\n"),
                  std::string::npos);
        // The pattern holds no '#', so one in the log would mean that a text was printed past its
        // buffer into the guard bytes.
        EXPECT_EQ(strLog.find('#'), std::string::npos);
    }
}

TEST_F(FetchTest, ReadsTheFetchedPackageAfterTftpAndFtp) {
    for (uint16_t usKind : {0, 1}) {
        // With the earlier package gone, the head can come only from the fetch of this round.
        RunShell("rm -rf " + Host("/tmp/Program.bin"));
        char szVersion[256] = {0};
        char szCompat[1792] = {0};
        ASSERT_EQ(UPDATE_GetVersionHead(usKind, "127.0.0.1", "u", "p", "Program.bin", "", szVersion,
                                        szCompat),
                  0);
        EXPECT_EQ(std::string(szVersion, 256), Pattern(5000).substr(0, 256));
        // After a TFTP or FTP fetch the fixed local path is opened, not the name asked of the
        // server.
        EXPECT_NE(Log().Text().find("open file:/tmp/Program.bin\n"), std::string::npos);
    }
}

TEST_F(FetchTest, ReportsHeadReadFailures) {
    const std::string strPackage = Pattern(3000);
    Write("/data/Program.bin", strPackage);
    char szVersion[256] = {0};
    char szCompat[1792] = {0};

    std::string strOut = CaptureStdout([&] {
        EXPECT_EQ(
            UPDATE_GetVersionHead(3, "", "", "", "/data/missing.bin", "", szVersion, szCompat), -1);
    });
    EXPECT_NE(strOut.find("Get version failed (error No such file or directory)\n"),
              std::string::npos);

    // The open and then each read failing in turn: every one ends the head read with its message
    // and leaves no descriptor open; without a failure the head is read.
    int iRet = 0;
    // The callbacks share iRet and strOut by reference: the body fills them and the checks read
    // them. One object serves both sweeps, with only the fault kind and the failure check
    // exchanged in between.
    FaultSweep stSweep;
    // Clearing the version text keeps bytes from an earlier pass from satisfying the success
    // check.
    stSweep.fnPrep = [&] { std::memset(szVersion, 0, sizeof(szVersion)); };
    stSweep.fnBody = [&] {
        strOut = CaptureStdout([&] {
            iRet =
                UPDATE_GetVersionHead(3, "", "", "", "/data/Program.bin", "", szVersion, szCompat);
        });
    };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(std::string(szVersion, 256), strPackage.substr(0, 256));
    };
    stSweep.enKind = PLATFORM_FAULT_E::OPEN;
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_EQ(iRet, -1);
        // This is the errno text of EIO; the missing file above gave that of ENOENT.
        EXPECT_NE(strOut.find("Get version failed (error Input/output error)\n"), std::string::npos)
            << strOut;
    };
    RunFaultSweep(stSweep);
    stSweep.enKind = PLATFORM_FAULT_E::READ;
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_EQ(iRet, -1);
        EXPECT_NE(strOut.find("Read version file failed!\n"), std::string::npos) << strOut;
    };
    // The version text and the compatibility list are read on their own.
    EXPECT_GE(RunFaultSweep(stSweep), 2U);

    // A fetch that fails three times: the head read adds its own line.
    Write("/tool.fails", "3\n");
    // The earlier head reads logged "open file:", so the absence tested at the end needs a fresh
    // log.
    Log().Restart();
    EXPECT_EQ(UPDATE_GetVersionHead(0, "127.0.0.1", "", "", "Program.bin", "", szVersion, szCompat),
              -1);
    std::string strLog = Log().Text();
    size_t ulFailed = strLog.find("load bin file failed! please try again!\n");
    ASSERT_NE(ulFailed, std::string::npos);
    // Searching from ulFailed proves the order: the head read's line comes after the fetch's final
    // message.
    EXPECT_NE(strLog.find("Get remote bin file failed.\n", ulFailed), std::string::npos);
    EXPECT_EQ(strLog.find("open file:"), std::string::npos);
}

TEST_F(FetchTest, CloudKindTakesAnExistingPackageWithoutDownloading) {
    // The small letters set this package apart from source.bin. At 400 bytes it is shorter than a
    // head, yet it is accepted: the size check after a tool run does not apply to kind 5.
    Write("/tmp/Program.bin", Pattern(400, 'a'));
    char szVersion[256] = {0};
    char szCompat[1792] = {0};
    ASSERT_EQ(UPDATE_GetVersionHead(5, "", "", "", "/tmp/Program.bin", "http://127.0.0.1:1/none",
                                    szVersion, szCompat),
              0);
    EXPECT_EQ(std::string(szVersion, 256), Pattern(400, 'a').substr(0, 256));
    // No status file and no recorded tool run show that neither the download nor a transfer tool
    // was started.
    EXPECT_FALSE(Exists("/tmp/download_stat.log"));
    EXPECT_TRUE(ToolRuns().empty());
}

}  // namespace
