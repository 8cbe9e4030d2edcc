#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// An address handed to the library is masked as the library reads it: with or without a scheme,
// blanks and all, in any case, with an IPv6 host.
TEST(MaskUrl, MasksTheWholeWordAsTheLibraryTakesIt) {
    const struct {
        const char *pszIn;
        const char *pszOut;
    } astCases[] = {
        {"http://127.0.0.1/Program.bin", "http://127.0.0.1/Program.bin"},
        {"op:s3cret@127.0.0.1/Program.bin?token=t0p", "******@127.0.0.1/Program.bin?******"},
        {"127.0.0.1/fw/Program.bin?token=t0p", "127.0.0.1/fw/Program.bin?******"},
        {"//op:pw@h/p", "//******@h/p"},
        {"http://h/my fw/Program.bin?token=a b c", "http://h/my fw/Program.bin?******"},
        {"http://op:pass word@h/p", "http://******@h/p"},
        {"HTTP://OP:PW@HOST/P?TOKEN=X#F", "HTTP://******@HOST/P?******"},
        {"HtTpS://h/p#frag ment", "HtTpS://h/p#******"},
        {"http://op:pw@[::1]:8080/p?t=1", "http://******@[::1]:8080/p?******"},
        {"op:pw@[::1]/p", "******@[::1]/p"},
        {"[::1]:80/Program.bin?t=1", "[::1]:80/Program.bin?******"},
        {"http:/op:pw@h/p", "http:/******@h/p"},
        {"op:pw@h", "******@h"},
        {"h/a@b?x", "h/a@b?******"},
        {"h?next=http://a:b@c/", "h?******"},
        {"", ""},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_MaskUrl(stCase.pszIn), stCase.pszOut) << stCase.pszIn;
    }
    // The word after -mycloud is the address; the others are free text.
    EXPECT_EQ(UPDATE_MaskWords(
                  {"update", "-mycloud", "op:pw@h/p b?t=1", "all", "http://u:p@h/x?y", "-mycloud"}),
              (std::vector<std::string>{"update", "-mycloud", "******@h/p b?******", "all",
                                        "http://******@h/x?******", "-mycloud"}));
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
