// Die-on-error routines shared by the flash applets: each prints "update: ..." on standard error
// and ends the process with status 1 when it fails.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Flushes every stream and ends the process with status 1 (no clean-up: the applets hold
// nothing that outlives the process).
[[noreturn]] void FUNC_Die(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

void *FUNC_Xmalloc(size_t ulSize);
// Opens a file or an MTD device (mode 0666 when created).
int FUNC_Xopen(const char *pszPath, int iFlags);
void FUNC_Xlseek(int iFd, unsigned long ulOffset);
// Reads exactly ulCount bytes.
void FUNC_Xread(int iFd, void *pBuf, size_t ulCount);
// Issues an MTD request; returns the request's result.
int FUNC_XioctlOrDie(int iFd, unsigned long ulRequest, void *pArg);
// Read / write until ulCount bytes, end of file or an error; a call interrupted by a signal is
// repeated. Returns the bytes done, or the error result when nothing was done.
ssize_t FUNC_FullRead(int iFd, void *pBuf, size_t ulCount);
ssize_t FUNC_FullWrite(int iFd, const void *pBuf, size_t ulCount);
