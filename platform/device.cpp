#include "platform/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fault.h"

namespace {

// The device root from the environment: no trailing '/', "" for "/" or unset.
std::string ReadRoot() {
    const char *pszRoot = std::getenv("UPDATE_DEVICE_ROOT");
    std::string strRoot = pszRoot ? pszRoot : "";
    while (strRoot.size() > 1 && strRoot.back() == '/') strRoot.pop_back();
    // The loop stops at one character, so "/sim//" becomes "/sim", while "//" shrinks to "/" and
    // is cleared here. Callers can therefore test for a root with empty() and append an absolute
    // path without doubling the slash.
    if (strRoot == "/") strRoot.clear();
    return strRoot;
}

// Guards g_pfnSleepHook: a std::function cannot be copied in one thread while another assigns it.
std::mutex g_stSleepLock;
PLATFORM_SleepHook g_pfnSleepHook;

bool IsPlainShellChar(char c) {
    // strchr also finds the terminating zero of its string, so '\0' has to be excluded first or it
    // would count as plain.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr);
}

}  // namespace

// ---- device root and path mapping -------------------------------------------------------------

const std::string &PLATFORM_DeviceRoot() {
    // Read at every call: tests and tools may set the variable after start-up, and a value
    // cached before that would send a simulated run to this machine's own paths.
    thread_local std::string t_strRoot;
    // Being per thread, the string is not changed by other threads. The returned reference stays
    // valid, but its text is replaced by this thread's next call, so copy it to keep an older
    // value.
    t_strRoot = ReadRoot();
    return t_strRoot;
}

// Empty because PLATFORM_DeviceRoot already reads the variable at each call.
void PLATFORM_ReloadDeviceRoot() {}

// With root "/sim", "/etc/x" becomes "/sim/etc/x" and "/sim/etc/x" stays as it is. The test for
// '/' after the prefix keeps "/simple" from passing as a path inside the root; it becomes
// "/sim/simple".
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
        // With root "/sim", "/sim" becomes "/", "/sim/bin" becomes "/bin", and "/simple" is left
        // alone.
        if (strHostPath.size() == strRoot.size()) return "/";
        if (strHostPath[strRoot.size()] == '/') return strHostPath.substr(strRoot.size());
    }
    return strHostPath;
}

std::string PLATFORM_MapPath(const char *pszDevPath) {
    // A std::string must not be built from null. The empty path returned instead makes calls such
    // as open fail with ENOENT.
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
    // An empty word starts as not plain; unquoted it would vanish from the command line.
    bool bPlain = !strWord.empty();
    for (char c : strWord) bPlain = bPlain && IsPlainShellChar(c);
    if (bPlain) return strWord;
    std::string strQuoted = "'";
    for (char c : strWord) {
        // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened.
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
    // Starting at 1 skips the leading '/'. For "/a/b" the cuts fall at 2 and 4, creating "/a" and
    // then "/a/b".
    for (size_t ulPos = 1; ulPos <= strPath.size(); ++ulPos) {
        if (ulPos != strPath.size() && strPath[ulPos] != '/') continue;
        std::string strPart = strPath.substr(0, ulPos);
        // EEXIST is also what mkdir reports for a regular file, so it is passed over here and the
        // final stat decides whether the path is a directory. That stat follows links, so a link
        // to a directory is accepted.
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
    // The size is checked after unmapping, which can shorten the target: under "/sim",
    // "/sim/tmp/a" becomes "/tmp/a" and fits a buffer of 7 bytes, terminator included.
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

// ---- time -------------------------------------------------------------------------------------

static void SleepMicro(unsigned long long ullMicro) {
    PLATFORM_SleepHook pfnHook;
    {
        std::lock_guard<std::mutex> lock(g_stSleepLock);
        // Copied under the lock but called outside it, so a hook may itself call
        // PLATFORM_SetSleepHook without deadlock. With a hook set, neither the log nor the scale
        // is used.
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
        // Without O_CREAT the pause is logged only if the file already exists. The line holds the
        // requested time before scaling: 1500000 is written as "1.500000".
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
            // An unparsable value leaves pszEnd at the start; that, NaN and numbers outside 0 to 1
            // keep the full duration. A scale of 0.01 turns 2000000 microseconds into 20000, and 0
            // skips the sleep.
            if (pszEnd != pszScale && dValue >= 0.0 && dValue <= 1.0) dScale = dValue;
        }
    }
    auto llReal = static_cast<long long>(static_cast<double>(ullMicro) * dScale);
    if (llReal > 0) std::this_thread::sleep_for(std::chrono::microseconds(llReal));
}

void PLATFORM_Sleep(unsigned int uiSeconds) {
    // Widened before multiplying: 5000 seconds are 5000000000 microseconds, more than 32 bits
    // hold.
    SleepMicro(static_cast<unsigned long long>(uiSeconds) * 1000000ULL);
}

void PLATFORM_USleep(unsigned int uiMicroseconds) { SleepMicro(uiMicroseconds); }

void PLATFORM_SetSleepHook(PLATFORM_SleepHook pfnHook) {
    std::lock_guard<std::mutex> lock(g_stSleepLock);
    // An empty function restores real sleeping.
    g_pfnSleepHook = std::move(pfnHook);
}

namespace {
// A plain function pointer fits an atomic, so the clock hook needs no mutex.
std::atomic<time_t (*)()> g_pfnTimeHook{nullptr};
}

time_t PLATFORM_Time() {
    // Loaded once, so the pointer tested is the one called even if another thread swaps the hook.
    // Null selects the system clock.
    time_t (*pfnNow)() = g_pfnTimeHook.load();
    return pfnNow ? pfnNow() : ::time(nullptr);
}

void PLATFORM_SetTimeHook(time_t (*pfnNow)()) { g_pfnTimeHook.store(pfnNow); }

void PLATFORM_Sync() { ::sync(); }
