// Starting threads, through the seam so that a test can make the start fail (the fault kind
// PLATFORM_FAULT_E::THREAD, platform/fault.h) as a recorder short of memory or tasks does.
#pragma once

#include <pthread.h>

// pthread_create, or the armed fault's error number without starting anything. Returns 0 or an
// error number, as pthread_create does.
int PLATFORM_StartThread(pthread_t *pThread, const pthread_attr_t *pAttr, void *(*pfnRun)(void *),
                         void *pArg);
