#include "common/text.h"

#include <gtest/gtest.h>

TEST(Text, CopyCutsAtCapacityAndAppendKeepsWithinIt) {
    char szBuf[8];
    FUNC_CopyText(szBuf, "0123456789");
    EXPECT_STREQ(szBuf, "0123456");
    FUNC_CopyText(szBuf, "ab");
    FUNC_AppendText(szBuf, "cdefghij");
    EXPECT_STREQ(szBuf, "abcdefg");
    FUNC_CopyText(szBuf, nullptr);
    EXPECT_STREQ(szBuf, "");
}
