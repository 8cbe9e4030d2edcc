/*
 * Runs the flashcp and flash_eraseall applets against emulated flash devices and checks their exit
 * status, exact output and effect on the flash. A test creates a device and input files in the
 * device root, RunApplet forks a child for the applet, and the parent then reads the captured
 * output, the device's bytes and its erase and write counters. This works across the two processes
 * because the emulated flash and its counters are kept outside the child's memory. The last test
 * needs no device: it drives FUNC_FullRead and FUNC_FullWrite over a pipe while signals arrive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mtdtools/mtdtools.h"
#include "mtdtools/xfuncs.h"
#include "platform/device.h"
#include "platform/mtd.h"
#include "tests/unit/support.h"

namespace {

// The result of one applet run. A status of -1 means that the child did not exit normally, for
// example because a signal killed it; it cannot be confused with an exit status, which lies in 0
// to 255.
struct AppletRun {
    int iStatus = -1;
    std::string strOut;
    std::string strErr;
};

// Runs an applet in a child process (its errors end the process) and collects what it printed.
AppletRun RunApplet(int (*pfnMain)(int, char **), std::vector<std::string> astrArgs,
                    const std::string &strDir) {
    std::string strOut = strDir + "/applet.out";
    std::string strErr = strDir + "/applet.err";
    // Text still buffered in the parent would be copied by fork, and the child's own flush would
    // then write it into the applet's captured output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both files are reused by each run in the same directory, so they are truncated here;
        // otherwise the tail of a longer earlier output would remain.
        int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int iErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(iOut, 1);
        dup2(iErr, 2);
        std::vector<char *> apszArgv;
        // The pointers refer to the strings in astrArgs, which stay alive until the child exits.
        // The closing null follows the argv convention and is not counted in argc.
        for (auto &strArg : astrArgs) apszArgv.push_back(strArg.data());
        apszArgv.push_back(nullptr);
        int iRet = pfnMain(static_cast<int>(astrArgs.size()), apszArgv.data());
        // _exit does not flush stdio, so buffered applet output would be lost without this. _exit
        // is used because a plain exit would run the exit handlers and static destructors the
        // child inherited from the test program.
        std::fflush(nullptr);
        _exit(iRet);
    }
    AppletRun stRun;
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    stRun.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    stRun.strOut = testsupport::ReadFile(strOut);
    stRun.strErr = testsupport::ReadFile(strErr);
    return stRun;
}

// Fixture whose helpers create devices and files under m_strDir and return their full paths, which
// the tests pass to the applets as operands.
class AppletTest : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        // Inside the test's device root, so the seam's paths name these.
        m_strDir = Host("/tmp");
    }
    // Kind, size, erase size and write size are set here and overwrite whatever stDesc holds for
    // them, so a test fills in only the faults it wants, such as bad blocks, locked ranges or
    // stuck cells.
    std::string Device(const char *pszName, bool bNand, uint32_t ulSize, uint32_t ulErase,
                       PLATFORM_MTD_DESC_S stDesc = {}) {
        stDesc.bNand = bNand;
        stDesc.ulSize = ulSize;
        stDesc.ulEraseSize = ulErase;
        stDesc.ulWriteSize = bNand ? 2048 : 1;
        std::string strPath = m_strDir + "/" + pszName;
        EXPECT_EQ(PLATFORM_MtdCreateEmulated(strPath, stDesc), 0);
        return strPath;
    }
    std::string File(const char *pszName, const std::string &strData) {
        std::string strPath = m_strDir + "/" + pszName;
        std::ofstream(strPath, std::ios::binary) << strData;
        return strPath;
    }
    // The mask keeps each byte in 0 to 127, so no pattern byte can be mistaken for an erased 0xFF.
    // With seed 7 the data starts 7, 38, 69, 100, 3. The sequence repeats after 128 bytes.
    static std::string Pattern(size_t ulLen, unsigned uiSeed = 7) {
        std::string strData(ulLen, '\0');
        for (size_t i = 0; i < ulLen; ++i) strData[i] = static_cast<char>((i * 31 + uiSeed) & 0x7F);
        return strData;
    }
    // The applet's name goes in front as argv[0], so tests list only options and operands.
    AppletRun Flashcp(std::vector<std::string> astrArgs) {
        astrArgs.insert(astrArgs.begin(), "flashcp");
        return RunApplet(FUNC_FlashcpMain, astrArgs, m_strDir);
    }
    AppletRun Eraseall(std::vector<std::string> astrArgs) {
        astrArgs.insert(astrArgs.begin(), "flash_eraseall");
        return RunApplet(FUNC_FlashEraseallMain, astrArgs, m_strDir);
    }
    // A character device that is no flash, inside the temp dir.
    std::string NullDevice() {
        // Major 1, minor 3 is the null device on Linux. Creating the node takes the privilege to
        // make device files; without it the expectation fails here.
        std::string strPath = m_strDir + "/null";
        EXPECT_EQ(mknod(strPath.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        return strPath;
    }
    std::string m_strDir;
};

// Expected for -h, an unknown option and an option without its value, and also for -v, although
// the text itself lists -v.
const char *const kUsage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

// The 20480 bytes are two chunks of 8192 and one of 4096. Progress is printed before each chunk,
// hence 0, 8 and 16 of 20 kB, and the last figure is 80%, not 100%. The whole image fits in one 64
// KiB erase block, so one erase is counted.
TEST_F(AppletTest, FlashcpCopiesTwoAndAHalfChunksWithProgress) {
    std::string strDev = Device("nor", false, 0x40000, 0x10000);
    std::string strData = Pattern(20480);
    std::string strFile = File("img", strData);
    AppletRun stRun = Flashcp({"-l", "20480", strFile, strDev});
    ASSERT_EQ(stRun.iStatus, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strErr, "");
    EXPECT_EQ(
        stRun.strOut,
        "\rErasing block: 1/1 (100%) \n"
        "\rWriting kb: 0/20 (0%) \rWriting kb: 8/20 (40%) \rWriting kb: 16/20 (80%) \n"
        "\rVerifying kb: 0/20 (0%) \rVerifying kb: 8/20 (40%) \rVerifying kb: 16/20 (80%) \n");
    std::string strFlash = testsupport::ReadFile(strDev);
    EXPECT_EQ(strFlash.substr(0, 20480), strData);
    EXPECT_EQ(strFlash.substr(20480), std::string(0x40000 - 20480, '\xFF'));
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strDev, &stDesc), 0);
    EXPECT_EQ(stDesc.ulEraseCount, 1u);
}

TEST_F(AppletTest, FlashcpNumbersAreBaseZeroAndSelectTheRange) {
    std::string strData = Pattern(0x6000);
    std::string strFile = File("img", strData);
    // The three spellings are the same number in hexadecimal, decimal and octal: 010000 is 8 to
    // the 4th power, 4096. The flash offset 0x10000 is the start of the second erase block.
    for (const char *pszValue : {"0x1000", "4096", "010000"}) {
        std::string strDev = Device("nor", false, 0x40000, 0x10000);
        AppletRun stRun =
            Flashcp({"-g", pszValue, "-l", pszValue, "-o", "0x10000", strFile, strDev});
        ASSERT_EQ(stRun.iStatus, 0) << pszValue << stRun.strErr;
        std::string strFlash = testsupport::ReadFile(strDev);
        EXPECT_EQ(strFlash.substr(0x10000, 0x1000), strData.substr(0x1000, 0x1000)) << pszValue;
        // Nothing outside the named range changed.
        EXPECT_EQ(strFlash.substr(0, 0x10000), std::string(0x10000, '\xFF')) << pszValue;
        EXPECT_EQ(strFlash.substr(0x11000), std::string(0x40000 - 0x11000, '\xFF')) << pszValue;
    }
}

TEST_F(AppletTest, FlashcpFailuresEndWithTheirMessageAndStatusOne) {
    std::string strDev = Device("nor", false, 0x40000, 0x10000);
    std::string strData = Pattern(0x3000);
    std::string strFile = File("img", strData);
    std::string strEmpty = File("empty", "");
    std::string strPlain = File("plain", std::string(0x40000, '\xFF'));
    // The first offset, 0x1000, is not a multiple of the 0x10000 erase size. The second range
    // starts in the last block and runs past the device's end at 0x40000, so its first erase
    // succeeds and the next one fails. With -g 0x1000 only 0x2000 of the 0x3000 bytes asked for
    // are left in the file.
    struct Case {
        std::vector<std::string> astrArgs;
        std::string strErr;
    } astCases[] = {
        {{"-v", strFile, strDev}, kUsage},
        {{"-h"}, kUsage},
        {{"-g"}, kUsage},
        {{"-x", strFile, strDev}, kUsage},
        {{"-o", "0x1000", strFile, strDev},
         "update: erase error at 0x1000 on " + strDev + " (error Invalid argument)\n"},
        {{"-o", "0x30000", "-l", "0x20000", strFile, strDev},
         "update: erase error at 0x40000 on " + strDev + " (error Invalid argument)\n"},
        // The length is the file's size whatever the offset, so the read runs short.
        {{"-g", "0x1000", strFile, strDev}, "update: short read\n"},
        {{"-l", "0x4000", strFile, strDev}, "update: short read\n"},
        {{m_strDir + "/missing", strDev},
         "update: can't open '" + m_strDir + "/missing' (error No such file or directory)\n"},
        {{strFile}, "update: can't open '' (error No such file or directory)\n"},
        {{strFile, strPlain}, "update: " + strPlain + " is not a MTD flash device\n"},
    };
    // The cases share one device and run in order, so the flash check after the loop covers their
    // combined effect.
    for (const auto &stCase : astCases) {
        AppletRun stRun = Flashcp(stCase.astrArgs);
        EXPECT_EQ(stRun.iStatus, 1) << stCase.strErr;
        EXPECT_EQ(stRun.strErr, stCase.strErr);
    }
    // None of them wrote outside what the erase had reached: the second block up is still erased
    // and a plain file named as the device is untouched.
    EXPECT_EQ(testsupport::ReadFile(strDev).substr(0x10000), std::string(0x30000, '\xFF'));
    EXPECT_EQ(testsupport::ReadFile(strPlain), std::string(0x40000, '\xFF'));
    (void)strEmpty;
}

// The three line ends belong to the erase, write and verify phases, each of which has no step to
// report. Both counters staying at 0 shows that a zero length does not touch the flash.
TEST_F(AppletTest, FlashcpOfAnEmptyFilePrintsOnlyLineEnds) {
    std::string strDev = Device("nor", false, 0x20000, 0x10000);
    AppletRun stRun = Flashcp({"-l", "0", File("empty", ""), strDev});
    EXPECT_EQ(stRun.iStatus, 0);
    EXPECT_EQ(stRun.strOut, "\n\n\n");
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strDev, &stDesc), 0);
    EXPECT_EQ(stDesc.ulEraseCount, 0u);
    EXPECT_EQ(stDesc.ulWriteCount, 0u);
}

TEST_F(AppletTest, FlashcpVerifyCatchesProgrammingOverUnerasedCells) {
    // Worn cells in the second chunk keep their cleared bits through the erase; the write can
    // only clear bits, so the read-back differs there.
    PLATFORM_MTD_DESC_S stDesc;
    // Four stuck bytes at 0x2064, inside the chunk that starts at 0x2000. They are programmed to
    // zero below, before the applet runs, since stuck cells matter only once their bits are
    // cleared.
    stDesc.astStuck = {{0x2000 + 100, 4}};
    std::string strDev = Device("nor", false, 0x20000, 0x10000, stDesc);
    {
        int iFd = PLATFORM_MtdOpen(strDev.c_str(), O_RDWR);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(PLATFORM_MtdLseek(iFd, 0x2000 + 100, SEEK_SET), 0x2000 + 100);
        ASSERT_EQ(PLATFORM_MtdWrite(iFd, "\0\0\0\0", 4), 4);
        close(iFd);
    }
    AppletRun stRun = Flashcp({File("img", Pattern(0x5000, 1) + ""), strDev});
    EXPECT_EQ(stRun.iStatus, 1);
    // The message gives the start of the differing chunk, not the differing byte. The image has 29
    // at offset 0x2064, which cannot be programmed into a cell that stays at 0.
    EXPECT_EQ(stRun.strErr, "update: verification mismatch at 0x2000\n");
    // The write pass itself completed.
    EXPECT_NE(stRun.strOut.find("Writing kb: 16/20 (80%) \n"), std::string::npos);
}

TEST_F(AppletTest, FlashcpReportsAShortWriteWithTheRangeOffset) {
    PLATFORM_MTD_DESC_S stDesc;
    // The second write is told to fail. The first one covers 0 to 0x1FFF, so the error is expected
    // at 0x2000.
    stDesc.ulFailWrite = 2;
    std::string strDev = Device("nor", false, 0x20000, 0x10000, stDesc);
    AppletRun stRun = Flashcp({File("img", Pattern(0x5000)), strDev});
    EXPECT_EQ(stRun.iStatus, 1);
    EXPECT_EQ(stRun.strErr, "update: write error at 0x2000 on " + strDev +
                                ", write returned -1 (error Input/output error)\n");
}

TEST_F(AppletTest, EraseallSkipsNandBadBlocksAndEndsAtHundredPercent) {
    PLATFORM_MTD_DESC_S stDesc;
    // The device has 16 blocks of 0x20000, and this is block 9. Progress therefore goes from 8 of
    // 16 (50%) straight to 10 of 16, 62.5% cut to 62.
    stDesc.aulBadBlocks = {0x120000};
    std::string strDev = Device("nand", true, 0x200000, 0x20000, stDesc);
    {
        // Data everywhere, written behind the emulation's back so the bad block holds some too.
        std::ofstream(strDev, std::ios::binary) << std::string(0x200000, '\0');
    }
    AppletRun stRun = Eraseall({strDev, "ignored"});
    ASSERT_EQ(stRun.iStatus, 0) << stRun.strErr;
    EXPECT_EQ(stRun.strErr, "");
    EXPECT_NE(stRun.strOut.find("\rErasing 128 Kibyte @ 100000 - 50% complete."
                                "update: \nSkipping bad block at 0x00120000\n"
                                "\rErasing 128 Kibyte @ 140000 - 62% complete."),
              std::string::npos)
        << stRun.strOut;
    EXPECT_EQ(stRun.strOut.find("@ 120000"), std::string::npos);
    std::string strTail = "\rErasing 128 Kibyte @ 200000 - 100% complete.\n";
    ASSERT_GE(stRun.strOut.size(), strTail.size());
    EXPECT_EQ(stRun.strOut.substr(stRun.strOut.size() - strTail.size()), strTail);
    // The zeros written beforehand tell the blocks apart: erased ones read 0xFF, and the skipped
    // bad block still holds its zeros.
    std::string strFlash = testsupport::ReadFile(strDev);
    EXPECT_EQ(strFlash.substr(0, 0x120000), std::string(0x120000, '\xFF'));
    EXPECT_EQ(strFlash.substr(0x120000, 0x20000), std::string(0x20000, '\0'));
    EXPECT_EQ(strFlash.substr(0x140000), std::string(0xC0000, '\xFF'));
}

TEST_F(AppletTest, EraseallWithoutBadBlockSupport) {
    // NOR: the first query turns checking off and every block is erased.
    std::string strNor = Device("nor", false, 0x80000, 0x10000);
    std::ofstream(strNor, std::ios::binary) << std::string(0x80000, '\0');
    AppletRun stRun = Eraseall({strNor});
    ASSERT_EQ(stRun.iStatus, 0) << stRun.strErr;
    EXPECT_EQ(testsupport::ReadFile(strNor), std::string(0x80000, '\xFF'));
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strNor, &stDesc), 0);
    EXPECT_EQ(stDesc.ulEraseCount, 8u);
    // The last of the 8 blocks starts at 0x70000, and 7 of 8 is 87.5%, printed as 87.
    EXPECT_NE(stRun.strOut.find("\rErasing 64 Kibyte @ 70000 - 87% complete."), std::string::npos);

    // NAND whose driver has no bad-block table: nothing erased, status 1.
    PLATFORM_MTD_DESC_S stNoBbt;
    stNoBbt.bNoBbt = true;
    std::string strNand = Device("nand", true, 0x80000, 0x20000, stNoBbt);
    std::ofstream(strNand, std::ios::binary) << std::string(0x80000, '\0');
    stRun = Eraseall({strNand});
    EXPECT_EQ(stRun.iStatus, 1);
    EXPECT_EQ(stRun.strErr, "update: bad block check not available\n");
    EXPECT_EQ(testsupport::ReadFile(strNand), std::string(0x80000, '\0'));
}

TEST_F(AppletTest, EraseallFailuresEndWithTheirMessageAndStatusOne) {
    std::string strPlain = File("plain", "x");
    PLATFORM_MTD_DESC_S stLocked;
    // Only the second of the two blocks is locked, so the first can be erased before the applet
    // fails.
    stLocked.astLocked = {{0x10000, 0x10000}};
    std::string strLocked = Device("locked", false, 0x20000, 0x10000, stLocked);
    struct Case {
        std::vector<std::string> astrArgs;
        std::string strErr;
    } astCases[] = {
        {{strPlain}, "update: " + strPlain + ": not a char device\n"},
        {{}, "update: can't open '' (error No such file or directory)\n"},
        {{strLocked}, "update: ioctl 0x40084d02 failed (error Read-only file system)\n"},
        {{NullDevice()},
         "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"},
    };
    // The null device gets past the character device check that stops the plain file, and fails
    // only when asked for a flash ioctl.
    for (const auto &stCase : astCases) {
        AppletRun stRun = Eraseall(stCase.astrArgs);
        EXPECT_EQ(stRun.iStatus, 1) << stCase.strErr;
        EXPECT_EQ(stRun.strErr, stCase.strErr);
    }
}

// Changed inside a signal handler and read by the test, hence atomic.
std::atomic<int> g_iSignals{0};
void CountSignal(int) { ++g_iSignals; }

TEST(FullReadWrite, RepeatCallsInterruptedBySignals) {
    struct sigaction stAct {};
    stAct.sa_handler = CountSignal;  // no SA_RESTART: a blocked read returns EINTR
    struct sigaction stOld {};
    // The handler must be in place before the writer thread starts, because the default action of
    // SIGUSR1 ends the whole process.
    ASSERT_EQ(sigaction(SIGUSR1, &stAct, &stOld), 0);
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    // Taken before the writer thread exists, so that pthread_kill interrupts the thread that is
    // reading and not the writer.
    pthread_t stReader = pthread_self();
    g_iSignals = 0;
    std::thread stWriter([&] {
        // The pauses give the reader time to block again, so a signal is likely to arrive in the
        // middle of a read: first with nothing received, later after the first four bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(stReader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(FUNC_FullWrite(aiPipe[1], "abcd", 4), 4);
        pthread_kill(stReader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(FUNC_FullWrite(aiPipe[1], "efgh", 4), 4);
        // The reader asks for 12 bytes and gets 8; without this close it would wait for the
        // remaining 4 forever.
        close(aiPipe[1]);
    });
    // At most 12 of the 16 zeroed bytes are filled, so the string comparison finds a terminator.
    char szBuf[16] = {0};
    EXPECT_EQ(FUNC_FullRead(aiPipe[0], szBuf, 12), 8);  // ends at end of file
    // The thread uses locals of this test by reference, so it has to finish before they go out of
    // scope.
    stWriter.join();
    EXPECT_STREQ(szBuf, "abcdefgh");
    EXPECT_GE(g_iSignals.load(), 1);
    // Nothing read and an error: the error result.
    EXPECT_EQ(FUNC_FullRead(-1, szBuf, 4), -1);
    close(aiPipe[0]);
    // Puts the earlier SIGUSR1 action back so that later tests in this process do not inherit the
    // counter.
    sigaction(SIGUSR1, &stOld, nullptr);
}

}  // namespace
