// Whole transfers: the one loop that repeats read and write calls until a transfer is complete,
// the file ends, or a call fails. A call interrupted by a signal (EINTR) is repeated.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

// How a repeated transfer ended: the bytes done and, when a call failed, its errno (0 when
// everything was done, or a call did nothing: the end of the file, a target that takes no more).
struct PLATFORM_IO_S {
    size_t ulDone;
    int iErr;
};

// Repeats fnCall(bytes done so far, bytes left), a read- or write-like call returning the bytes
// it did or -1 with errno, until ulLen bytes are done, a call does nothing, or a call fails.
template <typename F>
PLATFORM_IO_S PLATFORM_Repeat(size_t ulLen, F fnCall) {
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t iLen = fnCall(ulDone, ulLen - ulDone);
        if (iLen < 0) {
            if (errno == EINTR) continue;
            return {ulDone, errno};
        }
        if (iLen == 0) break;
        ulDone += static_cast<size_t>(iLen);
    }
    return {ulDone, 0};
}

// Reads exactly ulLen bytes by fnRead(descriptor, buffer, length), a read-like call (PLATFORM_Read,
// PLATFORM_MtdRead): false when a call fails (errno) or the file ends first.
template <typename R>
bool PLATFORM_ReadExactly(R fnRead, int iFd, void *pBuf, size_t ulLen) {
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return fnRead(iFd, pucBuf + ulDone, ulLeft);
    });
    return stIo.iErr == 0 && stIo.ulDone == ulLen;
}

// Reads up to ulLen bytes through PLATFORM_Read (the fault table): the bytes read, fewer only at
// the end of the file, or -1 (errno) when a read failed.
ssize_t PLATFORM_ReadFull(int iFd, void *pBuf, size_t ulLen);
// Writes all ulLen bytes through PLATFORM_Write: false when a write failed (errno) or took nothing.
bool PLATFORM_WriteFull(int iFd, const void *pBuf, size_t ulLen);
// pread / pwrite of exactly ulLen bytes at llAt (not through the fault table): false when the file
// ends first or a call fails (errno).
bool PLATFORM_PreadFull(int iFd, void *pBuf, size_t ulLen, off_t llAt);
bool PLATFORM_PwriteFull(int iFd, const void *pBuf, size_t ulLen, off_t llAt);
// The whole file from its start into *pstrText (pread): false (errno) when a read fails.
bool PLATFORM_PreadAll(int iFd, std::string *pstrText);
