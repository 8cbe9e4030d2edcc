#include "platform/programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/fault.h"
#include "platform/mtd.h"

extern char **environ;

namespace {

// Child environment: the current one, PATH replaced under a device root.
struct ChildEnv {
    std::vector<std::string> astrVars;
    std::vector<char *> apszVars;
};

void BuildChildEnv(ChildEnv &stEnv) {
    const std::string &strRoot = PLATFORM_DeviceRoot();
    stEnv.astrVars.clear();
    for (char **ppszVar = environ; ppszVar && *ppszVar; ++ppszVar) {
        if (!strRoot.empty() && std::strncmp(*ppszVar, "PATH=", 5) == 0) continue;
        stEnv.astrVars.emplace_back(*ppszVar);
    }
    if (!strRoot.empty()) {
        stEnv.astrVars.push_back("PATH=" + PLATFORM_ToolPath(strRoot));
    }
    stEnv.apszVars = PLATFORM_Argv(stEnv.astrVars);
}

std::mutex g_stPopenLock;
std::map<FILE *, pid_t> g_mapPopen;

}  // namespace

// ---- programs ---------------------------------------------------------------------------------

std::vector<char *> PLATFORM_Argv(std::vector<std::string> &astrWords) {
    std::vector<char *> apszArgv;
    apszArgv.reserve(astrWords.size() + 1);
    for (auto &strWord : astrWords) apszArgv.push_back(strWord.data());
    apszArgv.push_back(nullptr);
    return apszArgv;
}

char **PLATFORM_ChildEnv() {
    static thread_local ChildEnv stEnv;
    BuildChildEnv(stEnv);
    return stEnv.apszVars.data();
}

// Starts a program with posix_spawn, which creates the child with vfork semantics (the parent
// is suspended until the child has exec'd) and reports a failed exec back to the parent.
static int SpawnRaw(pid_t *pPid, const char *pszHostPath, char *const argv[], char *const envp[],
                    int iStdinFd, int iStdoutFd, int iStderrFd) {
    // The program may use the emulated flash devices this process has open.
    PLATFORM_MtdSync();
    posix_spawn_file_actions_t stActions;
    if (posix_spawn_file_actions_init(&stActions) != 0) return ENOMEM;
    if (iStdinFd >= 0) posix_spawn_file_actions_adddup2(&stActions, iStdinFd, STDIN_FILENO);
    if (iStdoutFd >= 0) posix_spawn_file_actions_adddup2(&stActions, iStdoutFd, STDOUT_FILENO);
    if (iStderrFd >= 0) posix_spawn_file_actions_adddup2(&stActions, iStderrFd, STDERR_FILENO);
    posix_spawnattr_t stAttr;
    posix_spawnattr_init(&stAttr);
    // Children start with the default signal dispositions and mask.
    sigset_t stDefault;
    sigemptyset(&stDefault);
    sigaddset(&stDefault, SIGPIPE);
    sigaddset(&stDefault, SIGINT);
    sigaddset(&stDefault, SIGQUIT);
    posix_spawnattr_setsigdefault(&stAttr, &stDefault);
    sigset_t stEmpty;
    sigemptyset(&stEmpty);
    posix_spawnattr_setsigmask(&stAttr, &stEmpty);
    posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int iErr = posix_spawn(pPid, pszHostPath, &stActions, &stAttr, argv, envp);
    posix_spawnattr_destroy(&stAttr);
    posix_spawn_file_actions_destroy(&stActions);
    return iErr;
}

pid_t PLATFORM_Spawn(char *const argv[], int iStdoutFd, int iStderrFd, int *piExecErrno) {
    if (piExecErrno) *piExecErrno = 0;
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::SPAWN, argv ? argv[0] : nullptr)) {
        errno = iErr;
        return -1;
    }
    char *const apszEmpty[] = {nullptr};
    char *const *ppszArgv = argv ? argv : apszEmpty;
    std::string strPath = ppszArgv[0] ? PLATFORM_MapPath(ppszArgv[0]) : std::string();
    pid_t pid = 0;
    int iErr = strPath.empty() ? ENOENT
                               : SpawnRaw(&pid, strPath.c_str(), ppszArgv, PLATFORM_ChildEnv(), -1,
                                          iStdoutFd, iStderrFd);
    if (iErr == 0) return pid;
    if (iErr == EAGAIN) {
        // The child itself could not be created.
        errno = iErr;
        return -1;
    }
    if (piExecErrno) *piExecErrno = iErr;
    errno = iErr;
    return 0;
}

