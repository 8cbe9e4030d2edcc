// The version parser and the ordering on arbitrary text pairs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/ver_cmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize) {
    static bool bInit = false;
    if (!bInit) {
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        bInit = true;
    }
    // Two texts separated by the first NUL byte of the input.
    std::string strIn(reinterpret_cast<const char *>(pData), ulSize);
    size_t ulNul = strIn.find('\0');
    std::string strImg = strIn.substr(0, ulNul);
    std::string strBoard = ulNul == std::string::npos ? "" : strIn.substr(ulNul + 1);
    strBoard = strBoard.substr(0, strBoard.find('\0'));

    VERSION_INFO_S stInfo{};
    int iValid = UPDATE_ParseVersion(strImg.c_str(), &stInfo);
    if (iValid != 0 && iValid != 1) std::abort();
    if (iValid && (stInfo.szVerType[5] != '\0' || stInfo.szVerValue[9] != '\0')) std::abort();
    int iRet = UPDATE_CompareVersion(strImg.c_str(), strBoard.c_str());
    if (iRet < -1 || iRet > 1) std::abort();
    // Equal texts that parse are never ordered against each other (unless a T build).
    if (iValid && !strImg.empty() && strImg.back() != 'T' &&
        UPDATE_CompareVersion(strImg.c_str(), strImg.c_str()) != 0) {
        std::abort();
    }
    UPDATE_ParseVersionTail(strBoard.c_str(), &stInfo);
    UPDATE_ParseVersionC(strBoard.c_str(), &stInfo);
    return 0;
}
