/*
 * Keeps one fault or action per call kind and fires it when that kind's call count reaches the
 * chosen number. The arming functions fill a slot, PLATFORM_CheckFault counts calls against it and
 * empties it on firing, and the read and write wrappers turn a returned errno into the usual -1.
 * One mutex guards the slots, and an atomic flag in front lets calls skip it until something has
 * been armed.
 */
#include "platform/fault.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace {

struct FaultSlot {
    unsigned uiCalls = 0;  // calls counted since the fault was armed
    unsigned uiNth = 0;    // 0: not armed
    int iErrno = 0;
    std::function<void()> fnAction;  // run instead of failing, when set
};

std::atomic<bool> g_bAnyFault{false};
std::mutex g_stFaultLock;
FaultSlot g_astFault[static_cast<unsigned>(PLATFORM_FAULT_E::COUNT)];

}  // namespace

void PLATFORM_InjectFault(PLATFORM_FAULT_E enKind, unsigned uiNth, int iErrno) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    // Replaces whatever the slot held and restarts its count, so a kind has at most one fault or
    // action waiting.
    g_astFault[static_cast<unsigned>(enKind)] = FaultSlot{0, uiNth, iErrno};
    g_bAnyFault.store(true, std::memory_order_relaxed);
}

void PLATFORM_InjectAction(PLATFORM_FAULT_E enKind, unsigned uiNth,
                           std::function<void()> fnAction) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    g_astFault[static_cast<unsigned>(enKind)] = FaultSlot{0, uiNth, 0, std::move(fnAction)};
    g_bAnyFault.store(true, std::memory_order_relaxed);
}

void PLATFORM_ClearFaults() {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    for (auto &slot : g_astFault) slot = FaultSlot{};
    g_bAnyFault.store(false, std::memory_order_relaxed);
}

int PLATFORM_CheckFault(PLATFORM_FAULT_E enKind) {
    // Relaxed order is enough, as the slots themselves are read under the mutex. The flag stays
    // set after a fault has fired, until PLATFORM_ClearFaults.
    if (!g_bAnyFault.load(std::memory_order_relaxed)) return 0;
    std::function<void()> fnAction;
    {
        std::lock_guard<std::mutex> lock(g_stFaultLock);
        FaultSlot &slot = g_astFault[static_cast<unsigned>(enKind)];
        if (slot.uiNth == 0) return 0;
        // Armed with uiNth 3, the first two calls return 0 here and the third goes on to fire.
        if (++slot.uiCalls != slot.uiNth) return 0;
        if (!slot.fnAction) {
            int iErrno = slot.iErrno;
            slot = FaultSlot{};
            return iErrno;
        }
        fnAction = std::move(slot.fnAction);
        // Emptied before the action runs, so an action that arms the same kind again keeps its new
        // slot.
        slot = FaultSlot{};
    }
    // Outside the lock: the action may use the seam itself.
    fnAction();
    return 0;
}

bool PLATFORM_FaultPending(PLATFORM_FAULT_E enKind) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    return g_astFault[static_cast<unsigned>(enKind)].uiNth != 0;
}

ssize_t PLATFORM_Read(int iFd, void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::READ)) {
        errno = iErr;
        return -1;
    }
    return ::read(iFd, pBuf, ulLen);
}

ssize_t PLATFORM_Write(int iFd, const void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::WRITE)) {
        errno = iErr;
        return -1;
    }
    return ::write(iFd, pBuf, ulLen);
}
