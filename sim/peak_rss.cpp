#include "sim/peak_rss.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace {

// Starts the program of apszArgv (looked up along PATH); 127 is its status when it cannot start.
// fork, not vfork: a vfork child runs on this process's memory and takes over its high-water
// mark at the exec; a forked one starts from its current resident set.
pid_t StartChild(char *const apszArgv[]) {
    const pid_t iPid = fork();
    if (iPid == 0) {
        execvp(apszArgv[0], apszArgv);
        _exit(127);
    }
    return iPid;
}

}  // namespace

int SIM_RunMeasured(char *const apszArgv[], long *plPeakKiB) {
    *plPeakKiB = 0;
    const pid_t iPid = StartChild(apszArgv);
    if (iPid < 0) return -1;
    int iStatus = 0;
    struct rusage stUsage {};
    pid_t iGot;
    do {
        iGot = wait4(iPid, &iStatus, 0, &stUsage);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0) return -1;
    *plPeakKiB = stUsage.ru_maxrss;  // Linux counts it in KiB
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    return 128 + WTERMSIG(iStatus);
}

namespace {

// The resident set (KiB) of every process of the tree below iRoot, summed; 0 when none is left.
long TreeResidentKiB(pid_t iRoot, long lPageKiB) {
    std::map<pid_t, pid_t> mapParent;
    std::map<pid_t, long> mapResident;
    DIR *pDir = opendir("/proc");
    if (pDir == nullptr) return 0;
    while (dirent *pEntry = readdir(pDir)) {
        char *pszEnd = nullptr;
        long lPid = std::strtol(pEntry->d_name, &pszEnd, 10);
        if (pszEnd == pEntry->d_name || *pszEnd != '\0') continue;
        char szPath[64];
        std::snprintf(szPath, sizeof(szPath), "/proc/%ld/stat", lPid);
        FILE *pStat = std::fopen(szPath, "r");
        if (pStat == nullptr) continue;
        char szLine[512] = {0};
        bool bRead = std::fgets(szLine, sizeof(szLine), pStat) != nullptr;
        std::fclose(pStat);
        // "PID (COMM) STATE PPID ...": the command may hold blanks and parentheses.
        const char *pszClose = bRead ? std::strrchr(szLine, ')') : nullptr;
        char cState = 0;
        int iParent = 0;
        if (pszClose == nullptr || std::sscanf(pszClose + 1, " %c %d", &cState, &iParent) != 2 ||
            cState == 'Z') {
            continue;
        }
        std::snprintf(szPath, sizeof(szPath), "/proc/%ld/statm", lPid);
        FILE *pStatm = std::fopen(szPath, "r");
        if (pStatm == nullptr) continue;
        long lSize = 0;
        long lPages = 0;
        bool bStatm = std::fscanf(pStatm, "%ld %ld", &lSize, &lPages) == 2;
        std::fclose(pStatm);
        if (!bStatm) continue;
        mapParent[static_cast<pid_t>(lPid)] = static_cast<pid_t>(iParent);
        mapResident[static_cast<pid_t>(lPid)] = lPages * lPageKiB;
    }
    closedir(pDir);
    // The tree: the root, and every process whose chain of parents reaches it or this process
    // (the orphans this process became the subreaper of).
    long lSum = 0;
    const pid_t iSelf = getpid();
    std::set<pid_t> setIn{iRoot, iSelf};
    mapResident.erase(iSelf);
    for (const auto &[iPid, lKiB] : mapResident) {
        pid_t iAt = iPid;
        std::set<pid_t> setSeen;
        while (iAt > 1 && !setIn.count(iAt) && setSeen.insert(iAt).second) {
            auto it = mapParent.find(iAt);
            iAt = it == mapParent.end() ? 0 : it->second;
        }
        if (setIn.count(iAt)) {
            setIn.insert(setSeen.begin(), setSeen.end());
            lSum += lKiB;
        }
    }
    return lSum;
}

}  // namespace

int SIM_RunMeasuredTree(char *const apszArgv[], long *plPeakKiB, long *plTreeKiB,
                        unsigned uiSampleUs) {
    *plPeakKiB = 0;
    *plTreeKiB = 0;
    // Orphans of the tree (a launched updater whose launcher ended first) come to this process,
    // so they are still counted and reaped.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const long lPageKiB = sysconf(_SC_PAGESIZE) / 1024;
    const pid_t iPid = StartChild(apszArgv);
    if (iPid < 0) return -1;
    int iStatus = 0;
    struct rusage stUsage {};
    for (;;) {
        pid_t iGot = wait4(iPid, &iStatus, WNOHANG, &stUsage);
        if (iGot < 0 && errno == EINTR) continue;
        if (iGot < 0) return -1;
        if (iGot == iPid) break;
        long lTree = TreeResidentKiB(iPid, lPageKiB);
        if (lTree > *plTreeKiB) *plTreeKiB = lTree;
        // Orphans that ended are reaped here (never the child: wait4 takes its figure).
        for (;;) {
            siginfo_t stInfo{};
            if (waitid(P_ALL, 0, &stInfo, WEXITED | WNOHANG | WNOWAIT) != 0 || stInfo.si_pid == 0 ||
                stInfo.si_pid == iPid) {
                break;
            }
            waitpid(stInfo.si_pid, nullptr, 0);
        }
        usleep(uiSampleUs);
    }
    *plPeakKiB = stUsage.ru_maxrss;
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    return 128 + WTERMSIG(iStatus);
}
