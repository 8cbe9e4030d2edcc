#include "platform/fault.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

struct FaultSlot {
    unsigned uiCalls = 0;  // calls counted since the fault was armed
    unsigned uiNth = 0;    // 0: not armed
    int iErrno = 0;
    std::function<void()> fnAction;  // run instead of failing, when set
    PLATFORM_FAULT_FILTER_S stFilter;
};

std::atomic<bool> g_bAnyFault{false};
std::mutex g_stFaultLock;
FaultSlot g_astFault[static_cast<unsigned>(PLATFORM_FAULT_E::COUNT)];

bool PathHolds(const char *pszDevPath, const std::string &strPart) {
    return pszDevPath != nullptr && std::string(pszDevPath).find(strPart) != std::string::npos;
}

// The device path a descriptor names ("" when it cannot be told).
std::string FdPath(int iFd) {
    std::string strPath = PLATFORM_HostPathOfFd(iFd);
    if (strPath.empty()) return {};
    // Back to a device path, as the device root names it (the root itself may hold the text a
    // filter looks for). The seam's mapping is not used here: it asks this module for faults.
    const char *pszRoot = std::getenv("UPDATE_DEVICE_ROOT");
    std::string strRoot = pszRoot ? pszRoot : "";
    while (!strRoot.empty() && strRoot.back() == '/') strRoot.pop_back();
    if (!strRoot.empty() && strPath.compare(0, strRoot.size(), strRoot) == 0 &&
        strPath.size() > strRoot.size() && strPath[strRoot.size()] == '/') {
        strPath.erase(0, strRoot.size());
    }
    return strPath;
}

// Counts a call; fnPaths gives the call's paths (asked only when a path filter is armed).
template <typename FnPaths>
int Check(PLATFORM_FAULT_E enKind, FnPaths &&fnPaths) {
    if (!g_bAnyFault.load(std::memory_order_relaxed)) return 0;
    std::function<void()> fnAction;
    {
        std::lock_guard<std::mutex> lock(g_stFaultLock);
        FaultSlot &slot = g_astFault[static_cast<unsigned>(enKind)];
        if (slot.uiNth == 0) return 0;
        const PLATFORM_FAULT_FILTER_S &stFilter = slot.stFilter;
        if (stFilter.idThread != std::thread::id() &&
            stFilter.idThread != std::this_thread::get_id()) {
            return 0;
        }
        if (!stFilter.strPath.empty() && !fnPaths(stFilter.strPath)) return 0;
        if (++slot.uiCalls != slot.uiNth) return 0;
        if (!slot.fnAction) {
            int iErrno = slot.iErrno;
            slot = FaultSlot{};
            return iErrno;
        }
        fnAction = std::move(slot.fnAction);
        slot = FaultSlot{};
    }
    // Outside the lock: the action may use the seam itself.
    fnAction();
    return 0;
}

}  // namespace

void PLATFORM_InjectFault(PLATFORM_FAULT_E enKind, unsigned uiNth, int iErrno,
                          PLATFORM_FAULT_FILTER_S stFilter) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    g_astFault[static_cast<unsigned>(enKind)] =
        FaultSlot{0, uiNth, iErrno, nullptr, std::move(stFilter)};
    g_bAnyFault.store(true, std::memory_order_relaxed);
}

void PLATFORM_InjectAction(PLATFORM_FAULT_E enKind, unsigned uiNth, std::function<void()> fnAction,
                           PLATFORM_FAULT_FILTER_S stFilter) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    g_astFault[static_cast<unsigned>(enKind)] =
        FaultSlot{0, uiNth, 0, std::move(fnAction), std::move(stFilter)};
    g_bAnyFault.store(true, std::memory_order_relaxed);
}

void PLATFORM_ClearFaults() {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    for (auto &slot : g_astFault) slot = FaultSlot{};
    g_bAnyFault.store(false, std::memory_order_relaxed);
}

int PLATFORM_CheckFault(PLATFORM_FAULT_E enKind, const char *pszDevPath, const char *pszDevPath2) {
    return Check(enKind, [&](const std::string &strPart) {
        return PathHolds(pszDevPath, strPart) || PathHolds(pszDevPath2, strPart);
    });
}

int PLATFORM_CheckFdFault(PLATFORM_FAULT_E enKind, int iFd) {
    return Check(enKind, [&](const std::string &strPart) {
        return FdPath(iFd).find(strPart) != std::string::npos;
    });
}

bool PLATFORM_FaultPending(PLATFORM_FAULT_E enKind) {
    std::lock_guard<std::mutex> lock(g_stFaultLock);
    return g_astFault[static_cast<unsigned>(enKind)].uiNth != 0;
}

ssize_t PLATFORM_Read(int iFd, void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFdFault(PLATFORM_FAULT_E::READ, iFd)) {
        errno = iErr;
        return -1;
    }
    return ::read(iFd, pBuf, ulLen);
}

ssize_t PLATFORM_Write(int iFd, const void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFdFault(PLATFORM_FAULT_E::WRITE, iFd)) {
        errno = iErr;
        return -1;
    }
    return ::write(iFd, pBuf, ulLen);
}

std::string PLATFORM_HostPathOfFd(int iFd) {
    char szLink[64];
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    char szPath[4096];
    ssize_t iLen = ::readlink(szLink, szPath, sizeof(szPath) - 1);
    if (iLen <= 0) return {};
    szPath[iLen] = '\0';
    return szPath;
}
