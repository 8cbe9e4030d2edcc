/*
 * Builds whole transfers out of partial ones: each function hands PLATFORM_Repeat a lambda that
 * makes one system call at the current progress and then judges the returned byte count and errno.
 * The functions without a position move the descriptor's offset, while the pread and pwrite ones
 * leave it alone.
 */
#include "platform/io.h"

#include <unistd.h>

#include "platform/fault.h"

ssize_t PLATFORM_ReadFull(int iFd, void *pBuf, size_t ulLen) {
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return PLATFORM_Read(iFd, pucBuf + ulDone, ulLeft);
    });
    // Bytes read before the failure are not reported, though the file offset has already moved
    // past them.
    if (stIo.iErr != 0) return -1;
    return static_cast<ssize_t>(stIo.ulDone);
}

bool PLATFORM_WriteFull(int iFd, const void *pBuf, size_t ulLen) {
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return PLATFORM_Write(iFd, pucBuf + ulDone, ulLeft);
    });
    return stIo.iErr == 0 && stIo.ulDone == ulLen;
}

bool PLATFORM_PreadFull(int iFd, void *pBuf, size_t ulLen, off_t llAt) {
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    errno = 0;
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return ::pread(iFd, pucBuf + ulDone, ulLeft, llAt + static_cast<off_t>(ulDone));
    });
    return stIo.iErr == 0 && stIo.ulDone == ulLen;
}

bool PLATFORM_PreadAll(int iFd, std::string *pstrText) {
    pstrText->clear();
    char szBuf[65536];
    // The fixed step holds because a short chunk ends the loop. A file of 70000 bytes gives 65536
    // and then 4464; one of exactly 65536 needs a second pass that reads 0.
    for (off_t llPos = 0;; llPos += static_cast<off_t>(sizeof(szBuf))) {
        PLATFORM_IO_S stIo = PLATFORM_Repeat(sizeof(szBuf), [&](size_t ulDone, size_t ulLeft) {
            return ::pread(iFd, szBuf + ulDone, ulLeft, llPos + static_cast<off_t>(ulDone));
        });
        if (stIo.iErr != 0) return false;
        pstrText->append(szBuf, stIo.ulDone);
        if (stIo.ulDone < sizeof(szBuf)) return true;
    }
}

bool PLATFORM_PwriteFull(int iFd, const void *pBuf, size_t ulLen, off_t llAt) {
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    // A call that takes nothing sets no errno, so a stale value from earlier would look like the
    // reason.
    errno = 0;
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return ::pwrite(iFd, pucBuf + ulDone, ulLeft, llAt + static_cast<off_t>(ulDone));
    });
    return stIo.iErr == 0 && stIo.ulDone == ulLen;
}
