#include "run/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/profiles.h"
#include "platform/device.h"
#include "tests/unit/support.h"

using namespace testsupport;

namespace {

// Owns the strings behind an argv. The pointers in apsz point into astr, so neither a copy of this
// object nor a later change to astr keeps them valid. Count() leaves out the closing null: for
// {"-v"} it is 2, and Argv()[2] is null.
struct Words {
    std::vector<std::string> astr;
    std::vector<char *> apsz;
    explicit Words(std::initializer_list<const char *> words) {
        astr.emplace_back("update");
        for (const char *w : words) astr.emplace_back(w);
        // Pointers are taken only once astr is complete, since a growing vector moves its strings
        // and short ones keep their characters inside the moved object.
        for (auto &s : astr) apsz.push_back(s.data());
        apsz.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(astr.size()); }
    char **Argv() { return apsz.data(); }
};

struct PARSE_CASE_S {
    const char *pszName;
    // Refers to an array that lives only as long as the table, so a row must not be copied out to
    // outlive it.
    std::initializer_list<const char *> words;
    int iResult;
    uint16_t usUpdateType;
    uint16_t usShowType;
    uint16_t usTransType;
    uint16_t usRebootFlag;
    const char *pszRemote;
    const char *pszExtra;
};

class ParseParam : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        ASSERT_EQ(UPDATE_GetPlatformInfo(&g_pstPlatformInfo), 0);
    }
};

}  // namespace

TEST_F(ParseParam, TableOfCases) {
    // clang-format off
    const PARSE_CASE_S astCases[] = {
        {"tftp all", {"-tftp", "192.168.1.10", "all"}, 0, 0x00e3, 30, 0, 1, "192.168.1.10", ""},
        {"tftp without file fails count", {"-tftp", "192.168.1.10"}, -1, 0, 30, 0, 1, "", ""},
        {"-v alone", {"-v"}, 0, 0, 20, 0, 1, "", ""},
        {"-help alone", {"-help"}, 0, 0, 30, 0, 1, "", ""},
        {"-loop alone", {"-loop"}, 0, 0, 30, 0, 1, "", ""},
        {"-i alone", {"-i"}, 0, 0, 0, 0, 1, "", ""},
        {"type then -v forgets it", {"uImage", "-v"}, 0, 0, 20, 0, 1, "", ""},
        {"-v then type keeps it", {"-v", "uImage"}, 0, 0x0001, 20, 0, 1, "", ""},
        {"local then -w", {"-local", "/data", "-w"}, 0, 0x0040, 30, 3, 0, "", ""},
        {"-w then local", {"-w", "-local", "/data"}, 0, 0x0040, 30, 3, 1, "", ""},
        {"-tftp takes -v as address", {"-tftp", "-v", "all"}, 0, 0x00e3, 30, 0, 1, "-v", ""},
        {"unknown word", {"-local", "/data", "newword"}, -1, 0x0040, 30, 3, 1, "", "newword "},
        {"no slave role", {"-tftp", "1.2.3.4", "slaveuboot"}, 0, 0x0040, 30, 0, 1, "1.2.3.4", ""},
        {"-web is never known", {"-web", "x"}, -1, 0x0040, 30, 0, 1, "", "-web x "},
        {"img and config", {"-tftp", "h1", "program.img", "config"}, 0, 0x004a, 30, 0, 1, "h1", ""},
        {"-fix alone fails count", {"-fix"}, -1, 0, 30, 0, 1, "", ""},
        {"mycloud", {"-mycloud", "http://h/p", "all"}, 0, 0x00e3, 30, 5, 1, "", ""},
        {"empty last value", {"-local", "/d", "all", "-path"}, 0, 0x00e3, 30, 3, 1, "", ""},
    };
    // clang-format on
    for (const auto &stCase : astCases) {
        Words words(stCase.words);
        UPDATE_PARAM_S stParam{};
        char szExtra[UPDATE_EXTRA_PARA_LEN] = {0};
        EXPECT_EQ(UPDATE_ParseParam(words.Count(), words.Argv(), &stParam, szExtra), stCase.iResult)
            << stCase.pszName;
        EXPECT_EQ(stParam.UpdateType, stCase.usUpdateType) << stCase.pszName;
        EXPECT_EQ(stParam.ShowType, stCase.usShowType) << stCase.pszName;
        EXPECT_EQ(stParam.TransType, stCase.usTransType) << stCase.pszName;
        EXPECT_EQ(stParam.RebootFlag, stCase.usRebootFlag) << stCase.pszName;
        EXPECT_STREQ(stParam.remote, stCase.pszRemote) << stCase.pszName;
        EXPECT_STREQ(szExtra, stCase.pszExtra) << stCase.pszName;
    }
}

