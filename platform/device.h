// The one seam between the updater and the device it runs on.
//
// Every device path the program opens, stats or executes goes through here, so one binary runs on
// a recorder (UPDATE_DEVICE_ROOT unset: paths used as they are) and on a simulated recorder
// (UPDATE_DEVICE_ROOT names a directory that stands for "/"). Sleeps are taken only through these
// functions; programs are started and signals sent only through platform/programs.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// ---- device root and path mapping -------------------------------------------------------------

// The device root ("" for a real recorder, never with a trailing '/').
const std::string &PLATFORM_DeviceRoot();
// Re-read UPDATE_DEVICE_ROOT (tests that change the environment call this).
void PLATFORM_ReloadDeviceRoot();
// Device path -> path on this machine. Relative paths are left alone.
std::string PLATFORM_MapPath(const char *pszDevPath);
// Path on this machine -> device path (for paths read back from the system, e.g. /proc/self/exe).
std::string PLATFORM_UnmapPath(const char *pszHostPath);
// The same two mappings for a given root (absolute, no trailing '/'; "" maps nothing): the
// simulator's, which works on recorders it is not running inside.
std::string PLATFORM_MapPathUnder(const std::string &strRoot, const std::string &strDevPath);
std::string PLATFORM_UnmapPathUnder(const std::string &strRoot, const std::string &strHostPath);
// The PATH of the programs started under a device root: the root's tool folders, nothing else.
std::string PLATFORM_ToolPath(const std::string &strRoot);
// A device path formatted for a shell command line: mapped, then quoted by PLATFORM_QuoteWord.
std::string PLATFORM_ShellPath(const char *pszDevPath);
// One word of a command line, for the shell or the log: as it is when it holds only letters,
// digits and the characters _@%+=:,./- (none of which a shell treats specially in an argument),
// otherwise in single quotes, a quote inside written as '\''. An empty word is ''.
std::string PLATFORM_QuoteWord(const std::string &strWord);

// ---- files ------------------------------------------------------------------------------------

int PLATFORM_Open(const char *pszDevPath, int iFlags, mode_t mode = 0);
FILE *PLATFORM_Fopen(const char *pszDevPath, const char *pszMode);
int PLATFORM_Stat(const char *pszDevPath, struct stat *pstStat);
int PLATFORM_Lstat(const char *pszDevPath, struct stat *pstStat);
int PLATFORM_Access(const char *pszDevPath, int iMode);
int PLATFORM_Unlink(const char *pszDevPath);
int PLATFORM_Mkdir(const char *pszDevPath, mode_t mode);
// mkdir -p
int PLATFORM_MkdirAll(const char *pszDevPath, mode_t mode);
int PLATFORM_Chmod(const char *pszDevPath, mode_t mode);
int PLATFORM_Link(const char *pszOldDevPath, const char *pszNewDevPath);
int PLATFORM_Rename(const char *pszOldDevPath, const char *pszNewDevPath);
int PLATFORM_Statfs(const char *pszDevPath, struct statfs *pstStat);
// Reads a link; the target is translated back to a device path. Returns its length or -1 (errno).
// A target that does not fit (iSize - 1 characters) fails with ENAMETOOLONG.
int PLATFORM_Readlink(const char *pszDevPath, char *pszBuf, size_t iSize);
// The running executable as a device path (from /proc/self/exe); same result convention.
int PLATFORM_ReadSelfExe(char *pszBuf, size_t iSize);

// ---- time -------------------------------------------------------------------------------------

// Every pause of the program goes through these. Tests install a hook that records the request
// instead of sleeping; with a device root, UPDATE_SIM_SLEEP_SCALE (a factor, e.g. 0.01) shortens
// real sleeps for whole-program runs while the requested durations stay the specified ones.
void PLATFORM_Sleep(unsigned int uiSeconds);
void PLATFORM_USleep(unsigned int uiMicroseconds);
using PLATFORM_SleepHook = std::function<void(unsigned long long ullMicroseconds)>;
void PLATFORM_SetSleepHook(PLATFORM_SleepHook pfnHook);
// The current time (for log prefixes); tests may replace the clock.
time_t PLATFORM_Time();
void PLATFORM_SetTimeHook(time_t (*pfnNow)());
// Flushes the file systems (sync).
void PLATFORM_Sync();

// The name the simulator gives its stand-in init (what /proc/1/comm reads inside a recorder).
inline constexpr const char *PLATFORM_SIM_INIT_NAME = "updsim-init";
