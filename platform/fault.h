// Fault injection for tests: make the n-th call of a kind fail with a chosen errno.
//
// The seam's wrappers ask PLATFORM_CheckFault before doing the real call. Nothing is armed in a
// normal run, so the check costs one relaxed load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

enum class PLATFORM_FAULT_E : unsigned {
    OPEN,       // PLATFORM_Open / PLATFORM_Fopen
    READ,       // PLATFORM_Read
    WRITE,      // PLATFORM_Write
    SPAWN,      // PLATFORM_Spawn
    MTD_ERASE,  // MTD erase requests
    MTD_WRITE,  // MTD writes
    RENAME,     // PLATFORM_Rename
    LINK,       // PLATFORM_Link
    UNLINK,     // PLATFORM_Unlink
    STAT,       // PLATFORM_Stat / PLATFORM_Lstat
    THREAD,     // PLATFORM_StartThread
    COUNT
};

// Which calls of a kind an armed fault counts. A call that does not match is neither counted nor
// failed, so "the n-th read" means the n-th read of that thread or of that file whatever other
// threads do meanwhile.
struct PLATFORM_FAULT_FILTER_S {
    // Only calls made by this thread (default: any thread).
    std::thread::id idThread;
    // Only calls on a device path holding this text ("": any path). The path of a read or write
    // is that of its descriptor; for a rename or a link either path may hold it.
    std::string strPath;
};

// Arms a fault: the uiNth call of that kind from now on (1 = the next one) fails with iErrno.
void PLATFORM_InjectFault(PLATFORM_FAULT_E enKind, unsigned uiNth, int iErrno,
                          PLATFORM_FAULT_FILTER_S stFilter = {});
// Arms an action instead: just before the uiNth call of that kind from now on, fnAction runs (a
// test changes the world in the middle of an operation by it); the call then goes on as usual.
void PLATFORM_InjectAction(PLATFORM_FAULT_E enKind, unsigned uiNth, std::function<void()> fnAction,
                           PLATFORM_FAULT_FILTER_S stFilter = {});
void PLATFORM_ClearFaults();
// Returns the errno the current call must fail with, or 0. Counts the call when it matches the
// armed filter: pszDevPath (and pszDevPath2, a rename's or link's second path) are the call's
// device paths, null when it has none.
int PLATFORM_CheckFault(PLATFORM_FAULT_E enKind, const char *pszDevPath = nullptr,
                        const char *pszDevPath2 = nullptr);
// The same for a call on a descriptor: its path is looked up only when a path filter is armed.
int PLATFORM_CheckFdFault(PLATFORM_FAULT_E enKind, int iFd);
// True while a fault of that kind is armed and its call has not come yet (a fault sweep knows by
// it whether the operation reached the failing call).
bool PLATFORM_FaultPending(PLATFORM_FAULT_E enKind);

// read()/write() through the fault table; EINTR is left to the caller.
ssize_t PLATFORM_Read(int iFd, void *pBuf, size_t ulLen);
ssize_t PLATFORM_Write(int iFd, const void *pBuf, size_t ulLen);

// The host path a descriptor names, from /proc/self/fd ("" when it cannot be told); no fault is
// counted (the fault checks and the emulation use it to know what a descriptor is).
std::string PLATFORM_HostPathOfFd(int iFd);