int PLATFORM_ExecSelf(const char *pszDevPath, char *const argv[]) {
    std::string strPath = PLATFORM_MapPath(pszDevPath);
    PLATFORM_MtdSync();
    execve(strPath.c_str(), argv, PLATFORM_ChildEnv());
    return -1;
}

// The raw wait status of a child, as system() and pclose() return it; -1 when it cannot be had.
static int WaitStatus(pid_t pid) {
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return iStatus;
}

static std::string ShellHostPath() { return PLATFORM_MapPath("/bin/sh"); }

static int SpawnShell(pid_t *pPid, const char *pszCmd, int iStdinFd, int iStdoutFd) {
    std::string strShell = ShellHostPath();
    char szSh[] = "sh";
    char szDashC[] = "-c";
    std::string strCmd = pszCmd;
    char *apszArgv[] = {szSh, szDashC, strCmd.data(), nullptr};
    return SpawnRaw(pPid, strShell.c_str(), apszArgv, PLATFORM_ChildEnv(), iStdinFd, iStdoutFd, -1);
}

int PLATFORM_System(const char *pszCmd) {
    if (pszCmd == nullptr) return -1;
    pid_t pid = 0;
    if (SpawnShell(&pid, pszCmd, -1, -1) != 0) return -1;
    return WaitStatus(pid);
}

FILE *PLATFORM_Popen(const char *pszCmd, const char *pszMode) {
    if (pszCmd == nullptr || pszMode == nullptr || (pszMode[0] != 'r' && pszMode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    bool bRead = pszMode[0] == 'r';
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) return nullptr;
    int iChildEnd = bRead ? aiPipe[1] : aiPipe[0];
    int iParentEnd = bRead ? aiPipe[0] : aiPipe[1];
    pid_t pid = 0;
    int iErr = SpawnShell(&pid, pszCmd, bRead ? -1 : iChildEnd, bRead ? iChildEnd : -1);
    close(iChildEnd);
    if (iErr != 0) {
        close(iParentEnd);
        errno = iErr;
        return nullptr;
    }
    FILE *pFile = fdopen(iParentEnd, bRead ? "r" : "w");
    if (pFile == nullptr) {
        close(iParentEnd);
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_stPopenLock);
    g_mapPopen[pFile] = pid;
    return pFile;
}

int PLATFORM_Pclose(FILE *pFile) {
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(g_stPopenLock);
        auto it = g_mapPopen.find(pFile);
        if (it == g_mapPopen.end()) {
            errno = ECHILD;
            return -1;
        }
        pid = it->second;
        g_mapPopen.erase(it);
    }
    std::fclose(pFile);
    return WaitStatus(pid);
}

int PLATFORM_KillInit(int iSignal) {
    // Test programs forbid it outright, whatever the device root says.
    if (std::getenv("UPDATE_FORBID_INIT_SIGNAL") != nullptr) {
        errno = EPERM;
        return -1;
    }
    if (!PLATFORM_DeviceRoot().empty()) {
        // Inside a simulated recorder process 1 must be the stand-in init of its own PID
        // namespace; anything else means the run escaped the simulator.
        char szComm[64] = {0};
        int iFd = ::open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
        ssize_t iLen = iFd >= 0 ? ::read(iFd, szComm, sizeof(szComm) - 1) : -1;
        if (iFd >= 0) ::close(iFd);
        if (iLen > 0 && szComm[iLen - 1] == '\n') szComm[iLen - 1] = '\0';
        if (iLen <= 0 || std::strcmp(szComm, PLATFORM_SIM_INIT_NAME) != 0) {
            errno = EPERM;
            return -1;
        }
    }
    return ::kill(1, iSignal);
}
