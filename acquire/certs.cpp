#include "acquire/certs.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include "platform/device.h"

#ifndef UPDATE_BUILD_EPOCH
#define UPDATE_BUILD_EPOCH 0
#endif

time_t UPDATE_BuildTime() { return static_cast<time_t>(UPDATE_BUILD_EPOCH); }

std::string UPDATE_CertificateCause(int iCode, const char *pszBundle, time_t tBuilt) {
    if (iCode != CURLE_PEER_FAILED_VERIFICATION && iCode != CURLE_SSL_CACERT_BADFILE) return "";
    std::string strCause;
    if (pszBundle != nullptr && *pszBundle != '\0') {
        // The library opens the bundle by this very path, not through the device root.
        struct stat stBundle {};
        if (::stat(pszBundle, &stBundle) != 0) {
            strCause += std::string("; the CA bundle ") + pszBundle + " is missing";
        } else if (stBundle.st_size == 0) {
            strCause += std::string("; the CA bundle ") + pszBundle + " is empty";
        }
    }
    const time_t tNow = PLATFORM_Time();
    if (iCode == CURLE_PEER_FAILED_VERIFICATION && tNow < tBuilt) {
        struct tm stTm {};
        char szDate[32] = "an unknown date";
        if (gmtime_r(&tNow, &stTm) != nullptr)
            std::strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M:%S UTC", &stTm);
        strCause += std::string("; the recorder's clock reads ") + szDate +
                    ", before this updater was built: certificates cannot be checked until the "
                    "time is set";
    }
    return strCause;
}
