#include "run/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "acquire/landing.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// Answer and echo are separate fields because they differ once something is erased: "yx\b" leaves
// the answer "y", while the echo keeps "yx" and adds "\b \b" to wipe the character on the screen.
struct AnswerCase {
    const char *pszName;
    std::string strInput;
    std::string strAnswer;
    std::string strEcho;
    int iResult;
};

class ReadAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswerTest, StoresAndEchoesOnlyWhatTheTableKeeps) {
    const AnswerCase &stCase = GetParam();
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    // Nobody reads yet, so the input must fit the pipe's own buffer; the longest case is 601
    // bytes.
    ASSERT_EQ(::write(aiPipe[1], stCase.strInput.data(), stCase.strInput.size()),
              static_cast<ssize_t>(stCase.strInput.size()));
    ::close(aiPipe[1]);  // the end of input follows the bytes

    char szAnswer[UPDATE_ANSWER_LEN];
    // Filled with non-zero bytes, so the comparison with strAnswer holds only if the reader ends
    // the text itself.
    std::memset(szAnswer, 'Z', sizeof(szAnswer));
    int iRet;
    std::string strEcho;
    {
        // The echo is taken while the capture is still in place, and the block closes before the
        // checks, which print their failures to the real standard output.
        StdoutCapture stOut;
        StreamSwap stIn(STDIN_FILENO, aiPipe[0]);
        iRet = UPDATE_ReadAnswer(szAnswer);
        strEcho = stOut.Text();
    }
    ::close(aiPipe[0]);
    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_EQ(std::string(szAnswer), stCase.strAnswer);
    EXPECT_EQ(strEcho, stCase.strEcho);
}

// Longer than the 511 characters that fit beside the terminator: in CapAt511 the last 89 appear
// neither in the answer nor in the echo, and the carriage return after them still ends the line
// with 0.
const std::string kLong(600, 'a');

// ESC, '[' and a letter vanish together as a cursor key, but a letter straight after ESC is kept,
// and a '[' is dropped even without ESC, so "[y]" gives "y]". The ESC literal is split before "A"
// because 'A' is a hex digit and would otherwise become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswerTest,
    ::testing::Values(
        AnswerCase{"Yes", "yes\r", "yes", "yes", 0},
        AnswerCase{"BackspaceErases", "yx\b\r", "y", "yx\b \b", 0},
        AnswerCase{"BackspaceOnEmptyIgnored", "\b\by\r", "y", "y", 0},
        AnswerCase{"CursorKeysLeaveNothing", "\x1b[A\x1b[By\x1b[C\x1b[D\r", "y", "y", 0},
        AnswerCase{"LetterWithoutBracketKept",
                   "\x1b"
                   "A\r",
                   "A", "A", 0},
        AnswerCase{"BracketAloneIgnored", "[y]\r", "y]", "y]", 0},
        AnswerCase{"ControlsAndHighBytesIgnored", "\ny\x7f\x80\xff\t\r", "y", "y", 0},
        AnswerCase{"StopsAtCarriageReturn", "n\ry\r", "n", "n", 0},
        AnswerCase{"CapAt511", kLong + "\r", std::string(511, 'a'), std::string(511, 'a'), 0},
        AnswerCase{"EndOfInputKeepsWhatWasRead", "y", "y", "y", -1},
        AnswerCase{"EmptyInput", "", "", "", -1}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) {
        // gtest builds the test's name from this, so names must be unique within the table and
        // hold only letters and digits.
        return std::string(info.param.pszName);
    });