TEST_F(ParseParam, FirstWordCountLimits) {
    std::vector<const char *> ftp = {"-ftp", "1.1.1.1", "all"};
    while (ftp.size() < 13) ftp.push_back("-w");
    // 13 words after the program name: 14 in all passes.
    std::vector<std::string> strs = {"update"};
    for (auto *w : ftp) strs.emplace_back(w);
    // Takes the words by value because the parser gets writable pointers into them; the caller's
    // list stays intact for the next call.
    auto Run = [](std::vector<std::string> words) {
        std::vector<char *> argv;
        for (auto &s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
        UPDATE_PARAM_S stParam{};
        char szExtra[UPDATE_EXTRA_PARA_LEN] = {0};
        return UPDATE_ParseParam(static_cast<int>(words.size()), argv.data(), &stParam, szExtra);
    };
    EXPECT_EQ(Run(strs), 0);
    // The fifteenth word, program name included, is one too many.
    strs.push_back("-w");
    EXPECT_EQ(Run(strs), -1);
    // The lower limit depends on the first word: three words in all are enough for -fix, while the
    // table's -tftp row with three fails.
    EXPECT_EQ(Run({"update", "-fix", "1"}), 0);
}

TEST_F(ParseParam, FixValueAndDefaultsAndCutValues) {
    Words fix({"-fix", "1"});
    UPDATE_PARAM_S stParam{};
    char szExtra[UPDATE_EXTRA_PARA_LEN] = {0};
    EXPECT_EQ(UPDATE_ParseParam(fix.Count(), fix.Argv(), &stParam, szExtra), 0);
    EXPECT_EQ(stParam.FixFlag, 1);
    EXPECT_EQ(stParam.FixValue, 1);
    // No -u was given, so this is the parser's default.
    EXPECT_STREQ(stParam.user, "admin");
    EXPECT_EQ(std::strlen(stParam.password), 5u);

    std::string strLong(100, 'a');
    Words cut({"-ftp", "1.1.1.1", "all", "-u", strLong.c_str(), "-p", strLong.c_str()});
    UPDATE_PARAM_S stCut{};
    EXPECT_EQ(UPDATE_ParseParam(cut.Count(), cut.Argv(), &stCut, szExtra), 0);
    // An overlong value is shortened to 31 characters without failing the parse.
    EXPECT_EQ(std::strlen(stCut.user), 31u);
    EXPECT_EQ(std::strlen(stCut.password), 31u);

    // Unknown words beyond 511 characters are cut.
    std::vector<std::string> many = {"update", "-local", "/d"};
    // Each unknown word takes 21 characters with its trailing space, so 40 need 840.
    for (int i = 0; i < 40; ++i) many.push_back(std::string(20, 'x'));
    std::vector<char *> argv;
    for (auto &s : many) argv.push_back(s.data());
    argv.push_back(nullptr);
    char szBig[UPDATE_EXTRA_PARA_LEN] = {0};
    UPDATE_PARAM_S stMany{};
    EXPECT_EQ(UPDATE_ParseParam(static_cast<int>(many.size()), argv.data(), &stMany, szBig), -1);
    // 24 whole words fill 504 characters and 7 more come from the next, so the cut falls inside a
    // word and leaves room for the terminator.
    EXPECT_EQ(std::strlen(szBig), 511u);
}

// The test opens a log of its own.
class LogRequest : public testsupport::DeviceRootTest {
protected:
    testsupport::DeviceRootOptions Options() const override {
        testsupport::DeviceRootOptions stOptions;
        stOptions.strLog.clear();
        return stOptions;
    }
};

TEST_F(LogRequest, PasswordNeverReachesTheLog) {
    ASSERT_EQ(UPDATE_GetPlatformInfo(&g_pstPlatformInfo), 0);
    ASSERT_EQ(UPDATE_OpenLog("/var/log/request_test.log"), 0);
    Words words({"-ftp", "1.2.3.4", "all", "-password", "s3cr3t", "-u", "op"});
    UPDATE_PARAM_S stParam{};
    char szExtra[UPDATE_EXTRA_PARA_LEN] = {0};
    ASSERT_EQ(UPDATE_ParseParam(words.Count(), words.Argv(), &stParam, szExtra), 0);
    {
        StdoutCapture capture;
        UPDATE_LogRequest(words.Count(), words.Argv(), &stParam);
        EXPECT_EQ(capture.Text(), "Start update process: update -ftp 1.2.3.4 all -password " +
                                      std::string(UPDATE_PASSWORD_MASK) + " -u op \n");
    }
    UPDATE_CloseLog();
    const std::string strLog = ReadDev("/var/log/request_test.log");
    EXPECT_EQ(strLog.find("s3cr3t"), std::string::npos);
    EXPECT_NE(strLog.find("TransType:1, UpdateType:227, ForceFlag:0, remote:1.2.3.4, user:op, "
                          "password:" +
                          std::string(UPDATE_PASSWORD_MASK)),
              std::string::npos);
}
