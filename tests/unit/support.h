// The unit tests' support library: file and journal readers, output and log capture, device-root
// fixtures (a fresh root, or a recorder made by the simulator), packages made by the package
// writer, a descriptor-leak check and a fault sweep. Every unit test program links it; its main()
// (tests/unit/main.cpp) gives the whole program a device root of its own first.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "package/writer.h"
#include "platform/fault.h"

struct PLATFORM_INFO_S;

namespace testsupport {

using Lines = std::vector<std::string>;

// ---- files on this machine and on the device root ----------------------------------------------

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string &strHostPath);
// The same for a file that must be there: one that cannot be read fails the test.
std::string ReadRequiredFile(const std::string &strHostPath);
// Writes the file (its folders are made first) and sets its mode; a failure fails the test.
void WriteFile(const std::string &strHostPath, const std::string &strData, mode_t mode = 0644);
// The same through the device root: strDevPath is a path as the updater sees it ("/tmp/x").
std::string ReadDev(const std::string &strDevPath);
void WriteDev(const std::string &strDevPath, const std::string &strData, mode_t mode = 0644);
// True when the device path names anything, a dangling link included.
bool ExistsDev(const std::string &strDevPath);
// The lines of a text without their line ends; a last line without one counts too.
Lines SplitLines(const std::string &strText);
Lines ReadLines(const std::string &strHostPath);
// How often strWhat occurs in strText (not overlapping).
size_t CountOf(const std::string &strText, const std::string &strWhat);
// One word for sh: single-quoted.
std::string ShellQuote(const std::string &strWord);
// Runs a command line through this machine's sh; its exit status (-1 when it did not run).
int RunShell(const std::string &strCmd);

// The folder of the running test program (the build folder).
std::string BuildDir();
// A program of the build (e.g. "sim/updsim"); a missing one fails the test, it is never skipped.
std::string BuildProgram(const std::string &strRelPath);

// The device root the test program makes for itself before any test runs (main.cpp): a
// temporary folder (in $TMPDIR, /tmp by default) with the standard userland, UPDATE_DEVICE_ROOT
// naming it, and signals to process 1 forbidden. RemoveProgramRoot removes it again, in the process
// that made it only.
void MakeProgramRoot();
void RemoveProgramRoot();
const std::string &ProgramRoot();

// ---- standard output and the log ---------------------------------------------------------------

// Puts a descriptor in place of a standard stream (stdin, stdout, stderr) while it lives.
class StreamSwap {
public:
    StreamSwap(int iStdFd, int iNewFd);
    ~StreamSwap();
    StreamSwap(const StreamSwap &) = delete;
    StreamSwap &operator=(const StreamSwap &) = delete;

private:
    int m_iStdFd;
    int m_iSaved;
};

// Collects what is written to standard output (by printf, std::cout or a child) while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Everything written so far.
    std::string Text();

private:
    int m_iFile = -1;
    StreamSwap *m_pSwap = nullptr;
};

// Runs fn with standard output captured; returns what it printed.
template <typename F>
std::string CaptureStdout(F &&fn) {
    StdoutCapture stCapture;
    std::forward<F>(fn)();
    return stCapture.Text();
}

// The update log at a device path, opened as the program's log while the capture lives.
class LogCapture {
public:
    explicit LogCapture(std::string strDevPath = "/var/log/update.log");
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Drops the text so far and opens the log afresh (at the current device root).
    void Restart();
    // The log's whole text.
    std::string Text() const;
    // The text written since the last call.
    std::string Since();
    // The lines without their date, time and source prefix.
    Lines Messages() const;
    // True when one message line is exactly strMessage.
    bool Logged(const std::string &strMessage) const;
    const std::string &DevPath() const { return m_strDevPath; }

private:
    std::string m_strDevPath;
    size_t m_ulSeen = 0;
};

// A log line without its "date time[source line]" prefix.
std::string LogMessage(const std::string &strLine);

// ---- device roots -------------------------------------------------------------------------------

// The busybox applets of the standard userland of a test device root (/bin/NAME), besides /bin/sh.
extern const std::vector<std::string> kUserland;

struct DeviceRootOptions {
    // Applets linked to this machine's busybox under /bin (sh links to /bin/sh).
    std::vector<std::string> astrApplets = kUserland;
    // Folders made in the root.
    std::vector<std::string> astrDirs = {"/tmp",      "/var/log", "/var/runtime/log",
                                         "/proc/rmc", "/dev",     "/bin",
                                         "/sbin",     "/usr/bin", "/usr/sbin",
                                         "/data"};
    // The log opened in the root; empty: none.
    std::string strLog = "/var/log/update.log";
    // The platform profile selected for the test; -1 keeps the program's own.
    int iProfile = -1;
    // Pauses are recorded (Pauses()) and not taken.
    bool bRecordPauses = true;
    // Descriptors the test leaves open fail it.
    bool bCheckFds = true;
};

