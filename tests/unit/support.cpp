#include "tests/unit/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "acquire/progress.h"
#include "common/placed.h"
#include "common/log.h"
#include "common/profiles.h"
#include "platform/device.h"

namespace testsupport {

namespace {

std::string g_strProgramRoot;
pid_t g_pidProgramRoot = 0;

// Folders that already exist are no error, so callers can ask for the same path again. The
// error_code overload turns a failure into a test failure instead of an exception.
void MakeDirs(const std::string &strHostPath) {
    std::error_code ec;
    std::filesystem::create_directories(strHostPath, ec);
    if (ec) ADD_FAILURE() << "cannot make " << strHostPath << ": " << ec.message();
}

void RemoveTree(const std::string &strHostPath) {
    std::error_code ec;
    std::filesystem::remove_all(strHostPath, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << strHostPath << ": " << ec.message();
}

// Links /bin/sh and the busybox applets into a root (host path).
void LinkUserland(const std::string &strRoot, const std::vector<std::string> &astrApplets) {
    MakeDirs(strRoot + "/bin");
    std::string strSh = strRoot + "/bin/sh";
    // EEXIST is accepted, so a root that already has this name keeps what is there.
    if (::symlink("/bin/sh", strSh.c_str()) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot link " << strSh << ": " << std::strerror(errno);
    }
    for (const auto &strApplet : astrApplets) {
        std::string strLink = strRoot + "/bin/" + strApplet;
        if (::symlink("/bin/busybox", strLink.c_str()) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "cannot link " << strLink << ": " << std::strerror(errno);
        }
    }
}

// The variable changes before the reload, and child processes inherit it. An empty root unsets it,
// which is how TearDown goes back to a state without a device root.
void SetDeviceRoot(const std::string &strRoot) {
    if (strRoot.empty()) {
        ::unsetenv("UPDATE_DEVICE_ROOT");
    } else {
        ::setenv("UPDATE_DEVICE_ROOT", strRoot.c_str(), 1);
    }
    PLATFORM_ReloadDeviceRoot();
}

std::string FaultName(PLATFORM_FAULT_E enKind) {
    switch (enKind) {
    case PLATFORM_FAULT_E::OPEN: return "open";
    case PLATFORM_FAULT_E::READ: return "read";
    case PLATFORM_FAULT_E::WRITE: return "write";
    case PLATFORM_FAULT_E::SPAWN: return "spawn";
    case PLATFORM_FAULT_E::MTD_ERASE: return "MTD erase";
    case PLATFORM_FAULT_E::MTD_WRITE: return "MTD write";
    case PLATFORM_FAULT_E::RENAME: return "rename";
    case PLATFORM_FAULT_E::LINK: return "link";
    case PLATFORM_FAULT_E::UNLINK: return "unlink";
    case PLATFORM_FAULT_E::STAT: return "stat";
    default: return "kind " + std::to_string(static_cast<unsigned>(enKind));
    }
}

}  // namespace

// ---- files -------------------------------------------------------------------------------------

std::string ReadFile(const std::string &strHostPath) {
    std::ifstream in(strHostPath, std::ios::binary);
    std::ostringstream out;
    // A file that did not open inserts no characters, which only sets failbit on out, so str()
    // gives the empty string.
    out << in.rdbuf();
    return out.str();
}

std::string ReadRequiredFile(const std::string &strHostPath) {
    std::ifstream in(strHostPath, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << strHostPath;
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &strHostPath, const std::string &strData, mode_t mode) {
    std::filesystem::path stParent = std::filesystem::path(strHostPath).parent_path();
    // A bare file name has an empty parent path, and then there is no folder to make.
    if (!stParent.empty()) MakeDirs(stParent.string());
    std::ofstream out(strHostPath, std::ios::binary | std::ios::trunc);
    out << strData;
    // Closing before the check flushes the buffer, so a write that fails only at that point, as on
    // a full disk, is still reported.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << strHostPath;
    // Set explicitly because the umask limits the mode of a new file, and an existing file would
    // keep its old one.
    if (::chmod(strHostPath.c_str(), mode) != 0) {
        ADD_FAILURE() << "cannot chmod " << strHostPath << ": " << std::strerror(errno);
    }
}

std::string ReadDev(const std::string &strDevPath) {
    return ReadFile(PLATFORM_MapPath(strDevPath.c_str()));
}

void WriteDev(const std::string &strDevPath, const std::string &strData, mode_t mode) {
    WriteFile(PLATFORM_MapPath(strDevPath.c_str()), strData, mode);
}

bool ExistsDev(const std::string &strDevPath) {
    struct stat stStat {};
    return PLATFORM_Lstat(strDevPath.c_str(), &stStat) == 0;
}

Lines SplitLines(const std::string &strText) {
    Lines astrLines;
    size_t ulStart = 0;
    // Text that ends in a line end adds no empty last line: "a\n" gives one line, while "a\n\nb"
    // gives "a", "" and "b".
    while (ulStart < strText.size()) {
        size_t ulEnd = strText.find('\n', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        astrLines.push_back(strText.substr(ulStart, ulEnd - ulStart));
        ulStart = ulEnd + 1;
    }
    return astrLines;
}

Lines ReadLines(const std::string &strHostPath) { return SplitLines(ReadFile(strHostPath)); }

size_t CountOf(const std::string &strText, const std::string &strWhat) {
    // An empty pattern matches everywhere and would move the search on by 0, so the loop below
    // would never end.
    if (strWhat.empty()) return 0;
    size_t ulCount = 0;
    // The search resumes after the whole match, so "aa" in "aaa" counts once: the second search
    // starts at 2 and finds nothing.
    for (size_t ulPos = strText.find(strWhat); ulPos != std::string::npos;
         ulPos = strText.find(strWhat, ulPos + strWhat.size())) {
        ++ulCount;
    }
    return ulCount;
}

std::string ShellQuote(const std::string &strWord) {
    std::string strOut = "'";
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    for (char c : strWord) strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return strOut + "'";
}

int RunShell(const std::string &strCmd) {
    int iStatus = std::system(strCmd.c_str());
    // A shell ended by a signal also gives -1, since it has no exit status.
    return (iStatus != -1 && WIFEXITED(iStatus)) ? WEXITSTATUS(iStatus) : -1;
}

std::string BuildDir() {
    std::error_code ec;
    // The link names the running binary itself, so the result does not depend on the working
    // directory or on argv[0].
    std::filesystem::path stSelf = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return stSelf.parent_path().string();
}

std::string BuildProgram(const std::string &strRelPath) {
    std::string strPath = BuildDir() + "/" + strRelPath;
    if (::access(strPath.c_str(), X_OK) != 0) {
        ADD_FAILURE() << strPath << " is not built: build every target before the unit tests";
    }
    return strPath;
}

const std::vector<std::string> kUserland = {"rm",    "cat",   "cp",    "mv",   "ln",
                                            "mkdir", "chmod", "pidof", "echo", "sleep",
                                            "true",  "false", "grep",  "ls"};

void MakeProgramRoot() {
    const char *pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp && pszTmp[0] ? pszTmp : "/tmp") + "/update-unit-root.XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer. A failure aborts because main calls
    // this before GoogleTest is initialised, and no test may run without the root.
    if (::mkdtemp(strTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_strProgramRoot = strTemplate;
    g_pidProgramRoot = ::getpid();
    ::setenv("UPDATE_FORBID_INIT_SIGNAL", "1", 1);
    // The root is set first so that the device paths below are made inside it.
    SetDeviceRoot(g_strProgramRoot);
    for (const char *pszSub :
         {"/tmp", "/var/log", "/var/runtime/log", "/proc/rmc", "/dev", "/bin", "/usr/bin"}) {
        PLATFORM_MkdirAll(pszSub, 0755);
    }
    // The commands the updater runs through the shell resolve inside the root, to the machine's
    // busybox applets.
    LinkUserland(g_strProgramRoot, kUserland);
}

void RemoveProgramRoot() {
    // A forked child that returns through main must not take the parent's root away.
    if (g_strProgramRoot.empty() || ::getpid() != g_pidProgramRoot) return;
    // An error is ignored here: the tests are over and their result is already taken.
    std::error_code ec;
    std::filesystem::remove_all(g_strProgramRoot, ec);
}

const std::string &ProgramRoot() { return g_strProgramRoot; }

// ---- capture -----------------------------------------------------------------------------------

StreamSwap::StreamSwap(int iStdFd, int iNewFd) : m_iStdFd(iStdFd) {
    // Flushes the open output streams, so text buffered before the swap still reaches the old
    // target.
    std::fflush(nullptr);
    m_iSaved = ::dup(iStdFd);
    ::dup2(iNewFd, iStdFd);
}

StreamSwap::~StreamSwap() {
    // Text buffered during the swap must go out before the saved descriptor is put back.
    std::fflush(nullptr);
    ::dup2(m_iSaved, m_iStdFd);
    ::close(m_iSaved);
}

StdoutCapture::StdoutCapture() {
    char szTemplate[] = "/tmp/update-capture.XXXXXX";
    // Close-on-exec keeps this extra descriptor out of programs a test starts. The dup2 copy on
    // standard output does not carry the flag, so their output is still captured.
    m_iFile = ::mkostemp(szTemplate, O_CLOEXEC);
    if (m_iFile < 0) {
        ADD_FAILURE() << "no capture file: " << std::strerror(errno);
        return;
    }
    ::unlink(szTemplate);
    // Reached only with a working file; otherwise m_pSwap stays null and standard output is
    // untouched.
    m_pSwap = new StreamSwap(STDOUT_FILENO, m_iFile);
}

StdoutCapture::~StdoutCapture() {
    delete m_pSwap;
    if (m_iFile >= 0) ::close(m_iFile);
}

std::string StdoutCapture::Text() {
    std::fflush(stdout);
    std::string strText;
    char szBuf[4096];
    off_t llPos = 0;
    for (;;) {
        // The explicit offset leaves alone the one shared with standard output, so later writes
        // still append. Without a capture file the call fails and the text is empty.
        ssize_t lLen = ::pread(m_iFile, szBuf, sizeof(szBuf), llPos);
        if (lLen <= 0) break;
        strText.append(szBuf, static_cast<size_t>(lLen));
        llPos += lLen;
    }
    return strText;
}

// Cuts at the first ']' only, so brackets in the message survive: "d t[a 5]x]y" gives "x]y". A
// line without one comes back whole.
std::string LogMessage(const std::string &strLine) {
    size_t ulPos = strLine.find(']');
    return ulPos == std::string::npos ? strLine : strLine.substr(ulPos + 1);
}

LogCapture::LogCapture(std::string strDevPath) : m_strDevPath(std::move(strDevPath)) {
    if (UPDATE_OpenLog(m_strDevPath.c_str()) != 0) {
        ADD_FAILURE() << "cannot open the log " << m_strDevPath << ": " << std::strerror(errno);
    }
}

LogCapture::~LogCapture() { UPDATE_CloseLog(); }

void LogCapture::Restart() {
    UPDATE_CloseLog();
    PLATFORM_Unlink(m_strDevPath.c_str());
    // An offset into the deleted log would make Since() skip the start of the new one.
    m_ulSeen = 0;
    if (UPDATE_OpenLog(m_strDevPath.c_str()) != 0) {
        ADD_FAILURE() << "cannot open the log " << m_strDevPath << ": " << std::strerror(errno);
    }
}

std::string LogCapture::Text() const { return ReadDev(m_strDevPath); }

std::string LogCapture::Since() {
    std::string strAll = Text();
    // substr throws when the start lies past the end, so the offset is capped in case the log has
    // become shorter. With 100 bytes seen and 140 present, the last 40 are returned.
    std::string strNew = strAll.substr(std::min(m_ulSeen, strAll.size()));
    m_ulSeen = strAll.size();
    return strNew;
}

Lines LogCapture::Messages() const {
    Lines astrOut;
    for (const auto &strLine : SplitLines(Text())) astrOut.push_back(LogMessage(strLine));
    return astrOut;
}

bool LogCapture::Logged(const std::string &strMessage) const {
    for (const auto &strLine : Messages()) {
        if (strLine == strMessage) return true;
    }
    return false;
}

// ---- device roots ------------------------------------------------------------------------------

void DeviceRootTest::SetUp() {
    m_stOptions = Options();
    m_strSavedRoot = PLATFORM_DeviceRoot();
    m_pstSavedInfo = g_pstPlatformInfo;
    // Taken before the fixture opens its log, as the baseline for the leak check in TearDown.
    m_mapFds = OpenFds();
    // Set before the first assertion, so TearDown still restores the saved state when SetUp stops
    // early.
    m_bArmed = true;

    const std::string strBase = (ProgramRoot().empty() ? std::string("/tmp") : ProgramRoot());
    std::string strTemplate = strBase + "/test.XXXXXX";
    ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr) << std::strerror(errno);
    m_strTestDir = strTemplate;
    m_strRoot = m_strTestDir;
    for (const auto &strDir : m_stOptions.astrDirs) MakeDirs(m_strRoot + strDir);
    LinkUserland(m_strRoot, m_stOptions.astrApplets);
    SetDeviceRoot(m_strRoot);

    if (m_stOptions.iProfile >= 0) SelectProfile(static_cast<uint32_t>(m_stOptions.iProfile));
    UPDATE_ResetProgressState();
    PLATFORM_ClearFaults();
    if (m_stOptions.bRecordPauses) {
        // The lock lets the hook run on another thread while the test reads or clears the list.
        PLATFORM_SetSleepHook([this](unsigned long long ullMicro) {
            std::lock_guard<std::mutex> lock(m_stPauseLock);
            m_aullPauses.push_back(ullMicro);
        });
    }
    // Opened last, because the device path must resolve in the new root.
    if (!m_stOptions.strLog.empty()) m_pLog = new LogCapture(m_stOptions.strLog);
}

void DeviceRootTest::TearDown() {
    if (!m_bArmed) return;
    m_bArmed = false;
    PLATFORM_ClearFaults();
    // The sleep hook holds a pointer to this fixture and must not outlive it.
    PLATFORM_SetSleepHook(nullptr);
    PLATFORM_SetTimeHook(nullptr);
    delete m_pLog;
    m_pLog = nullptr;
    // A LogCapture closes its own log; this covers one the test opened directly, which would
    // otherwise count as a leak below.
    UPDATE_CloseLog();
    UPDATE_ResetProgressState();
    g_pstPlatformInfo = m_pstSavedInfo;
    SetDeviceRoot(m_strSavedRoot);
    if (m_stOptions.bCheckFds) {
        // Compared only after the logs are closed, so their descriptors are not reported.
        Lines astrLeft = NewFds(m_mapFds);
        EXPECT_TRUE(astrLeft.empty())
            << "descriptors left open by the test: " << ::testing::PrintToString(astrLeft);
    }
    // Removes the folder made by SetUp, not the current root; recorders made by Create() lie
    // inside it and go too. The name is empty if mkdtemp failed.
    if (!m_strTestDir.empty()) RemoveTree(m_strTestDir);
}

std::string DeviceRootTest::Host(const std::string &strDevPath) const {
    return m_strRoot + strDevPath;
}

LogCapture &DeviceRootTest::Log() {
    if (m_pLog == nullptr) {
        ADD_FAILURE() << "the fixture opens no log";
        // A log is made even after the failure, so that the returned reference is valid.
        m_pLog = new LogCapture("/var/log/update.log");
    }
    return *m_pLog;
}

std::vector<unsigned long long> DeviceRootTest::Pauses(unsigned long long ullAtLeast) const {
    std::lock_guard<std::mutex> lock(m_stPauseLock);
    std::vector<unsigned long long> aullOut;
    for (unsigned long long ull : m_aullPauses) {
        if (ull >= ullAtLeast) aullOut.push_back(ull);
    }
    return aullOut;
}

void DeviceRootTest::ClearPauses() {
    std::lock_guard<std::mutex> lock(m_stPauseLock);
    m_aullPauses.clear();
}

void DeviceRootTest::SelectProfile(uint32_t ulKey) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    // The assertion leaves only this function: after a failed lookup the old profile stays
    // selected and the caller goes on.
    ASSERT_EQ(UPDATE_GetPlatformInfoByKey(ulKey, &pstInfo), 0) << "profile " << ulKey;
    g_pstPlatformInfo = pstInfo;
}

void DeviceRootTest::UseRoot(const std::string &strHostRoot) {
    m_strRoot = strHostRoot;
    SetDeviceRoot(m_strRoot);
    if (m_pLog != nullptr) {
        // Copied before the delete, since DevPath() returns a reference into the capture.
        std::string strLog = m_pLog->DevPath();
        delete m_pLog;
        m_pLog = nullptr;
        // The new root may lack the log's folder; "/var/log/update.log" is cut at its last slash
        // to "/var/log".
        MakeDirs(Host(strLog.substr(0, strLog.rfind('/'))));
        m_pLog = new LogCapture(strLog);
    }
}

void RecorderTest::Create(uint32_t ulProfile, const std::string &strCmdline,
                          const std::string &strExtra) {
    const std::string strUpdsim = BuildProgram("sim/updsim");
    const std::string strRec = TestDir() + "/rec" + std::to_string(m_iCount++);
    std::string strCmd = ShellQuote(strUpdsim) + " create " + ShellQuote(strRec) + " --profile " +
                         std::to_string(ulProfile) + " --cmdline " + ShellQuote(strCmdline) + " " +
                         strExtra + " >/dev/null";
    ASSERT_EQ(std::system(strCmd.c_str()), 0) << strCmd;
    UseRoot(strRec);
    SelectProfile(ulProfile);
    strCmd = "cp " + ShellQuote(strRec + "/bin/update") + " " + ShellQuote(strRec + "/tmp/busybox");
    ASSERT_EQ(std::system(strCmd.c_str()), 0) << strCmd;
    // Placed as a run places its tool host (the install takes no other).
    UPDATE_NotePlaced("/tmp/busybox");
    ClearPauses();
    UPDATE_ResetProgressState();
}

// ---- packages ----------------------------------------------------------------------------------

UPDATE_PKG_ENTRY_S RoleImage(const PLATFORM_INFO_S *pstInfo, unsigned uiPart, std::string strData,
                             uint32_t ulFlashOffset) {
    UPDATE_PKG_ENTRY_S stEntry;
    // uiPart must be an index into the profile's partition table. The slot found there also names
    // the image: slot 3 gives "image3".
    stEntry.ulSlot = pstInfo->astPart[uiPart].ulSlot;
    stEntry.strName = "image" + std::to_string(stEntry.ulSlot);
    stEntry.strData = std::move(strData);
    stEntry.ulFlashOffset = ulFlashOffset;
    return stEntry;
}

UPDATE_PKG_SPEC_S TestPackageSpec() {
    UPDATE_PKG_SPEC_S stSpec;
    stSpec.strInner = "IN2";
    stSpec.strSkipped = "x";
    stSpec.strPub = "R1010P02";
    stSpec.strCompatList = "BRD-A100";
    return stSpec;
}

std::string WritePackage(const UPDATE_PKG_SPEC_S &stSpec, const std::string &strDevPath) {
    const std::string strHost = PLATFORM_MapPath(strDevPath.c_str());
    std::filesystem::path stParent = std::filesystem::path(strHost).parent_path();
    if (!stParent.empty()) MakeDirs(stParent.string());
    std::string strErr;
    if (UPDATE_WritePackage(stSpec, strHost.c_str(), &strErr) != 0) {
        ADD_FAILURE() << "cannot write the package " << strDevPath << ": " << strErr;
        return {};
    }
    // Read back from the file, so a test sees the bytes that were really written.
    return ReadFile(strHost);
}

// ---- descriptors -------------------------------------------------------------------------------

std::map<int, std::string> OpenFds() {
    std::map<int, std::string> mapFds;
    DIR *pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd: " << std::strerror(errno);
        return mapFds;
    }
    const int iOwn = ::dirfd(pDir);
    while (const dirent *pstEnt = ::readdir(pDir)) {
        if (pstEnt->d_name[0] == '.') continue;
        int iFd = std::atoi(pstEnt->d_name);
        // The listing includes the descriptor opendir itself uses, which is closed on return and
        // would look like a change.
        if (iFd == iOwn) continue;
        char szTarget[4096];
        std::string strLink = std::string("/proc/self/fd/") + pstEnt->d_name;
        ssize_t lLen = ::readlink(strLink.c_str(), szTarget, sizeof(szTarget) - 1);
        // readlink adds no terminator, so the length bounds the string. An unreadable link is kept
        // as "?" so that its descriptor is still tracked.
        mapFds[iFd] = lLen > 0 ? std::string(szTarget, static_cast<size_t>(lLen)) : "?";
    }
    ::closedir(pDir);
    return mapFds;
}

Lines NewFds(const std::map<int, std::string> &mapBefore) {
    Lines astrNew;
    for (const auto &[iFd, strTarget] : OpenFds()) {
        auto it = mapBefore.find(iFd);
        // A reused number counts as new when its target differs, as when 5 is closed and then
        // opened on another file. Descriptors closed since the snapshot are not reported.
        if (it == mapBefore.end() || it->second != strTarget) {
            astrNew.push_back(std::to_string(iFd) + " -> " + strTarget);
        }
    }
    return astrNew;
}

// ---- fault sweep -------------------------------------------------------------------------------

unsigned RunFaultSweep(const FaultSweep &stSweep) {
    if (!stSweep.fnBody || !stSweep.fnFailed) {
        ADD_FAILURE() << "a fault sweep needs a body and a failure check";
        return 0;
    }
    for (unsigned uiNth = 1; uiNth <= stSweep.uiLimit; ++uiNth) {
        SCOPED_TRACE(FaultName(stSweep.enKind) + " call " + std::to_string(uiNth) + " fails");
        PLATFORM_ClearFaults();
        stSweep.fnPrep();
        std::map<int, std::string> mapFds = OpenFds();
        PLATFORM_InjectFault(stSweep.enKind, uiNth, stSweep.iErrno, stSweep.stFilter);
        stSweep.fnBody();
        const bool bFired = !PLATFORM_FaultPending(stSweep.enKind);
        PLATFORM_ClearFaults();
        if (stSweep.bCheckFds) {
            Lines astrLeft = NewFds(mapFds);
            EXPECT_TRUE(astrLeft.empty())
                << "descriptors left open: " << ::testing::PrintToString(astrLeft);
        }
        if (bFired) {
            stSweep.fnFailed(uiNth);
            if (::testing::Test::HasFatalFailure()) return uiNth;
            continue;
        }
        if (uiNth == 1)
            ADD_FAILURE() << "the operation makes no call of this kind: the sweep tests nothing";
        stSweep.fnSucceeded();
        return uiNth - 1;
    }
    ADD_FAILURE() << "the operation still reached the failing call after " << stSweep.uiLimit
                  << " rounds";
    return stSweep.uiLimit;
}

}  // namespace testsupport
