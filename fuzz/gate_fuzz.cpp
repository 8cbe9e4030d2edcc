// The gate's head-text splitting and the compatibility check on arbitrary heads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/package_types.h"
#include "package/crc.h"
#include "package/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize) {
    static bool bInit = false;
    if (!bInit) {
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        bInit = true;
    }
    // The input is a head: version text (256 bytes) and compatibility list (1792), neither
    // necessarily terminated; what the input does not fill stays zero. The last input bytes past
    // the head name the board.
    UPDATE_HEAD_S stHead;
    std::memset(&stHead, 0, sizeof(stHead));
    std::memcpy(&stHead, pData, ulSize < sizeof(stHead) ? ulSize : sizeof(stHead));
    std::string strBoard;
    if (ulSize > sizeof(stHead)) {
        strBoard.assign(reinterpret_cast<const char *>(pData) + sizeof(stHead),
                        ulSize - sizeof(stHead));
        strBoard = strBoard.substr(0, strBoard.find('\0')).substr(0, 127);
    }

    UPDATE_HEAD_S stCopy = stHead;
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(stCopy.szVersion, &stFields);
    if (stFields.uiFieldCount > 4) std::abort();
    if (std::strlen(stFields.szInner) > 127 || std::strlen(stFields.szPub) > 127 ||
        std::strlen(stFields.szCrc) > 16 || std::strlen(stFields.szSkipped) > 32) {
        std::abort();
    }
    (void)UPDATE_ParseCrcField(stFields.szCrc);
    // The cut leaves the first field as a text of its own.
    if (std::strncmp(stCopy.szVersion, stFields.szInner, 127) != 0 && stFields.uiFieldCount > 0 &&
        std::strlen(stFields.szInner) < 127) {
        std::abort();
    }
    int iRet = UPDATE_CheckBoardCompatible(stHead.szCompatList, strBoard.c_str());
    if (iRet != 0 && iRet != -1) std::abort();
    // A board that is the first name of the list (cut to 19 characters) is always accepted.
    std::string strFirst(stHead.szCompatList,
                         strnlen(stHead.szCompatList, sizeof(stHead.szCompatList)));
    strFirst = strFirst.substr(0, strFirst.find('$')).substr(0, 19);
    if (UPDATE_CheckBoardCompatible(stHead.szCompatList, strFirst.c_str()) != 0) std::abort();
    return 0;
}
