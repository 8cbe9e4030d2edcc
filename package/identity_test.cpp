/*
 * Runs the identity readers and the board check against files written below a device root that
 * stands in for the real /proc and /.version. Most tests walk a table of inputs and compare return
 * value and output text, then remove the file to reach the failure path. Messages are checked in
 * two places, captured standard output and the log, because some are meant for the log alone.
 */
#include "package/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class IdentityTest : public testsupport::DeviceRootTest {};

TEST_F(IdentityTest, ProcValuesDropTheirLastCharacter) {
    struct Case {
        const char *pszContent;
        int iRet;
        const char *pszValue;
    };
    // 201 characters fit the 256-byte line buffer, so the newline is still the character dropped;
    // the cut to 127 happens in the copy to the caller.
    const std::string strLong = std::string(200, 'b') + "\n";
    const Case astCases[] = {
        {"BRD-A100\n", 0, "BRD-A100"},
        {"BRD-A100", 0, "BRD-A10"},  // no newline: the last real character goes
        {"\n", 0, ""},
        {"BRD-A100\nsecond line\n", 0, "BRD-A100"},
        {"", -1, "Unknown"},
        {strLong.c_str(), 0, nullptr},  // cut to 127 characters
    };
    // Both getters differ only in their path, so each must pass the same rows.
    for (const char *pszNode : {"/proc/board_type", "/proc/uboot_rev"}) {
        for (const auto &stCase : astCases) {
            WriteDev(pszNode, stCase.pszContent);
            char szValue[128];
            // With 'x' in every byte there is no stray NUL, so a value copied without its
            // terminator would show.
            std::memset(szValue, 'x', sizeof(szValue));
            int iRet = std::strcmp(pszNode, "/proc/board_type") == 0
                           ? UPDATE_GetBoardType(szValue)
                           : UPDATE_GetUbootVersion(szValue);
            EXPECT_EQ(iRet, stCase.iRet) << pszNode << " " << stCase.pszContent;
            // A null expected value marks the long row, whose result is built here.
            if (stCase.pszValue) EXPECT_STREQ(szValue, stCase.pszValue) << pszNode;
            else EXPECT_EQ(std::string(szValue), std::string(127, 'b'));
        }
        // A missing file fails at the open, while the empty row above fails at the read; both must
        // replace the old text with "Unknown".
        std::filesystem::remove(Host(pszNode));
        char szValue[128] = "stale";
        EXPECT_EQ(std::strcmp(pszNode, "/proc/board_type") == 0 ? UPDATE_GetBoardType(szValue)
                                                                : UPDATE_GetUbootVersion(szValue),
                  -1);
        EXPECT_STREQ(szValue, "Unknown");
    }
}

TEST_F(IdentityTest, CmdlineNamesTheRootFileSystem) {
    struct Case {
        const char *pszCmdline;
        int iYaffs2, iJffs2, iSquashfs;
    };
    // Only one row ends in a newline, since the search, unlike the value getters, drops no last
    // character.
    const Case astCases[] = {
        {"root=/dev/mtdblock4 rootfstype=jffs2\n", -1, 0, -1},
        {"console=ttyS0 rootfstype=yaffs2", 0, -1, -1},
        {"root=/dev/mtdblock3 rootfstype=squashfs ro", -1, -1, 0},
        {"", -1, -1, -1},
    };
    for (const auto &stCase : astCases) {
        WriteDev("/proc/cmdline", stCase.pszCmdline);
        EXPECT_EQ(UPDATE_CmdlineHasYaffs2(), stCase.iYaffs2) << stCase.pszCmdline;
        EXPECT_EQ(UPDATE_CmdlineHasJffs2(), stCase.iJffs2) << stCase.pszCmdline;
        EXPECT_EQ(UPDATE_CmdlineHasSquashfs(), stCase.iSquashfs) << stCase.pszCmdline;
    }
    std::filesystem::remove(Host("/proc/cmdline"));
    EXPECT_EQ(UPDATE_CmdlineHasJffs2(), -1);
}

