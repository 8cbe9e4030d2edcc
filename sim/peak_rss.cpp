#include "sim/peak_rss.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int SIM_RunMeasured(char *const apszArgv[], long *plPeakKiB) {
    *plPeakKiB = 0;
    // fork, not vfork: a vfork child runs on this process's memory and takes over its high-water
    // mark at the exec; a forked one starts from its current resident set.
    pid_t iPid = fork();
    if (iPid < 0) return -1;
    if (iPid == 0) {
        execvp(apszArgv[0], apszArgv);
        _exit(127);
    }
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
