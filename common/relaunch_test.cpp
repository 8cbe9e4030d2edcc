#include "common/relaunch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Encoders, TypeFlagsAndPara) {
    struct {
        unsigned uiType;
        int bNoDefault;
        const char *pszOut;
    } astType[] = {
        {0x0001, 0, "uImage "},
        {0x0002, 1, "program "},
        {0x0004, 1, "uboot "},
        {0x0008, 1, "config "},
        {0x0020, 1, "activex "},
        {0x0100, 1, "slaveuboot "},
        {0x0200, 1, "slavekernel "},
        {0x0400, 1, "slaveprogram "},
        {0x00a3, 1, "all "},
        {0x0003, 0, "all "},
        {0x0003, 1, ""},
        {0x0010, 1, ""},
    };
    for (const auto &stCase : astType) {
        char szPara[UPDATE_PARA_LEN] = {0};
        UPDATE_EncodeType(stCase.uiType, stCase.bNoDefault, szPara);
        EXPECT_STREQ(szPara, stCase.pszOut) << stCase.uiType;
    }
    char szFlags[UPDATE_PARA_LEN] = {0};
    UPDATE_EncodeFlags(0, 1, szFlags);
    EXPECT_STREQ(szFlags, " -r");
    szFlags[0] = '\0';
    UPDATE_EncodeFlags(1, 0, szFlags);
    EXPECT_STREQ(szFlags, " -f -w");

    UPDATE_PARAM_S stParam{};
    stParam.UpdateType = 0x0003;
    stParam.ForceFlag = 1;
    stParam.RebootFlag = 0;
    char szPara[UPDATE_PARA_LEN] = {0};
    UPDATE_EncodePara(&stParam, "", szPara);
    EXPECT_STREQ(szPara, "-f -w ");
    stParam.UpdateType = 0x0001 | UPDATE_FLAG_HANDOVER;
    stParam.ForceFlag = 0;
    stParam.RebootFlag = 1;
    szPara[0] = '\0';
    UPDATE_EncodePara(&stParam, "newword ", szPara);
    EXPECT_STREQ(szPara, "uImage newword ");
    // The encoded text never exceeds its 512 bytes.
    std::string strExtra(600, 'e');
    szPara[0] = '\0';
    UPDATE_EncodePara(&stParam, strExtra.c_str(), szPara);
    EXPECT_EQ(std::strlen(szPara), 511u);
}

}  // namespace
