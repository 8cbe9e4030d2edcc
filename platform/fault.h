// Fault injection for tests: make the n-th call of a kind fail with a chosen errno.
//
// The seam's wrappers ask PLATFORM_CheckFault before doing the real call. Nothing is armed in a
// normal run, so the check costs one relaxed load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

enum class PLATFORM_FAULT_E : unsigned {
    OPEN,       // PLATFORM_Open / PLATFORM_Fopen
    READ,       // PLATFORM_Read
    WRITE,      // PLATFORM_Write
    SPAWN,      // PLATFORM_Spawn
    MTD_ERASE,  // MTD erase requests
    MTD_WRITE,  // MTD writes
    COUNT
};

// Arms a fault: the uiNth call of that kind from now on (1 = the next one) fails with iErrno.
void PLATFORM_InjectFault(PLATFORM_FAULT_E enKind, unsigned uiNth, int iErrno);
// Arms an action instead: just before the uiNth call of that kind from now on, fnAction runs (a
// test changes the world in the middle of an operation by it); the call then goes on as usual.
void PLATFORM_InjectAction(PLATFORM_FAULT_E enKind, unsigned uiNth, std::function<void()> fnAction);
void PLATFORM_ClearFaults();
// Returns the errno the current call must fail with, or 0. Counts the call.
int PLATFORM_CheckFault(PLATFORM_FAULT_E enKind);
// True while a fault of that kind is armed and its call has not come yet (a fault sweep knows by
// it whether the operation reached the failing call).
bool PLATFORM_FaultPending(PLATFORM_FAULT_E enKind);

// read()/write() through the fault table; EINTR is left to the caller.
ssize_t PLATFORM_Read(int iFd, void *pBuf, size_t ulLen);
ssize_t PLATFORM_Write(int iFd, const void *pBuf, size_t ulLen);