// The reader has to return on an error, not retry for ever, and has to hand back an empty answer.
TEST(ReadAnswerTest, ReadErrorEndsTheAnswer) {
    // A write-only descriptor in place of standard input: every read fails with EBADF.
    int iFd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(iFd, 0);
    // Old text that must be gone afterwards; a "yes" left from an earlier question would otherwise
    // look like a new answer.
    char szAnswer[UPDATE_ANSWER_LEN] = "previous";
    int iRet;
    {
        StreamSwap stIn(STDIN_FILENO, iFd);
        iRet = UPDATE_ReadAnswer(szAnswer);
    }
    ::close(iFd);
    EXPECT_EQ(iRet, -1);
    EXPECT_STREQ(szAnswer, "");
}

// strTyped holds the keys as a terminal in raw mode delivers them, so Enter is "\r".
struct ConfirmCase {
    const char *pszName;
    std::string strTyped;
    int iResult;
};

class ConfirmUbootTest : public ::testing::TestWithParam<ConfirmCase> {};

// The answer arrives on a terminal; the terminal's mode is the same afterwards.
TEST_P(ConfirmUbootTest, OnTerminalConfirmsExactlyYesOrY) {
    const ConfirmCase &stCase = GetParam();
    int iMaster = -1;
    int iSlave = -1;
    // The test types on the master side; the slave side becomes standard input and is a real
    // terminal to the code under test.
    ASSERT_EQ(::openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
    termios stBefore{};
    ASSERT_EQ(::tcgetattr(iSlave, &stBefore), 0);
    // Echo must be on at the start; otherwise the later comparison could not show that a mode with
    // echo switched off was undone.
    ASSERT_TRUE(stBefore.c_lflag & ECHO);

    // Typed after the prompt (TCSAFLUSH drops what was typed before the raw mode was set).
    std::thread thTyper([&] {
        // Waits for canonical mode to go off, at most 200 times 5 ms, about one second. After that
        // it types anyway, so the thread ends even if the mode never changes.
        for (int i = 0; i < 200; ++i) {
            termios stNow{};
            if (::tcgetattr(iSlave, &stNow) == 0 && !(stNow.c_lflag & ICANON)) break;
            ::usleep(5000);
        }
        ::write(iMaster, stCase.strTyped.data(), stCase.strTyped.size());
    });
    int iRet;
    std::string strOut;
    {
        StdoutCapture stOut;
        StreamSwap stIn(STDIN_FILENO, iSlave);
        iRet = UPDATE_ConfirmUboot();
        strOut = stOut.Text();
    }
    // The thread uses both descriptors and the local variables by reference, so it must end before
    // they are closed or go out of scope.
    thTyper.join();
    termios stAfter{};
    ASSERT_EQ(::tcgetattr(iSlave, &stAfter), 0);
    ::close(iMaster);
    ::close(iSlave);

    EXPECT_EQ(iRet, stCase.iResult);
    // Local, input and output flags are compared one by one; a mode left raw would show up here.
    EXPECT_EQ(stAfter.c_lflag, stBefore.c_lflag);
    EXPECT_EQ(stAfter.c_iflag, stBefore.c_iflag);
    EXPECT_EQ(stAfter.c_oflag, stBefore.c_oflag);
    // rfind with position 0 tests only the start of the text, so whatever is printed after the
    // prompt, such as the echo, does not matter.
    EXPECT_EQ(strOut.rfind("\r\nplease make sure the device will not be powered off or rebooted "
                           "while updating!\r\nplease confirm (y/n):",
                           0),
              0u)
        << strOut;
}

// The match is exact and case-sensitive, and is made on the edited line: "yx" with the x erased
// confirms, "y" with a blank after it does not.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConfirmUbootTest,
    ::testing::Values(ConfirmCase{"Yes", "yes\r", 0}, ConfirmCase{"Y", "y\r", 0},
                      ConfirmCase{"TypedYxBackspace", "yx\b\r", 0},
                      ConfirmCase{"UpperCase", "YES\r", -1}, ConfirmCase{"UpperY", "Y\r", -1},
                      ConfirmCase{"TrailingBlank", "y \r", -1}, ConfirmCase{"Empty", "\r", -1},
                      ConfirmCase{"No", "n\r", -1}),
    [](const ::testing::TestParamInfo<ConfirmCase> &info) {
        return std::string(info.param.pszName);
    });

