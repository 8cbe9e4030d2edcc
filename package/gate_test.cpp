/*
 * Runs UPDATE_CheckUpdateValid against device files written by the test and checks whether an
 * update package is accepted. A test first sets the board type and installed version with Device,
 * then passes the package's two head texts and a force value through Gate. The outcome is read
 * from the return value, the checksum output, standard output, the log, two global version strings
 * and the text buffers themselves, which the call modifies. Expected results are 0 for accepted,
 * -2 for a version refusal or a missing version file, and -3 for a board that is not listed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "package/identity.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// The text buffers are members, not locals of Gate, so a test can still inspect after the call how
// the texts were cut.
class GateTest : public testsupport::DeviceRootTest {
protected:
    // A null version text removes the file, so a case cannot inherit the one written by the case
    // before it.
    void Device(const char *pszBoard, const char *pszVersionFile) {
        WriteDev("/proc/board_type", pszBoard);
        if (pszVersionFile) WriteDev("/.version", pszVersionFile);
        else std::filesystem::remove(Host("/.version"));
    }
    // Both fields are zeroed and then filled up to their capacity. A shorter text therefore ends
    // in zeros, while one that fills its field has no terminator.
    int Gate(uint16_t usForce, const std::string &strVersion, const std::string &strCompat,
             uint32_t *puCrc, std::string *pstrOut) {
        std::memset(m_szVersion, 0, sizeof(m_szVersion));
        std::memset(m_szCompat, 0, sizeof(m_szCompat));
        std::memcpy(m_szVersion, strVersion.data(),
                    std::min(strVersion.size(), sizeof(m_szVersion)));
        std::memcpy(m_szCompat, strCompat.data(), std::min(strCompat.size(), sizeof(m_szCompat)));
        // 99 is a result no test expects, so a value that was never assigned fails the comparison.
        int iRet = 99;
        *pstrOut = CaptureStdout(
            [&] { iRet = UPDATE_CheckUpdateValid(usForce, m_szVersion, m_szCompat, puCrc); });
        return iRet;
    }
    char m_szVersion[256];
    char m_szCompat[1792];
};

constexpr const char *kInstalled = "PUB:B3105P01\nINN:I-local\nBUILD:2024-01-01 10:00:00\n";
constexpr const char *kNotNewer =
    "Local version bigger than or equal as update version, not need update!\n";

TEST_F(GateTest, DecisionTable) {
    struct Case {
        const char *pszWhat;
        const char *pszVersionFile;  // null: /.version missing
        const char *pszBoard;
        uint16_t usForce;
        const char *pszImagePub;
        int iRet;
        // Matched as a substring, so an empty string accepts whatever was printed.
        const char *pszStdout;  // a line the operator sees
    };
    // Force value 1 skips the version comparison but neither the board check nor the need for a
    // version file. The T build passes although B3101P00T has lower numbers than the installed
    // B3105P01.
    const Case astCases[] = {
        {"no version file", nullptr, "BRD-A100\n", 1, "B3105P02", -2, "open version file error\n"},
        {"board not listed", kInstalled, "BRD-C300\n", 0, "B3105P02", -3,
         "Board type is not compatible.\n"},
        {"forced, not listed", kInstalled, "BRD-C300\n", 1, "B3105P02", -3,
         "Board type is not compatible.\n"},
        {"forced, older", kInstalled, "BRD-B200\n", 1, "B3105P00", 0, ""},
        {"newer", kInstalled, "BRD-B200\n", 0, "B3105P02", 0, "Image version B3105P02"},
        {"T build", kInstalled, "BRD-B200\n", 0, "B3101P00T", 0, ""},
        {"equal", kInstalled, "BRD-B200\n", 0, "B3105P01", -2, kNotNewer},
        {"older", kInstalled, "BRD-B200\n", 0, "B3105P00", -2, kNotNewer},
        {"force 2 is no force", kInstalled, "BRD-B200\n", 2, "B3105P00", -2, kNotNewer},
        {"other type", kInstalled, "BRD-B200\n", 0, "B3205P09", -2, kNotNewer},
        {"unparsable", kInstalled, "BRD-B200\n", 0, "X3105P09", -2,
         "Invalid img version X3105P09\n"},
        {"no PUB: line", "INN:I-local\n", "BRD-B200\n", 0, "B3105P02", -2,
         "Invalid board version \n"},
        {"no PUB:, forced", "INN:I-local\n", "BRD-B200\n", 1, "B3105P02", 0, ""},
    };
    for (const auto &stCase : astCases) {
        Device(stCase.pszBoard, stCase.pszVersionFile);
        uint32_t uCrc = 0;
        std::string strOut;
        int iRet = Gate(stCase.usForce,
                        std::string("I-image$skip$") + stCase.pszImagePub + "$58124007",
                        "BRD-A100$BRD-B200", &uCrc, &strOut);
        EXPECT_EQ(iRet, stCase.iRet) << stCase.pszWhat;
        EXPECT_NE(strOut.find(stCase.pszStdout), std::string::npos)
            << stCase.pszWhat << ": " << strOut;
        std::string strLog = Log().Since();
        // Without a version file the call returns before it stores the checksum, so the
        // expectations further down do not apply.
        if (stCase.iRet == -2 && stCase.pszVersionFile == nullptr) {
            EXPECT_NE(strLog.find("get Currentversion failed!\n"), std::string::npos);
            EXPECT_EQ(strOut.find("get Currentversion failed!"), std::string::npos);
            EXPECT_EQ(uCrc, 0u);
            continue;
        }
        // The checksum is filled in for refused packages too, so only the return value tells
        // whether the package was accepted.
        EXPECT_EQ(uCrc, 58124007u) << stCase.pszWhat;
        EXPECT_STREQ(g_szImagePubVersion, stCase.pszImagePub);
        EXPECT_STREQ(g_szLocalInnerVersion, "I-local");
        // Log-file-only lines never reach standard output.
        EXPECT_NE(strLog.find("crcSum:58124007, *puCrcNum:58124007\n"), std::string::npos);
        EXPECT_EQ(strOut.find("crcSum:"), std::string::npos);
        EXPECT_EQ(strOut.find("Get compatible board type"), std::string::npos);
        // The version summary is expected only when the board matched and force is not 1; the row
        // with force 2 therefore expects it. All rows that get here use BRD-B200, which is why the
        // text can name it.
        if (stCase.iRet != -3 && stCase.usForce != 1) {
            std::string strExpected =
                std::string(
                    "BoardType:BRD-B200, \nLocal InnerVersion: I-local, \n"
                    "Image InnerVersion: I-image, \nLocal PubVersion: ") +
                (std::strstr(stCase.pszVersionFile, "PUB:") ? "B3105P01" : "") +
                ", \nImage PubVersion: " + stCase.pszImagePub + "\n";
            EXPECT_NE(strLog.find(strExpected), std::string::npos) << stCase.pszWhat << strLog;
            EXPECT_EQ(strOut.find("BoardType:"), std::string::npos);
        }
    }
}

TEST_F(GateTest, HeadTextsAreCutInPlace) {
    Device("BRD-B200\n", kInstalled);
    uint32_t uCrc = 0;
    std::string strOut;
    EXPECT_EQ(
        Gate(0, "I1$X$B3105P02$3000000000$extra", "BRD-A100$BRD-B200$BRD-C300", &uCrc, &strOut), 0);
    EXPECT_STREQ(m_szVersion, "I1");  // the worker's record shows the inner version alone
    // "I1" and its terminator take three bytes, so the second field starts at offset 3 and, after
    // "X" and its terminator, the third at 5.
    EXPECT_STREQ(m_szVersion + 3, "X");
    EXPECT_STREQ(m_szVersion + 5, "B3105P02");
    EXPECT_EQ(uCrc, 0xB2D05E00u);
    EXPECT_STREQ(m_szCompat, "BRD-A100");
    EXPECT_STREQ(m_szCompat + 9, "BRD-B200$BRD-C300");  // the walk stopped at the match

    // Three fields: no checksum, the preset stays; the public version is recorded.
    Log().Since();
    uCrc = 0;
    EXPECT_EQ(Gate(1, "I1$X$P1", "BRD-B200", &uCrc, &strOut), 0);
    EXPECT_EQ(uCrc, 0u);
    EXPECT_STREQ(g_szImagePubVersion, "P1");
    EXPECT_EQ(Log().Since().find("crcSum:"), std::string::npos);

    // A lone inner version: no public version, so not newer unless forced.
    uCrc = 5;
    // The preset 5 must survive, because a text without a checksum field leaves the caller's value
    // alone. The public version recorded by the previous call must be cleared.
    EXPECT_EQ(Gate(0, "I-only", "BRD-B200", &uCrc, &strOut), -2);
    EXPECT_EQ(uCrc, 5u);
    EXPECT_STREQ(g_szImagePubVersion, "");
    EXPECT_NE(strOut.find("Invalid img version \n"), std::string::npos);

    // Long fields are cut to their capacities: 16 characters of the checksum.
    EXPECT_EQ(Gate(1, "I$X$P$12345678901234567", "BRD-B200", &uCrc, &strOut), 0);
    EXPECT_EQ(uCrc, static_cast<uint32_t>(1234567890123456ull));

    // Texts that fill their whole field without a terminator are read within it.
    std::string strFull(256, 'v');
    std::string strCompat(1792, 'c');
    // Even when forced, the result is -3, since the 1792 characters form one entry that is not the
    // board's name.
    EXPECT_EQ(Gate(1, strFull, strCompat, &uCrc, &strOut), -3);
}

TEST_F(GateTest, UnreadableBoardIsUnknown) {
    Device("", kInstalled);
    // Device always writes the board file, so it has to be removed afterwards.
    std::filesystem::remove(Host("/proc/board_type"));
    uint32_t uCrc = 0;
    std::string strOut;
    EXPECT_EQ(Gate(1, "I$X$B3105P02$0", "BRD-A100", &uCrc, &strOut), -3);
    EXPECT_NE(Log().Since().find("pszBoardType: Unknown\n"), std::string::npos);
    // "Unknown" is compared like an ordinary board name, so a list that contains it accepts the
    // device.
    EXPECT_EQ(Gate(1, "I$X$B3105P02$0", "BRD-A100$Unknown", &uCrc, &strOut), 0);
    // An empty compatibility list takes only an empty board type.
    Device("\n", kInstalled);
    EXPECT_EQ(Gate(1, "I$X$B3105P02$0", "", &uCrc, &strOut), 0);
    Device("BRD-A100\n", kInstalled);
    // An empty list is no wildcard: a named board is refused even with force.
    EXPECT_EQ(Gate(1, "I$X$B3105P02$0", "", &uCrc, &strOut), -3);
}

}  // namespace
