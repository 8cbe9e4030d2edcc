#include "platform/thread.h"

#include "platform/fault.h"

int PLATFORM_StartThread(pthread_t *pThread, const pthread_attr_t *pAttr, void *(*pfnRun)(void *),
                         void *pArg) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::THREAD)) return iErr;
    return ::pthread_create(pThread, pAttr, pfnRun, pArg);
}
