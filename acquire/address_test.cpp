/*
 * Runs the request's address check over a table and compares the result and the exact console
 * text, then covers what the shape does not decide: an empty address and transfers without a
 * server.
 */
#include "acquire/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/profiles.h"
#include "tests/unit/support.h"

namespace {

struct ADDR_CASE_S {
    const char *pszAddr;
    int iResult;
    const char *pszMessages;  // the console text the check prints
};

// The message shows where the scan stopped: (j) at a dot that closes a bad part, (i) after the
// loop, and neither for a foreign character. The trailing blank of the last entry therefore gives
// no (i), although its four parts are complete.
const ADDR_CASE_S g_astAddrCases[] = {
    {"192.168.1.10", 0, ""},
    {"999.1.1.1", 0, ""},
    {"010.000.1.1", 0, ""},
    {"1.2.3", -1, "ip address  error(i)\ninvalid remote address: 1.2.3\n"},
    {"1.2.3.4.5", -1, "ip address  error(i)\ninvalid remote address: 1.2.3.4.5\n"},
    {"1.2.3.", -1, "ip address  error(i)\ninvalid remote address: 1.2.3.\n"},
    {"1..2.3", -1, "ip address  error(j)\ninvalid remote address: 1..2.3\n"},
    {"1234.1.1.1", -1, "ip address  error(j)\ninvalid remote address: 1234.1.1.1\n"},
    {"recorder.local", -1, "invalid remote address: recorder.local\n"},
    {"1.2.3.4 ", -1, "invalid remote address: 1.2.3.4 \n"},
};

}  // namespace

TEST(RemoteAddress, DottedQuadRuleWithItsMessages) {
    UPDATE_GetPlatformInfo(&g_pstPlatformInfo);
    for (const auto &stCase : g_astAddrCases) {
        UPDATE_PARAM_S stParam{};
        stParam.TransType = UPDATE_TRANS_TFTP;
        std::snprintf(stParam.remote, sizeof(stParam.remote), "%s", stCase.pszAddr);
        testsupport::StdoutCapture capture;
        EXPECT_EQ(UPDATE_CheckRemoteAddr(&stParam), stCase.iResult) << stCase.pszAddr;
        EXPECT_EQ(capture.Text(), stCase.pszMessages) << stCase.pszAddr;
    }
}

TEST(RemoteAddress, EmptyAddressPrintsUsageAndLocalOrCloudSkipTheCheck) {
    UPDATE_GetPlatformInfo(&g_pstPlatformInfo);
    UPDATE_PARAM_S stParam{};
    stParam.TransType = UPDATE_TRANS_FTP;
    {
        testsupport::StdoutCapture capture;
        EXPECT_EQ(UPDATE_CheckRemoteAddr(&stParam), -1);
        // rfind from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(capture.Text().rfind("Update v2.01\n", 0), 0u);
    }
    for (uint16_t usKind : {UPDATE_TRANS_LOCAL, UPDATE_TRANS_CLOUD}) {
        stParam.TransType = usKind;
        // This text would fail the scan, so a result of 0 shows that it was not looked at.
        std::strcpy(stParam.remote, "not an address");
        testsupport::StdoutCapture capture;
        EXPECT_EQ(UPDATE_CheckRemoteAddr(&stParam), 0);
        EXPECT_EQ(capture.Text(), "");
    }
}
