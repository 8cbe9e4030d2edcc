/*
 * Runs the language step against a simulated device: capability files are written, the two entry
 * points are called, and the outputs, the log, the generated file and the recorded tool runs are
 * compared. Devcap builds the input and CfgInfo the expected output, so a table row needs only the
 * values that differ. The tests cover usable input, refused input, failures while writing or
 * loading, and the name table. Within a test the log and the journal build up over several calls,
 * and some checks rely on that.
 */
#include "oem/language.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "oem/oem_testing.h"

using namespace oemtest;

namespace {

// An empty argument leaves its element out altogether, which is how the cases express a missing
// node. An element that is present but empty has to be inserted by hand.
std::string Devcap(const std::string &strSupport, const std::string &strCurrent) {
    std::string strXml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <Video Ch=\"4\"/>\n";
    if (!strSupport.empty()) {
        strXml += "  <Custom>\n    <ACustomCfg Oem=\"1\" SupportLanguage=\"" + strSupport +
                  "\"/>\n  </Custom>\n";
    }
    if (!strCurrent.empty()) {
        strXml += "  <Lang>\n    <CurLanguage>" + strCurrent + "</CurLanguage>\n  </Lang>\n";
    }
    return strXml + "</DevCap>\n";
}

// Ends each line with CR LF, the last one included, as the code under test does.
std::string CfgInfo(const std::vector<std::string> &astrLines) {
    std::string strOut;
    for (const auto &strLine : astrLines) strOut += strLine + "\r\n";
    return strOut;
}

}  // namespace

class LanguageTest : public OemDeviceTest {};

// Each case calls the reader directly for its two values and then the whole step for the file, the
// log line and the removal.
TEST_F(LanguageTest, ConsistentLanguagesAreWrittenLoadedAndRemoved) {
    struct Case {
        const char *pszWhat;
        std::string strXml;
        uint32_t ulSupport;
        uint32_t ulCurrent;
        std::vector<std::string> astrLines;  // between "@@, E_CONFIG_VER:1.00" and "$$"
        const char *pszLogged;               // the "Get xml language" line
    };
    // The rows sit at the edges of the rules. "0x1F" stops at the x and gives set 0, so language 3
    // is accepted unchecked. 2147483648 is bit 31 alone, which allows language 31 although it has
    // no name, and the log prints that set as a negative number. Language 40 with set 0 leaves a
    // file with only its header and end mark. 257 is reduced to its low byte, 1.
    const Case astCases[] = {
        {"set 3, English",
         Devcap("3", "1"),
         3,
         1,
         {"DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:3"},
         "Get xml language default:1, support:3."},
        {"set 7, English",
         Devcap("7", "1"),
         7,
         1,
         {"DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:7"},
         "Get xml language default:1, support:7."},
        {"hexadecimal set reads as 0",
         Devcap("0x1F", "3"),
         0,
         3,
         {"DEFAULT_LANGUAGE:JA"},
         "Get xml language default:3, support:0."},
        {"no ACustomCfg, traditional Chinese",
         Devcap("", "2"),
         0,
         2,
         {"DEFAULT_LANGUAGE:ZH_TW"},
         "Get xml language default:2, support:0."},
        {"31 with only bit 31",
         Devcap("2147483648", "31"),
         0x80000000u,
         31,
         {"SUPPORT_LANGUAGE:80000000"},
         "Get xml language default:31, support:-2147483648."},
        {"40 with an empty set",
         Devcap("0", "40"),
         0,
         40,
         {},
         "Get xml language default:40, support:0."},
        {"257 counts as 1",
         Devcap("2", "257"),
         2,
         1,
         {"DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:2"},
         "Get xml language default:1, support:2."},
        {"Serbian, every bit",
         Devcap("4294967295", " 30 "),
         0xFFFFFFFFu,
         30,
         {"DEFAULT_LANGUAGE:SER", "SUPPORT_LANGUAGE:ffffffff"},
         "Get xml language default:30, support:-1."},
        {"Chinese, digits then text",
         Devcap("1abc", "0"),
         1,
         0,
         {"DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:1"},
         "Get xml language default:0, support:1."},
        {"set without current language",
         Devcap("96", ""),
         96,
         255,
         {"SUPPORT_LANGUAGE:60"},
         "Get xml language default:255, support:96."},
        {"current language not a number",
         Devcap("6", "English"),
         6,
         255,
         {"SUPPORT_LANGUAGE:6"},
         "Get xml language default:255, support:6."},
        {"empty current language",
         Devcap("6", "").replace(Devcap("6", "").find("</DevCap>"), 0,
                                 "<CurLanguage></CurLanguage>\n"),
         6,
         255,
         {"SUPPORT_LANGUAGE:6"},
         "Get xml language default:255, support:6."},
    };
    for (const auto &c : astCases) {
        // Emptied for each case so that a file kept from the case before can't satisfy the
        // comparison below.
        std::filesystem::remove_all(Host("/sim/files"));
        std::filesystem::create_directories(Host("/sim/files"));
        Write("/var/devcap/devcap.xml", c.strXml);

        // Start values that no case expects, so an output that was never set shows up as a
        // mismatch.
        uint32_t ulSupport = 0xdead;
        uint32_t ulCurrent = 0xbeef;
        // A failed read ends the test here, since the comparisons after it would only look at the
        // start values.
        ASSERT_EQ(UPDATE_GetXmlLanguage(&ulSupport, &ulCurrent), 0) << c.pszWhat;
        EXPECT_EQ(ulSupport, c.ulSupport) << c.pszWhat;
        EXPECT_EQ(ulCurrent, c.ulCurrent) << c.pszWhat;

        UPDATE_SetLanguageCfg();
        // The frame common to the cases: two header lines, then the rows of the case, then the end
        // mark.
        std::vector<std::string> astrLines = {"@@", "E_CONFIG_VER:1.00"};
        astrLines.insert(astrLines.end(), c.astrLines.begin(), c.astrLines.end());
        astrLines.push_back("$$");
        // The step has already deleted its output from /tmp, so the content is checked through the
        // kept copy.
        EXPECT_EQ(Kept("cfginfo.txt"), CfgInfo(astrLines)) << c.pszWhat;
        EXPECT_TRUE(Log().Logged(c.pszLogged)) << c.pszWhat << "\n" << Log().Text();
        EXPECT_FALSE(Exists("/tmp/cfginfo.txt")) << c.pszWhat << ": the file is removed";
    }
    // The documented example: five CR LF lines, 68 bytes.
    Write("/var/devcap/devcap.xml", Devcap("3", "1"));
    UPDATE_SetLanguageCfg();
    // Counted with line ends: 4 for "@@", 19 for the version, 21 for the default language, 20 for
    // the set and 4 for "$$" make 68.
    EXPECT_EQ(Kept("cfginfo.txt").size(), 68u);
    EXPECT_EQ(Journal().back(), "/usr/sbin/loadtools /tmp/cfginfo.txt CfgInfo");
    // These three messages stem from cases of the loop, not from the run just above, whose input
    // has both elements and a readable number. They are found only because the log is not emptied
    // in between.
    EXPECT_TRUE(Log().Logged("Failed to change current language(English)."));
    EXPECT_TRUE(Log().Logged("A custom node is NULL."));
    EXPECT_TRUE(Log().Logged("Current language node is NULL."));
}

