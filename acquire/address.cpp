#include "acquire/address.h"

#include "common/log.h"
#include "common/usage.h"

int UPDATE_CheckIpAddr(const char *pszAddr) {
    if (pszAddr == nullptr) return -1;
    int iDots = 0;
    int iDigits = 0;
    for (const char *p = pszAddr; *p; ++p) {
        if (*p == '.') {
            // A dot closes the part before it; the last part is tested after the loop. "1..2.3"
            // fails here, "1.2.3." only there.
            if (iDigits == 0 || iDigits > 3) {
                UPDATE_Log("ip address  error(j)\n");
                return -1;
            }
            iDigits = 0;
            ++iDots;
        } else if (*p >= '0' && *p <= '9') {
            ++iDigits;
        } else {
            return -1;
        }
    }
    if (iDots != 3 || iDigits < 1 || iDigits > 3) {
        UPDATE_Log("ip address  error(i)\n");
        return -1;
    }
    return 0;
}

int UPDATE_CheckRemoteAddr(const UPDATE_PARAM_S *pstParam) {
    if (pstParam->TransType == UPDATE_TRANS_LOCAL || pstParam->TransType == UPDATE_TRANS_CLOUD) {
        return 0;
    }
    if (pstParam->remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIpAddr(pstParam->remote) != 0) {
        UPDATE_Log("invalid remote address: %s\n", pstParam->remote);
        return -1;
    }
    return 0;
}
