#include "package/ver_cmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class VersionTest : public testsupport::DeviceRootTest {};

// The worked examples: image, board, result, and the message that shows which path was taken.
TEST_F(VersionTest, WorkedExamples) {
    struct Case {
        const char *pszImg;
        const char *pszBoard;
        int iRet;
        const char *pszLog;  // expected in the output; null: no parse at all
    };
    const Case astCases[] = {
        {"B3105P02", "B3105P01", 1,
         "(Type 31000, Value 405020000, C 0), Board version B3105P01 (Type 31000, Value 405010000, C 0)"},
        {"B3105P01", "B3105P01", 0, "Image version B3105P01"},
        {"B3120P00", "B3120P00L01", -1,
         "Value 420000000, C 0), Board version B3120P00L01 (Type 31000, Value 420000100, C 0)"},
        {"B4105P01", "B3105P01", -1, "(Type 41000"},
        {"B3120P01", "B3120P00C00102", 1,
         "Board version B3120P00C00102 (Type 31001, Value 420000002, C 1)"},
        {"B3120P00", "B3120P00C00102", 0, "Image version B3120P00"},
        {"B3120P00L01C00102", "B3120P00L01", -1,
         "Image version B3120P00L01C00102 (Type 31001, Value 420000102, C 0)"},
        {"E3105", "B3105", 1, "Value 505000000"},
        {"D3199", "A3100", -1, "Value 099000000"},
        {"B3105P01T", "anything", 1, nullptr},
        {"anything", "B3105T", 1, nullptr},
        {"X3105", "B3105", 0, "Invalid img version X3105\n"},
        {"B3105", "B3105Q01", 0, "Invalid board version B3105Q01\n"},
        {"", "B3105", 0, "Invalid img version \n"},
        {"B3105", "", 0, "Invalid board version \n"},
    };
    for (const auto &stCase : astCases) {
        int iRet = 99;
        std::string strOut =
            CaptureStdout([&] { iRet = UPDATE_CompareVersion(stCase.pszImg, stCase.pszBoard); });
        EXPECT_EQ(iRet, stCase.iRet) << stCase.pszImg << " vs " << stCase.pszBoard;
        std::string strLog = Log().Since();
        if (stCase.pszLog) {
            EXPECT_NE(strOut.find(stCase.pszLog), std::string::npos) << strOut;
            EXPECT_NE(strLog.find(stCase.pszLog), std::string::npos) << strLog;
        } else {
            EXPECT_EQ(strOut, "");
        }
    }
    EXPECT_EQ(UPDATE_CompareVersion(nullptr, "B3105"), -1);
    EXPECT_EQ(UPDATE_CompareVersion("B3105", nullptr), -1);
}

TEST_F(VersionTest, ReleaseLettersOrderWhenTypesAgree) {
    // D < A < T < C < B = R < E = F, whatever the later sections say.
    const char *apszOrder[] = {"D", "A", "T", "C", "B", "E"};
    const char *apszSame[][2] = {{"B", "R"}, {"E", "F"}};
    for (size_t i = 0; i < 6; ++i) {
        for (size_t j = 0; j < 6; ++j) {
            std::string strImg = std::string(apszOrder[i]) + "3101P09L09";
            std::string strBoard = std::string(apszOrder[j]) + "3199P01";
            int iExpected = i > j ? 1 : -1;  // equal letters: 01 below 99
            int iRet = 0;
            CaptureStdout([&] { iRet = UPDATE_CompareVersion(strImg.c_str(), strBoard.c_str()); });
            EXPECT_EQ(iRet, iExpected) << strImg << " vs " << strBoard;
        }
    }
    for (auto &apszPair : apszSame) {
        std::string strImg = std::string(apszPair[0]) + "3105P01";
        std::string strBoard = std::string(apszPair[1]) + "3105P01";
        int iRet = 9;
        CaptureStdout([&] { iRet = UPDATE_CompareVersion(strImg.c_str(), strBoard.c_str()); });
        EXPECT_EQ(iRet, 0) << strImg << " vs " << strBoard;
    }
}