TEST_F(IdentityTest, InstalledVersionsFromTheVersionFile) {
    WriteDev("/.version",
             "garbage line\nPUB: B3120P00L01\nINN:V2.1.0.build77\nBUILD:2024-03-05 12:34:56 extra\n"
             "PUB:\n" +
                 std::string(130, 'z') + "PUB:continued\n");
    // One-letter starting values show whether an output was written or left alone.
    char szPub[128] = "p", szInner[128] = "i", szDate[11] = "d", szTime[9] = "t";
    EXPECT_EQ(UPDATE_GetCurrentVersion(szPub, szInner, szDate, szTime), 0);
    // Lines without a key, a key without a word, and the continuation "zzzPUB:..." of a line of
    // 130 characters change nothing.
    EXPECT_STREQ(szPub, "B3120P00L01");
    // The single INN: line and the first two words after BUILD: are taken; "extra" is dropped.
    EXPECT_STREQ(szInner, "V2.1.0.build77");
    EXPECT_STREQ(szDate, "2024-03-05");
    EXPECT_STREQ(szTime, "12:34:56");

    // A line longer than 127 characters continues as a new line that may carry a key.
    WriteDev("/.version", std::string(127, 'z') + "INN:tail\nBUILD:2025-01-01T00:00:00Z\n");
    std::strcpy(szPub, "kept");
    // Eight characters and the terminator fill szTime exactly. The BUILD: line now holds a single
    // word, so the time must survive.
    std::strcpy(szTime, "kepttime");
    EXPECT_EQ(UPDATE_GetCurrentVersion(szPub, szInner, szDate, szTime), 0);
    EXPECT_STREQ(szPub, "kept");  // no PUB: line: the caller's content stays
    // The first read takes the 127 'z', so the next one starts exactly at "INN:".
    EXPECT_STREQ(szInner, "tail");
    EXPECT_STREQ(szDate, "2025-01-01");  // cut to 10 characters
    EXPECT_STREQ(szTime, "kepttime");

    std::filesystem::remove(Host("/.version"));
    std::string strOut = CaptureStdout(
        [&] { EXPECT_EQ(UPDATE_GetCurrentVersion(szPub, szInner, szDate, szTime), -1); });
    EXPECT_EQ(strOut, "open version file error\n");
    EXPECT_NE(Log().Since().find("open version file error\n"), std::string::npos);
    EXPECT_STREQ(szPub, "Unknown");
    EXPECT_STREQ(szInner, "Unknown");
}

TEST_F(IdentityTest, BoardCompatibility) {
    // Builds "BRD-1$BRD-2$...$BRD-70", six names more than the check looks at.
    std::string str70;
    for (int i = 1; i <= 70; ++i) {
        if (i > 1) str70 += '$';
        str70 += "BRD-" + std::to_string(i);
    }
    struct Case {
        std::string strList;
        const char *pszBoard;
        int iRet;
    };
    // "BRD-A10" guards against a prefix passing as a match. "Unknown", the text of a failed board
    // read, gets no special treatment: it matches only where the list names it.
    const Case astCases[] = {
        {"BRD-A100$BRD-B200", "BRD-B200", 0},
        {"BRD-A100$BRD-B200", "BRD-C300", -1},
        {"BRD-A100$BRD-B200", "BRD-A10", -1},
        {str70, "BRD-64", 0},
        {str70, "BRD-65", -1},  // only the first 64 names count
        {"", "", 0},
        {"", "BRD-A100", -1},
        {"BRD-A100", "Unknown", -1},
        {"BRD-A100$Unknown", "Unknown", 0},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRS-other", 0},  // 19 characters compared
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRSTUV", 0},
        {"A$$B", "", 0},  // an empty name matches an empty board only
    };
    for (const auto &stCase : astCases) {
        std::string strOut;
        int iRet = 0;
        strOut = CaptureStdout(
            [&] { iRet = UPDATE_CheckBoardCompatible(stCase.strList.c_str(), stCase.pszBoard); });
        EXPECT_EQ(iRet, stCase.iRet) << stCase.strList << " / " << stCase.pszBoard;
        std::string strLog = Log().Since();
        if (iRet == 0) {
            // A match is written to the log alone, while a refusal is also printed.
            EXPECT_EQ(strOut, "");
            EXPECT_NE(strLog.find("Board Compatible\n"), std::string::npos);
        } else {
            EXPECT_EQ(strOut, "Board type is not compatible.\n");
        }
        // Holds for the empty list too, because the walk compares one empty name before it finds
        // the end.
        EXPECT_NE(strLog.find("Get compatible board type: "), std::string::npos);
    }
    // The names are cut to 19 characters in the log line as well.
    CaptureStdout([] { UPDATE_CheckBoardCompatible("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "X"); });
    EXPECT_NE(Log().Since().find(
                  "Get compatible board type: ABCDEFGHIJKLMNOPQRS, pszBoardType: X\n"),
              std::string::npos);
}

}  // namespace
