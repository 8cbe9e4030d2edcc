/*
 * Checks the command runner's limits, word splitting and log text by running /bin/true and /bin/sh
 * for real and comparing the return values and the captured standard output.
 */
#include "common/exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// n words of the given length after "/bin/true", which ignores them.
std::string TrueLine(size_t ulWords, size_t ulLen, const char *pszSep = " ") {
    // TrueLine(2, 3) gives "/bin/true www www", 9 + 2 * 4 = 17 characters. The program is a word
    // too, so 29 added words reach the limit of 30.
    std::string strLine = "/bin/true";
    for (size_t i = 0; i < ulWords; ++i) {
        strLine += pszSep;
        strLine.append(ulLen, 'w');
    }
    return strLine;
}

// Where two lines are joined, substr(9) cuts the second "/bin/true". One more letter than in the
// 511 case gives 9 + 7 * 64 + 55 = 512, the first refused length.
TEST(RunCmd, LimitsOfTheCommandRunner) {
    struct Case {
        const char *pszName;
        std::string strLine;
        int iRet;
        std::string strOut;
    } astCases[] = {
        // "/bin/true" and 7 words of 63, one of 53: 9 + 7 * 64 + 54 = 511 characters.
        {"511 characters", TrueLine(7, 63) + TrueLine(1, 53).substr(9), 0, ""},
        {"512 characters", TrueLine(7, 63) + TrueLine(1, 54).substr(9), -1,
         "Invalid argument: cmd len 512\n"},
        {"30 words", TrueLine(29, 1), 0, ""},
        {"31 words", TrueLine(30, 2), -1, "Invalid argument: arg num 30 arg len 2\n"},
        {"a word of 63", TrueLine(1, 63), 0, ""},
        {"a word of 64 at index 2", TrueLine(1, 1) + TrueLine(1, 64).substr(9) + " c", -1,
         "Invalid argument: arg num 2 arg len 64\n"},
        {"runs of blanks and tabs separate once", TrueLine(29, 1, " \t "), 0, ""},
        {"nothing but blanks and tabs", " \t  ", 1,
         "Failed to exe cmd No such file or directory\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        // A new capture for each case, so its text holds that case's output alone.
        StdoutCapture stCapture;
        EXPECT_EQ(FUNC_RunCmd(stCase.strLine.c_str()), stCase.iRet);
        EXPECT_EQ(stCapture.Text(), stCase.strOut);
    }
}

TEST(RunWords, EachWordIsOneArgumentAndTheLimitsHold) {
    // The shell gets "exit 3" as one word: split at its blank it would exit with 0.
    EXPECT_EQ(FUNC_RunWords({"/bin/sh", "-c", "exit 3"}, 16), 3);
    StdoutCapture stCapture;
    // The same words as above: the stated length alone refuses them.
    EXPECT_EQ(FUNC_RunWords({"/bin/sh", "-c", "exit 3"}, 512), -1);
    // The stated length 62 passes, so the refusal comes from the 31st word, index 30.
    std::vector<std::string> astrWords(31, "w");
    astrWords[0] = "/bin/true";
    EXPECT_EQ(FUNC_RunWords(astrWords, 62), -1);
    EXPECT_EQ(stCapture.Text(),
              "Invalid argument: cmd len 512\nInvalid argument: arg num 30 arg len 1\n");
}

TEST(CommandText, PlainOrQuotedWords) {
    const std::vector<std::string> astrWords = {
        "/tmp/busybox", "-local",    "/data/a b",     "it's", "",
        "x;y",          "$(reboot)", "a=b%c@d+e,f:g", "*"};
    // The empty word shows as two blanks in a row; only the quoted form makes it visible.
    EXPECT_EQ(FUNC_CommandText(astrWords, false),
              "/tmp/busybox -local /data/a b it's  x;y $(reboot) a=b%c@d+e,f:g *");
    EXPECT_EQ(FUNC_CommandText(astrWords, true),
              "/tmp/busybox -local '/data/a b' 'it'\\''s' '' 'x;y' '$(reboot)' a=b%c@d+e,f:g '*'");
    // Only the blank separates here, so the tab stays inside its word.
    EXPECT_EQ(FUNC_SplitWords("  all  -f -w\tx ", " "),
              (std::vector<std::string>{"all", "-f", "-w\tx"}));
}

}  // namespace