// Each refused input must return -1, keep both outputs, log its own reason and leave no
// configuration file behind.
TEST_F(LanguageTest, UnusableCapabilityFilesWriteNothing) {
    struct Case {
        const char *pszWhat;
        // Optional because a missing file and an empty one take different paths: the first stops
        // at the access test, the second at the parser.
        std::optional<std::string> strXml;  // none: no file
        const char *pszLogged;
    };
    // 5000 opened and never closed elements check that deep nesting ends in an ordinary parse
    // failure.
    std::string strDeep;
    for (int i = 0; i < 5000; ++i) strDeep += "<a>";
    // Set 5 is binary 101, so language 1 is outside it; 32 is refused even with every bit set,
    // because the set ends at 31. Plain text is expected to load but hold neither element, hence
    // the message about missing languages. The broken XML carries values that would be accepted,
    // yet its unclosed elements make the whole load fail.
    const Case astCases[] = {
        {"missing file", std::nullopt, "/var/devcap/devcap.xml inexistence"},
        {"current language outside the set", Devcap("5", "1"),
         "Default language(1) is not in support language(5)."},
        {"current language above 31", Devcap("4294967295", "32"),
         "Default language(32) is not in support language(4294967295)."},
        {"neither item", Devcap("", ""), "Default and support language are inexistence."},
        {"hexadecimal set alone", Devcap("0x1F", ""),
         "Default and support language are inexistence."},
        {"text that is not XML", std::string("this is no XML at all\n\x01\x02"),
         "Default and support language are inexistence."},
        {"broken XML", std::string("<DevCap><ACustomCfg SupportLanguage=\"3\"><CurLanguage>1"),
         "XmlNode is NULL."},
        {"empty file", std::string(""), "XmlNode is NULL."},
        {"deeply nested, unclosed", strDeep, "XmlNode is NULL."},
    };
    for (const auto &c : astCases) {
        // Removed first because the case without a file writes nothing and would otherwise read
        // its predecessor's.
        std::filesystem::remove(Host("/var/devcap/devcap.xml"));
        if (c.strXml) Write("/var/devcap/devcap.xml", *c.strXml);
        uint32_t ulSupport = 0xdead;
        uint32_t ulCurrent = 0xbeef;
        EXPECT_EQ(UPDATE_GetXmlLanguage(&ulSupport, &ulCurrent), -1) << c.pszWhat;
        EXPECT_EQ(ulSupport, 0xdeadu) << c.pszWhat << ": outputs untouched";
        EXPECT_EQ(ulCurrent, 0xbeefu) << c.pszWhat << ": outputs untouched";
        EXPECT_TRUE(Log().Logged(c.pszLogged)) << c.pszWhat << "\n" << Log().Text();
        // The whole step is run on the same input to show that it stops before creating its
        // output.
        UPDATE_SetLanguageCfg();
        EXPECT_FALSE(Exists("/tmp/cfginfo.txt")) << c.pszWhat;
    }
    // The journal records tool runs, so its absence shows that no case got as far as the loading
    // tool.
    EXPECT_FALSE(Exists("/sim/journal.log"));

    // The file exists but cannot be opened.
    Write("/var/devcap/devcap.xml", Devcap("3", "1"));
    // The file is present and passes the access test, so the injected error strikes the open that
    // follows and the second of the two messages is expected.
    PLATFORM_InjectFault(PLATFORM_FAULT_E::OPEN, 1, EACCES);
    uint32_t ulSupport = 0;
    uint32_t ulCurrent = 0;
    EXPECT_EQ(UPDATE_GetXmlLanguage(&ulSupport, &ulCurrent), -1);
    EXPECT_TRUE(Log().Logged("Failed to open file(/var/devcap/devcap.xml)"));
}

