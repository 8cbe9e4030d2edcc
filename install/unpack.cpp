#include "install/unpack.h"

#include <cerrno>
#include <cstring>

#include "acquire/landing.h"
#include "common/log.h"
#include "package/package.h"
#include "platform/device.h"

int UPDATE_UnpackChecked(const char *pszBinFile, const UPDATE_FILE_INFO_S *pstEntry,
                         const uint8_t *pucChecked, const char *pszTarget, mode_t mode) {
    const char *pszBase = std::strrchr(pszTarget, '/');
    char szUnpacked[UPDATE_PATH_LEN];
    if (UPDATE_RunPath(pszBase ? pszBase + 1 : pszTarget, szUnpacked, sizeof(szUnpacked)) != 0)
        return -1;
    PLATFORM_Unlink(szUnpacked);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstEntry->ulFileOffset, pstEntry->ulFileLength,
                                 szUnpacked, pucChecked);
    if (iRet != 0) return iRet;
    if (PLATFORM_Chmod(szUnpacked, mode) != 0 || PLATFORM_Rename(szUnpacked, pszTarget) != 0) {
        UPDATE_Log("cannot move %s to %s: %s\n", szUnpacked, pszTarget, std::strerror(errno));
        PLATFORM_Unlink(szUnpacked);
        return -1;
    }
    return 0;
}
