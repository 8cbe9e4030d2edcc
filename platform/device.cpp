#include "platform/device.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/mtd.h"

extern char **environ;

namespace {

// The device root from the environment: no trailing '/', "" for "/" or unset.
std::string ReadRoot() {
    const char *pszRoot = std::getenv("UPDATE_DEVICE_ROOT");
    std::string strRoot = pszRoot ? pszRoot : "";
    while (strRoot.size() > 1 && strRoot.back() == '/') strRoot.pop_back();
    if (strRoot == "/") strRoot.clear();
    return strRoot;
}

std::mutex g_stSleepLock;
PLATFORM_SleepHook g_pfnSleepHook;

bool IsPlainShellChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr);
}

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

// ---- device root and path mapping -------------------------------------------------------------

const std::string &PLATFORM_DeviceRoot() {
    // Read at every call: tests and tools may set the variable after start-up, and a value
    // cached before that would send a simulated run to this machine's own paths.
    thread_local std::string t_strRoot;
    t_strRoot = ReadRoot();
    return t_strRoot;
}

void PLATFORM_ReloadDeviceRoot() {}

std::string PLATFORM_MapPathUnder(const std::string &strRoot, const std::string &strDevPath) {
    if (strRoot.empty() || strDevPath.empty() || strDevPath[0] != '/') return strDevPath;
    // A path that already lies inside the root is a host path: leave it.
    if (strDevPath.compare(0, strRoot.size(), strRoot) == 0 &&
        (strDevPath.size() == strRoot.size() || strDevPath[strRoot.size()] == '/')) {
        return strDevPath;
    }
    return strRoot + strDevPath;
}

std::string PLATFORM_UnmapPathUnder(const std::string &strRoot, const std::string &strHostPath) {
    if (!strRoot.empty() && strHostPath.compare(0, strRoot.size(), strRoot) == 0) {
        if (strHostPath.size() == strRoot.size()) return "/";
        if (strHostPath[strRoot.size()] == '/') return strHostPath.substr(strRoot.size());
    }
    return strHostPath;
}

std::string PLATFORM_MapPath(const char *pszDevPath) {
    if (pszDevPath == nullptr) return {};
    return PLATFORM_MapPathUnder(PLATFORM_DeviceRoot(), pszDevPath);
}

std::string PLATFORM_UnmapPath(const char *pszHostPath) {
    if (pszHostPath == nullptr) return {};
    return PLATFORM_UnmapPathUnder(PLATFORM_DeviceRoot(), pszHostPath);
}

std::string PLATFORM_ToolPath(const std::string &strRoot) {
    std::string strPath;
    for (const char *pszDir : {"/bin", "/sbin", "/usr/bin", "/usr/sbin"}) {
        if (!strPath.empty()) strPath += ':';
        strPath += strRoot;
        strPath += pszDir;
    }
    return strPath;
}

std::string PLATFORM_ShellPath(const char *pszDevPath) {
    return PLATFORM_QuoteWord(PLATFORM_MapPath(pszDevPath));
}

std::string PLATFORM_QuoteWord(const std::string &strWord) {
    bool bPlain = !strWord.empty();
    for (char c : strWord) bPlain = bPlain && IsPlainShellChar(c);
    if (bPlain) return strWord;
    std::string strQuoted = "'";
    for (char c : strWord) {
        if (c == '\'') strQuoted += "'\\''";
        else strQuoted += c;
    }
    strQuoted += "'";
    return strQuoted;
}

// ---- files ------------------------------------------------------------------------------------

int PLATFORM_Open(const char *pszDevPath, int iFlags, mode_t mode) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::OPEN, pszDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::open(PLATFORM_MapPath(pszDevPath).c_str(), iFlags | O_CLOEXEC, mode);
}

FILE *PLATFORM_Fopen(const char *pszDevPath, const char *pszMode) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::OPEN, pszDevPath)) {
        errno = iErr;
        return nullptr;
    }
    std::string strMode = pszMode;
    if (strMode.find('e') == std::string::npos) strMode += 'e';
    return std::fopen(PLATFORM_MapPath(pszDevPath).c_str(), strMode.c_str());
}

int PLATFORM_Stat(const char *pszDevPath, struct stat *pstStat) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::STAT, pszDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::stat(PLATFORM_MapPath(pszDevPath).c_str(), pstStat);
}

int PLATFORM_Lstat(const char *pszDevPath, struct stat *pstStat) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::STAT, pszDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::lstat(PLATFORM_MapPath(pszDevPath).c_str(), pstStat);
}

int PLATFORM_Access(const char *pszDevPath, int iMode) {
    return ::access(PLATFORM_MapPath(pszDevPath).c_str(), iMode);
}

int PLATFORM_Unlink(const char *pszDevPath) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::UNLINK, pszDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::unlink(PLATFORM_MapPath(pszDevPath).c_str());
}

int PLATFORM_Mkdir(const char *pszDevPath, mode_t mode) {
    return ::mkdir(PLATFORM_MapPath(pszDevPath).c_str(), mode);
}

