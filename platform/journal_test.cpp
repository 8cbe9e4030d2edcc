/*
 * Checks a table of word lists against their exact journal lines in both directions, covering
 * plain, blank-holding, empty, quoted, backslashed and multi-line words.
 */
#include "platform/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Journal, WordsRoundTripAndQuoting) {
    struct Case {
        std::vector<std::string> astrWords;
        const char *pszLine;
    } astCases[] = {
        {{"/usr/bin/killall", "daemon", "core"}, "/usr/bin/killall daemon core\n"},
        {{"/usr/bin/loadtools", "/tmp/a b.txt", "ManuInfo"},
         "/usr/bin/loadtools \"/tmp/a b.txt\" ManuInfo\n"},
        {{"/bin/mount", ""}, "/bin/mount \"\"\n"},
        {{"/x", "say \"hi\"", "back\\slash"}, "/x \"say \\\"hi\\\"\" \"back\\\\slash\"\n"},
        {{"/x", "two\nlines"}, "/x \"two\\nlines\"\n"},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(PLATFORM_FormatJournalLine(stCase.astrWords), stCase.pszLine);
        // Splits the literal line rather than the formatter's output, so matching mistakes in the
        // two functions can't cancel out.
        EXPECT_EQ(PLATFORM_SplitJournalLine(stCase.pszLine), stCase.astrWords) << stCase.pszLine;
    }
}

}  // namespace
