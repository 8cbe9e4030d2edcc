/*
 * Wraps allocation, opening, seeking, reading and device requests so that the flash applets need
 * no error handling of their own: a failure is printed and the process ends in FUNC_Die. The full
 * read and write are the exception, as they return a count for the caller to judge. Both drive
 * PLATFORM_Repeat with a small callback and turn its outcome into a result through DoneOrError.
 */
#include "mtdtools/xfuncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mtd.h"
#include "platform/io.h"

void FUNC_Die(const char *pszFmt, ...) {
    // Progress text still buffered for standard output goes out first, so that the error message
    // appears after it.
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
    // malloc may return null for a size of 0, which is not a failure.
    if (pMem == nullptr && ulSize != 0) FUNC_Die("update: out-of-memory\n");
    return pMem;
}

int FUNC_Xopen(const char *pszPath, int iFlags) {
    int iFd = -1;
    // No open call is made for a null path, so errno is set by hand to give the message below a
    // reason.
    if (pszPath == nullptr) errno = ENOENT;
    else iFd = PLATFORM_MtdOpen(pszPath, iFlags);
    if (iFd < 0) {
        FUNC_Die("update: can't open '%s' (error %s)\n", pszPath ? pszPath : "",
                 std::strerror(errno));
    }
    return iFd;
}

void FUNC_Xlseek(int iFd, unsigned long ulOffset) {
    // Landing on an offset other than the requested one counts as a failure too, not just -1.
    if (PLATFORM_MtdLseek(iFd, static_cast<off_t>(ulOffset), SEEK_SET) !=
        static_cast<off_t>(ulOffset)) {
        FUNC_Die("update: lseek(%lu) (error %s)\n", ulOffset, std::strerror(errno));
    }
}

namespace {

// The bytes done, or -1 (errno of the failed call) when the first call failed.
ssize_t DoneOrError(const PLATFORM_IO_S &stIo) {
    // An error after some progress is reported as a short count: 4096 of 8192 bytes followed by an
    // I/O error returns 4096, so callers compare with the count they asked for.
    if (stIo.iErr != 0 && stIo.ulDone == 0) {
        errno = stIo.iErr;
        return -1;
    }
    return static_cast<ssize_t>(stIo.ulDone);
}

}  // namespace

ssize_t FUNC_FullRead(int iFd, void *pBuf, size_t ulCount) {
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    return DoneOrError(PLATFORM_Repeat(ulCount, [&](size_t ulDone, size_t ulLeft) {
        return PLATFORM_MtdRead(iFd, pucBuf + ulDone, ulLeft);
    }));
}

ssize_t FUNC_FullWrite(int iFd, const void *pBuf, size_t ulCount) {
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    return DoneOrError(PLATFORM_Repeat(ulCount, [&](size_t ulDone, size_t ulLeft) {
        return PLATFORM_MtdWrite(iFd, pucBuf + ulDone, ulLeft);
    }));
}

void FUNC_Xread(int iFd, void *pBuf, size_t ulCount) {
    if (ulCount == 0) return;
    // End of file, a partial read and a read error all differ from the requested count and end the
    // same way.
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