// Standard input closed (not a terminal, at its end): refused at once, even after a "y".
TEST(ConfirmUbootTest, ClosedInputRefusesWithoutWaiting) {
    // None of these inputs has a carriage return, so the reader ends with -1 even when the text is
    // a complete "yes".
    for (const char *pszInput : {"", "y", "yes"}) {
        int aiPipe[2];
        ASSERT_EQ(::pipe(aiPipe), 0);
        ASSERT_EQ(::write(aiPipe[1], pszInput, std::strlen(pszInput)),
                  static_cast<ssize_t>(std::strlen(pszInput)));
        ::close(aiPipe[1]);
        int iRet;
        {
            StdoutCapture stOut;
            StreamSwap stIn(STDIN_FILENO, aiPipe[0]);
            iRet = UPDATE_ConfirmUboot();
        }
        ::close(aiPipe[0]);
        EXPECT_EQ(iRet, -1) << pszInput;
    }
}

// One request and the two names expected from it; pszPath counts as the request's own directory
// when usPathFlag is 1.
struct PathCase {
    uint16_t usPathFlag;
    uint16_t usTransType;
    const char *pszPath;
    const char *pszRemote;
    const char *pszBin;
};

// With the flag set, types 3 and 5 use the request's directory for both names, while 0, 1 and 4
// use it only for the remote one and keep the package in /tmp. The slash is added without looking
// at the path's end, so "/tmp/" gives "/tmp//Program.bin".
TEST(GetFilePathTest, RemoteNameAndLocalPackageByKind) {
    const PathCase astCases[] = {
        {0, 0, "", "Program.bin", "/tmp/Program.bin"},
        {0, 1, "", "Program.bin", "/tmp/Program.bin"},
        {0, 3, "", "Program.bin", "/tmp/Program.bin"},
        {0, 5, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        {1, 0, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {1, 1, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {1, 4, "fw", "fw/Program.bin", "/tmp/Program.bin"},
        {1, 3, "/data", "/data/Program.bin", "/data/Program.bin"},
        {1, 5, "/mnt", "/mnt/Program.bin", "/mnt/Program.bin"},
        {1, 3, "/tmp/", "/tmp//Program.bin", "/tmp//Program.bin"},
    };
    for (const auto &stCase : astCases) {
        UPDATE_PARAM_S stParam{};
        stParam.PathFlag = stCase.usPathFlag;
        stParam.TransType = stCase.usTransType;
        std::snprintf(stParam.path, sizeof(stParam.path), "%s", stCase.pszPath);
        char szRemote[UPDATE_PATH_LEN];
        char szBin[UPDATE_PATH_LEN];
        UPDATE_GetFilePath(&stParam, szRemote, szBin);
        EXPECT_STREQ(szRemote, stCase.pszRemote) << stCase.usTransType << " " << stCase.pszPath;
        EXPECT_STREQ(szBin, stCase.pszBin) << stCase.usTransType << " " << stCase.pszPath;
    }
}

// Type 3 with the flag set yields the same joined string twice, so both names must be cut at the
// same place, leaving room for the terminator in 512 bytes.
TEST(GetFilePathTest, LongPathIsCutAt511) {
    UPDATE_PARAM_S stParam{};
    stParam.PathFlag = 1;
    stParam.TransType = 3;
    // The last byte stays zero from the initialisation above and ends the path.
    std::memset(stParam.path, 'd', sizeof(stParam.path) - 1);
    char szRemote[UPDATE_PATH_LEN];
    char szBin[UPDATE_PATH_LEN];
    UPDATE_GetFilePath(&stParam, szRemote, szBin);
    EXPECT_EQ(std::strlen(szRemote), 511u);
    EXPECT_STREQ(szRemote, szBin);
}

}  // namespace
