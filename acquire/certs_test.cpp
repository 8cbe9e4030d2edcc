#include "acquire/certs.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

time_t g_tNow = 0;
time_t Now() { return g_tNow; }

class CertificateCause : public DeviceRootTest {};

TEST_F(CertificateCause, NamesAClockBeforeTheBuildAndAMissingOrEmptyBundle) {
    PLATFORM_SetTimeHook(Now);
    const std::string strGood = TestDir() + "/ca.pem";
    const std::string strEmpty = TestDir() + "/empty.pem";
    const std::string strMissing = TestDir() + "/missing.pem";
    WriteFile(strGood, "-----BEGIN CERTIFICATE-----\n");
    WriteFile(strEmpty, "");
    const time_t tBuilt = 1798761600;  // 2027-01-01
    const std::string strClock =
        "; the recorder's clock reads 1970-01-01 00:00:05 UTC, before this updater was built: "
        "certificates cannot be checked until the time is set";
    struct Case {
        const char *pszName;
        int iCode;
        time_t tNow;
        std::string strBundle;
        std::string strWant;
    } astCases[] = {
        {"a clock at 1970", CURLE_PEER_FAILED_VERIFICATION, 5, strGood, strClock},
        {"a clock set", CURLE_PEER_FAILED_VERIFICATION, tBuilt + 86400, strGood, ""},
        {"a clock one second after the build", CURLE_PEER_FAILED_VERIFICATION, tBuilt, strGood, ""},
        {"a missing bundle", CURLE_SSL_CACERT_BADFILE, tBuilt + 1, strMissing,
         "; the CA bundle " + strMissing + " is missing"},
        {"an empty bundle", CURLE_PEER_FAILED_VERIFICATION, tBuilt + 1, strEmpty,
         "; the CA bundle " + strEmpty + " is empty"},
        {"an empty bundle and a clock at 1970", CURLE_PEER_FAILED_VERIFICATION, 5, strEmpty,
         "; the CA bundle " + strEmpty + " is empty" + strClock},
        {"a clock at 1970 does not explain a refused connection", CURLE_COULDNT_CONNECT, 5,
         strMissing, ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_tNow = stCase.tNow;
        EXPECT_EQ(UPDATE_CertificateCause(stCase.iCode, stCase.strBundle.c_str(), tBuilt),
                  stCase.strWant);
    }
    // This build knows when it was built: not before this source was written.
    EXPECT_GE(UPDATE_BuildTime(), 1798761600);
}

}  // namespace