TEST_F(VersionTest, FullComparisonFromValue41600) {
    // At or above 41600 the C section counts, unless only the board has a flagged one.
    struct Case {
        const char *pszImg, *pszBoard;
        int iRet;
    };
    const Case astCases[] = {
        {"B3116P00C00101", "B3116P00C00100", 1},   // same C type, newer C number: full
        {"B3116P00C00201", "B3116P00C00100", -1},  // another C type: full, Types differ
        {"B3115P00C00201", "B3115P00C00100", 0},   // below 41600: short, C left out
        {"B3116P01", "B3116P00C00102", 1},         // board flagged, image not: short
        {"B3116P00C00102", "B3116P01", -1},        // image flagged, board not: full, Types differ
    };
    for (const auto &stCase : astCases) {
        int iRet = 9;
        CaptureStdout([&] { iRet = UPDATE_CompareVersion(stCase.pszImg, stCase.pszBoard); });
        EXPECT_EQ(iRet, stCase.iRet) << stCase.pszImg << " vs " << stCase.pszBoard;
    }
}

TEST(VersionParse, GrammarAndPresets) {
    struct Case {
        const char *pszText;
        int iValid;
        const char *pszType;
        const char *pszValue;  // compared up to the first NUL
        int iFlag;
    };
    const Case astCases[] = {
        {"B31", 1, "31000", "4", 0},  // the version characters read as NUL
        {"B3105", 1, "31000", "405000000", 0},
        {"R3105C12345", 1, "31123", "405000045", 1},
        {"B3105C123456789", 1, "31123", "405000045", 1},  // nothing after the C section is read
        {"B3105P01L02", 1, "31000", "405010200", 0},
        {"B3105L02", 1, "31000", "405000200", 0},
        {"B3105L02C12345", 1, "31123", "405000245", 0},  // C behind L leaves the flag 0
        {"B3105L02X", 0, nullptr, nullptr, 0},
        {"B3105P01X", 0, nullptr, nullptr, 0},
        {"B3105Q", 0, nullptr, nullptr, 0},
        {"b3105", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
    };
    for (const auto &stCase : astCases) {
        VERSION_INFO_S stInfo{};
        EXPECT_EQ(UPDATE_ParseVersion(stCase.pszText, &stInfo), stCase.iValid) << stCase.pszText;
        if (!stCase.iValid) continue;
        EXPECT_STREQ(stInfo.szVerType, stCase.pszType) << stCase.pszText;
        EXPECT_STREQ(stInfo.szVerValue, stCase.pszValue) << stCase.pszText;
        EXPECT_EQ(stInfo.iCFlag, stCase.iFlag) << stCase.pszText;
    }
    // B31 sorts below every longer version of its Type and release letter.
    EXPECT_EQ(UPDATE_CompareVersionInfo("31000", "31000",
                                        "4\0\0"
                                        "000000",
                                        "400000000", 2, 7),
              -1);
    EXPECT_EQ(UPDATE_CompareVersionInfo("31000", "32000", "5", "4", 2, 7), -1);
    EXPECT_EQ(UPDATE_CompareVersionInfo("31001", "31000", "5", "4", 2, 7), 1);
    // The sub-parsers on their own.
    VERSION_INFO_S stInfo{};
    UPDATE_ParseVersion("B3105", &stInfo);
    EXPECT_EQ(UPDATE_ParseVersionTail("", &stInfo), 1);
    EXPECT_EQ(UPDATE_ParseVersionTail("X", &stInfo), 0);
    EXPECT_EQ(UPDATE_ParseVersionTail("C98776", &stInfo), 1);
    EXPECT_STREQ(stInfo.szVerType, "31987");
    EXPECT_STREQ(stInfo.szVerValue, "405000076");
    EXPECT_EQ(stInfo.iCFlag, 0);
    UPDATE_ParseVersionC("ab", &stInfo);  // short text: the rest reads as NUL
    EXPECT_STREQ(stInfo.szVerType, "31ab");
}

}  // namespace