// The step returns nothing, so its failures can be seen only in the log, the files and the
// journal.
TEST_F(LanguageTest, OutputAndLoadFailuresEndTheStepQuietly) {
    Write("/var/devcap/devcap.xml", Devcap("3", "1"));
    // The loading tool fails: logged with its result, and the file is removed anyway.
    FailTool("loadtools");
    UPDATE_SetLanguageCfg();
    // The 1 at the end is the result of the failed tool, passed through UPDATE_LoadCfgInfo into
    // the message.
    EXPECT_TRUE(Log().Logged("Failed to load /tmp/cfginfo.txt, 1.")) << Log().Text();
    EXPECT_FALSE(Exists("/tmp/cfginfo.txt"));
    // The failed run is recorded like a successful one, while the rm that followed it is not
    // counted.
    EXPECT_EQ(Journal().size(), 1u);

    // The output file cannot be created: nothing is loaded.
    std::filesystem::remove_all(Host("/tmp"));
    UPDATE_SetLanguageCfg();
    EXPECT_TRUE(Log().Logged("Failed to open /tmp/cfginfo.txt.")) << Log().Text();
    // Still the single entry of the first run: the loader was not called a second time.
    EXPECT_EQ(Journal().size(), 1u);
}

// Checks the lookup from both sides, the numbers that have a name and a sample of those that must
// give null.
TEST(LanguageNames, EveryNumberUpTo30HasItsNameAndNoOtherHasOne) {
    // A separate copy of the names in number order, so the index is the language number and a
    // swapped or missing entry in the table shows up.
    const char *const apszNames[] = {"ZH", "EN", "ZH_TW", "JA",  "KO", "FR", "ES", "RU",
                                     "DE", "FA", "PL",    "ID",  "TH", "PT", "AR", "IW",
                                     "IT", "EL", "CS",    "TR",  "DA", "NO", "RO", "DU",
                                     "SK", "HU", "BUL",   "CRO", "LV", "UK", "SER"};
    for (uint32_t i = 0; i < 31; ++i) {
        // Stops at a missing name, before the text comparison is given a null pointer.
        ASSERT_NE(UPDATE_GetLanguageName(i), nullptr) << i;
        EXPECT_STREQ(UPDATE_GetLanguageName(i), apszNames[i]) << i;
    }
    // 31 is the first number past the table and the last bit of the set, 255 is the mark for an
    // unknown language, and the largest 32-bit value covers the far end.
    for (uint32_t i : {31u, 32u, 100u, 254u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(UPDATE_GetLanguageName(i), nullptr) << i;
    }
}
