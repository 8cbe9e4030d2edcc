#include "common/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskUrls, HidesLoginsAndQueriesAndKeepsTheRest) {
    const struct {
        const char *pszIn;
        const char *pszOut;
    } astCases[] = {
        {"http://127.0.0.1/Program.bin", "http://127.0.0.1/Program.bin"},
        {"https://op:s3cret@cdn.example/fw/Program.bin",
         "https://******@cdn.example/fw/Program.bin"},
        {"http://op@h:8080/p", "http://******@h:8080/p"},
        {"http://h/p?token=abc&x=1", "http://h/p?******"},
        {"http://h/p#frag", "http://h/p#******"},
        {"http://u:p@h?t=1", "http://******@h?******"},
        // An '@' after the host belongs to the path, not to a login.
        {"http://h/a@b", "http://h/a@b"},
        // The login ends at the last '@' of the address part: a password may hold '@'.
        {"http://u:p@ss@h/x", "http://******@h/x"},
        {"http://h/p?", "http://h/p?"},
        // Several addresses in one text, each ended by a blank or a quote.
        {"update -mycloud http://a:b@h/x?k=v all -w",
         "update -mycloud http://******@h/x?****** all -w"},
        {"from 'ftp://u:p@h/f' and \"https://h2/y?z\"",
         "from 'ftp://******@h/f' and \"https://h2/y?******\""},
        {"no address here: -p secret", "no address here: -p secret"},
        {"", ""},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_MaskUrls(stCase.pszIn), stCase.pszOut) << stCase.pszIn;
    }
}

TEST(UrlScheme, LowerCaseOrNoneForRelativeAddresses) {
    const struct {
        const char *pszIn;
        const char *pszOut;
    } astCases[] = {
        {"HTTPS://h/x", "https"}, {"http://h", "http"},
        {"ftp://h/x", "ftp"},     {"file:///etc", "file"},
        {"/r/2/Program.bin", ""}, {"//h/x", ""},
        {"Program.bin", ""},      {"", ""},
        {"1http://h", ""},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_UrlScheme(stCase.pszIn), stCase.pszOut) << stCase.pszIn;
    }
}

}  // namespace