int PLATFORM_MkdirAll(const char *pszDevPath, mode_t mode) {
    std::string strPath = PLATFORM_MapPath(pszDevPath);
    if (strPath.empty()) {
        errno = ENOENT;
        return -1;
    }
    for (size_t ulPos = 1; ulPos <= strPath.size(); ++ulPos) {
        if (ulPos != strPath.size() && strPath[ulPos] != '/') continue;
        std::string strPart = strPath.substr(0, ulPos);
        if (::mkdir(strPart.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    struct stat stStat {};
    if (::stat(strPath.c_str(), &stStat) != 0) return -1;
    if (!S_ISDIR(stStat.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int PLATFORM_Chmod(const char *pszDevPath, mode_t mode) {
    return ::chmod(PLATFORM_MapPath(pszDevPath).c_str(), mode);
}

int PLATFORM_Link(const char *pszOldDevPath, const char *pszNewDevPath) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::LINK, pszOldDevPath, pszNewDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::link(PLATFORM_MapPath(pszOldDevPath).c_str(), PLATFORM_MapPath(pszNewDevPath).c_str());
}

int PLATFORM_Rename(const char *pszOldDevPath, const char *pszNewDevPath) {
    if (int iErr = PLATFORM_CheckFault(PLATFORM_FAULT_E::RENAME, pszOldDevPath, pszNewDevPath)) {
        errno = iErr;
        return -1;
    }
    return ::rename(PLATFORM_MapPath(pszOldDevPath).c_str(),
                    PLATFORM_MapPath(pszNewDevPath).c_str());
}

int PLATFORM_Statfs(const char *pszDevPath, struct statfs *pstStat) {
    return ::statfs(PLATFORM_MapPath(pszDevPath).c_str(), pstStat);
}

static int ReadlinkHost(const std::string &strHostPath, char *pszBuf, size_t iSize) {
    if (pszBuf == nullptr || iSize == 0) {
        errno = EINVAL;
        return -1;
    }
    char szRaw[4096];
    ssize_t iLen = ::readlink(strHostPath.c_str(), szRaw, sizeof(szRaw) - 1);
    if (iLen < 0) return -1;
    szRaw[iLen] = '\0';
    std::string strDev = PLATFORM_UnmapPath(szRaw);
    if (strDev.size() + 1 > iSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(pszBuf, strDev.c_str(), strDev.size() + 1);
    return static_cast<int>(strDev.size());
}

int PLATFORM_Readlink(const char *pszDevPath, char *pszBuf, size_t iSize) {
    return ReadlinkHost(PLATFORM_MapPath(pszDevPath), pszBuf, iSize);
}

int PLATFORM_ReadSelfExe(char *pszBuf, size_t iSize) {
    // /proc/self is the kernel's, never the device root's vendor /proc.
    return ReadlinkHost("/proc/self/exe", pszBuf, iSize);
}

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

// ---- time -------------------------------------------------------------------------------------

static void SleepMicro(unsigned long long ullMicro) {
    PLATFORM_SleepHook pfnHook;
    {
        std::lock_guard<std::mutex> lock(g_stSleepLock);
        pfnHook = g_pfnSleepHook;
    }
    if (pfnHook) {
        pfnHook(ullMicro);
        return;
    }
    double dScale = 1.0;
    if (!PLATFORM_DeviceRoot().empty()) {
        // A simulated recorder keeps a record of every pause the updater asked for.
        std::string strSleepLog = PLATFORM_DeviceRoot() + "/sim/sleeps.log";
        int iFd = ::open(strSleepLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (iFd >= 0) {
            char szLine[64];
            int iLen = std::snprintf(szLine, sizeof(szLine), "%llu.%06llu\n", ullMicro / 1000000ULL,
                                     ullMicro % 1000000ULL);
            if (iLen > 0) (void)!::write(iFd, szLine, static_cast<size_t>(iLen));
            ::close(iFd);
        }
        if (const char *pszScale = std::getenv("UPDATE_SIM_SLEEP_SCALE")) {
            char *pszEnd = nullptr;
            double dValue = std::strtod(pszScale, &pszEnd);
            if (pszEnd != pszScale && dValue >= 0.0 && dValue <= 1.0) dScale = dValue;
        }
    }
    auto llReal = static_cast<long long>(static_cast<double>(ullMicro) * dScale);
    if (llReal > 0) std::this_thread::sleep_for(std::chrono::microseconds(llReal));
}

void PLATFORM_Sleep(unsigned int uiSeconds) {
    SleepMicro(static_cast<unsigned long long>(uiSeconds) * 1000000ULL);
}

void PLATFORM_USleep(unsigned int uiMicroseconds) { SleepMicro(uiMicroseconds); }

void PLATFORM_SetSleepHook(PLATFORM_SleepHook pfnHook) {
    std::lock_guard<std::mutex> lock(g_stSleepLock);
    g_pfnSleepHook = std::move(pfnHook);
}

namespace {
std::atomic<time_t (*)()> g_pfnTimeHook{nullptr};
}

time_t PLATFORM_Time() {
    time_t (*pfnNow)() = g_pfnTimeHook.load();
    return pfnNow ? pfnNow() : ::time(nullptr);
}

void PLATFORM_SetTimeHook(time_t (*pfnNow)()) { g_pfnTimeHook.store(pfnNow); }

void PLATFORM_Sync() { ::sync(); }
