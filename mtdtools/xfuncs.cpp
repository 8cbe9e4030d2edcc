#include "mtdtools/xfuncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mtd.h"

void FUNC_Die(const char *pszFmt, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, pszFmt);
    std::vfprintf(stderr, pszFmt, args);
    va_end(args);
    std::fflush(nullptr);
    // _exit runs no exit handlers: what the emulated flash kept in memory goes to its file now.
    PLATFORM_MtdSync();
    _exit(1);
}

void *FUNC_Xmalloc(size_t ulSize) {
    void *pMem = std::malloc(ulSize);
    if (pMem == nullptr && ulSize != 0) FUNC_Die("update: out-of-memory\n");
    return pMem;
}

int FUNC_Xopen(const char *pszPath, int iFlags) {
    int iFd = -1;
    if (pszPath == nullptr) errno = ENOENT;
    else iFd = PLATFORM_MtdOpen(pszPath, iFlags);
    if (iFd < 0) {
        FUNC_Die("update: can't open '%s' (error %s)\n", pszPath ? pszPath : "",
                 std::strerror(errno));
    }
    return iFd;
}

void FUNC_Xlseek(int iFd, unsigned long ulOffset) {
    if (PLATFORM_MtdLseek(iFd, static_cast<off_t>(ulOffset), SEEK_SET) != static_cast<off_t>(ulOffset)) {
        FUNC_Die("update: lseek(%lu) (error %s)\n", ulOffset, std::strerror(errno));
    }
}

ssize_t FUNC_FullRead(int iFd, void *pBuf, size_t ulCount) {
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t iLen = PLATFORM_MtdRead(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return ulDone ? static_cast<ssize_t>(ulDone) : iLen;
        if (iLen == 0) break;
        ulDone += static_cast<size_t>(iLen);
    }
    return static_cast<ssize_t>(ulDone);
}

ssize_t FUNC_FullWrite(int iFd, const void *pBuf, size_t ulCount) {
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t iLen = PLATFORM_MtdWrite(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) return ulDone ? static_cast<ssize_t>(ulDone) : iLen;
        if (iLen == 0) break;
        ulDone += static_cast<size_t>(iLen);
    }
    return static_cast<ssize_t>(ulDone);
}

void FUNC_Xread(int iFd, void *pBuf, size_t ulCount) {
    if (ulCount == 0) return;
    if (FUNC_FullRead(iFd, pBuf, ulCount) != static_cast<ssize_t>(ulCount)) {
        FUNC_Die("update: short read\n");
    }
}

int FUNC_XioctlOrDie(int iFd, unsigned long ulRequest, void *pArg) {
    int iRet = PLATFORM_MtdIoctl(iFd, ulRequest, pArg);
    if (iRet < 0) {
        FUNC_Die("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest),
                 std::strerror(errno));
    }
    return iRet;
}