// A fresh device root for each test, in a temporary folder of the program's root. SetUp makes it
// the device root, opens the log and records pauses; TearDown restores whatever the test changed
// (root, profile, log, pause and time hooks, armed faults, progress state), checks that no
// descriptor was left open and removes the folder.
class DeviceRootTest : public ::testing::Test {
protected:
    // The options of the fixture; derived fixtures override it.
    virtual DeviceRootOptions Options() const { return {}; }
    void SetUp() override;
    void TearDown() override;

    // Host path of a device path, reads and writes inside the root.
    std::string Host(const std::string &strDevPath) const;
    std::string Read(const std::string &strDevPath) const { return ReadFile(Host(strDevPath)); }
    void Write(const std::string &strDevPath, const std::string &strData,
               mode_t mode = 0644) const {
        WriteFile(Host(strDevPath), strData, mode);
    }
    bool Exists(const std::string &strDevPath) const { return ExistsDev(strDevPath); }
    // The lines of a journal file of the root (the simulator's by default).
    Lines Journal(const std::string &strDevPath = "/sim/journal.log") const {
        return ReadLines(Host(strDevPath));
    }

    // The log of the fixture (the options' strLog must be set).
    LogCapture &Log();
    // Pauses asked for since SetUp or ClearPauses(), in microseconds; at least ullAtLeast long.
    std::vector<unsigned long long> Pauses(unsigned long long ullAtLeast = 0) const;
    void ClearPauses();
    // Selects a platform profile for the rest of the test.
    void SelectProfile(uint32_t ulKey);

    // Makes another folder the device root (a recorder made by the simulator); the log, when the
    // fixture has one, is opened afresh in it.
    void UseRoot(const std::string &strHostRoot);
    // The folder made for the test (removed at TearDown) and the current device root.
    const std::string &TestDir() const { return m_strTestDir; }
    const std::string &Root() const { return m_strRoot; }

private:
    DeviceRootOptions m_stOptions;
    std::string m_strTestDir;
    std::string m_strRoot;
    std::string m_strSavedRoot;
    PLATFORM_INFO_S *m_pstSavedInfo = nullptr;
    LogCapture *m_pLog = nullptr;
    mutable std::mutex m_stPauseLock;
    std::vector<unsigned long long> m_aullPauses;
    std::map<int, std::string> m_mapFds;
    bool m_bArmed = false;
};

// A device root made by the simulator ("updsim create"): its emulated flash, stand-in tools and
// journal. Create() may be called more than once in a test; each call makes a new recorder.
class RecorderTest : public DeviceRootTest {
protected:
    // Creates a recorder of the profile with that kernel command line (strExtra: further create
    // options, shell words), makes it the device root and selects the profile. The install keeps
    // an updater at /tmp/busybox as the flash tools' host; the recorder gets one here too, recorded
    // as placed by this process (common/placed.h).
    void Create(uint32_t ulProfile, const std::string &strCmdline,
                const std::string &strExtra = "");
    // The bytes of a device file of the recorder (an emulated partition: its whole flash).
    std::string Flash(const std::string &strDevPath) const { return Read(strDevPath); }

private:
    int m_iCount = 0;
};

// ---- packages ----------------------------------------------------------------------------------

// A sub-image for a package by its role in a profile (PLATFORM_PART_*).
UPDATE_PKG_ENTRY_S RoleImage(const PLATFORM_INFO_S *pstInfo, unsigned uiPart, std::string strData,
                             uint32_t ulFlashOffset = 0);
// The package description the tests start from: version fields and the board names of the recorders
// they make.
UPDATE_PKG_SPEC_S TestPackageSpec();
// Writes the package at a device path with the package writer; returns its bytes ("" and a
// failed test when it cannot be written).
std::string WritePackage(const UPDATE_PKG_SPEC_S &stSpec, const std::string &strDevPath);

// ---- descriptors -------------------------------------------------------------------------------

// The descriptors open in this process and what each names.
std::map<int, std::string> OpenFds();
// The descriptors open now that were not open in the earlier snapshot, one "fd -> target" each.
Lines NewFds(const std::map<int, std::string> &mapBefore);

// ---- fault sweep -------------------------------------------------------------------------------

// Fails the 1st, the 2nd, ... call of a kind (platform/fault.h) until the operation gets through
// without reaching the failing call. Each round runs fnPrep (a fresh state), arms the fault, runs
// fnBody and then fnFailed(n) when the n-th call failed, or fnSucceeded() in the one round that
// ended before the armed call. A descriptor left open by a round fails the test. Returns the
// number of failing rounds; an operation that never makes a call of the kind fails the test.
struct FaultSweep {
    PLATFORM_FAULT_E enKind = PLATFORM_FAULT_E::OPEN;
    int iErrno = 5;  // EIO
    // Which calls of the kind count (platform/fault.h): one thread's, one file's, or all.
    PLATFORM_FAULT_FILTER_S stFilter;
    std::function<void()> fnPrep = [] {};
    std::function<void()> fnBody;
    std::function<void(unsigned uiNth)> fnFailed;
    std::function<void()> fnSucceeded = [] {};
    // More rounds than this fail the test (an operation that never ends).
    unsigned uiLimit = 2000;
    bool bCheckFds = true;
};
unsigned RunFaultSweep(const FaultSweep &stSweep);

}  // namespace testsupport
