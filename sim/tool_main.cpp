// updsim-tool: the multi-call stand-in program of the simulated recorder.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mtd_emu.h"
#include "platform/device.h"
#include "platform/journal.h"
#include "sim/simlib.h"
#include "sim/standin.h"

namespace {

// The table is a static inside the function, so it is built on first use. SIM_APPLET registers
// from static initialisers in several source files, whose order across files is not fixed, and a
// plain global might not exist yet when the first of them runs.
std::vector<SIM_APPLET_S> &AppletTable() {
    static std::vector<SIM_APPLET_S> s_astApplets;
    return s_astApplets;
}

std::string BaseName(const std::string &strPath) {
    size_t ulPos = strPath.rfind('/');
    return ulPos == std::string::npos ? strPath : strPath.substr(ulPos + 1);
}

// The device path the tool was started as: argv[0] when it holds a '/', else the first PATH
// folder that has an entry of that name.
std::string ToolDevPath(const std::string &strRoot, const char *pszArgv0, const char *pszDefault) {
    // Example: with root /r, PATH "/r/bin:/r/usr/bin" and argv[0] "killall", /r/bin/killall is not
    // there but /r/usr/bin/killall is, so the result is "/usr/bin/killall".
    std::string strArgv0 = pszArgv0 ? pszArgv0 : "";
    if (strArgv0.find('/') != std::string::npos) {
        if (strArgv0[0] != '/') {
            char szCwd[4096];
            if (getcwd(szCwd, sizeof(szCwd))) strArgv0 = std::string(szCwd) + "/" + strArgv0;
        }
        return PLATFORM_UnmapPathUnder(strRoot, strArgv0);
    }
    if (const char *pszPath = std::getenv("PATH")) {
        std::string strPath = pszPath;
        size_t ulStart = 0;
        while (ulStart <= strPath.size()) {
            size_t ulEnd = strPath.find(':', ulStart);
            if (ulEnd == std::string::npos) ulEnd = strPath.size();
            std::string strDir = strPath.substr(ulStart, ulEnd - ulStart);
            std::string strCand = strDir + "/" + strArgv0;
            struct stat stStat {};
            // lstat accepts the link itself, whatever it points to. Empty PATH parts are skipped.
            if (!strDir.empty() && ::lstat(strCand.c_str(), &stStat) == 0) {
                return PLATFORM_UnmapPathUnder(strRoot, strCand);
            }
            ulStart = ulEnd + 1;
        }
    }
    return pszDefault ? pszDefault : strArgv0;
}

// An absolute argument is a device path and is mapped into the root; a relative one is taken from
// the current folder. An empty result tells SIM_KeepFileArgs to skip the argument.
std::string HostPathOf(const std::string &strRoot, const std::string &strArg) {
    if (strArg.empty()) return {};
    if (strArg[0] == '/') return PLATFORM_MapPathUnder(strRoot, strArg);
    char szCwd[4096];
    if (!getcwd(szCwd, sizeof(szCwd))) return {};
    return std::string(szCwd) + "/" + strArg;
}

}  // namespace

// The result exists only so that SIM_APPLET can use the call as the initialiser of a static. The
// entry keeps the name pointers, not the text, so they must stay valid for the whole run, as
// string literals do.
int SIM_RegisterApplet(const SIM_APPLET_S &stApplet) {
    AppletTable().push_back(stApplet);
    return 0;
}

const std::vector<SIM_APPLET_S> &SIM_Applets() { return AppletTable(); }

int SIM_Journal(const SIM_TOOL_CTX_S &stCtx) {
    std::vector<std::string> astrWords{stCtx.strDevPath};
    for (const auto &strArg : stCtx.astrArgs)
        astrWords.push_back(PLATFORM_UnmapPathUnder(stCtx.strRoot, strArg));
    return PLATFORM_AppendLocked(stCtx.strRoot + "/sim/journal.log",
                                 PLATFORM_FormatJournalLine(astrWords));
}

// The lock on the index covers both counting its lines and appending to it, so two tools running
// at once cannot pick the same number.
int SIM_KeepFileArgs(const SIM_TOOL_CTX_S &stCtx) {
    std::string strDir = stCtx.strRoot + "/sim/files";
    ::mkdir(strDir.c_str(), 0755);
    std::string strIndex = strDir + "/index.log";
    int iIndexFd = ::open(strIndex.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (iIndexFd < 0) return -1;
    ::flock(iIndexFd, LOCK_EX);
    std::string strIndexText;
    SIM_ReadFile(strIndex, &strIndexText);
    unsigned uiCount = 0;
    // One line was written per kept file, so the line count is the last number used: with 3 lines
    // the next copy is "0004-...".
    for (char c : strIndexText) uiCount += c == '\n';
    int iRet = 0;
    for (const auto &strArg : stCtx.astrArgs) {
        std::string strHost = HostPathOf(stCtx.strRoot, strArg);
        struct stat stStat {};
        // Options, plain words and folders end up here too; only arguments that resolve to a
        // regular file are kept.
        if (strHost.empty() || ::stat(strHost.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
            continue;
        }
        std::string strData;
        if (SIM_ReadFile(strHost, &strData) != 0) {
            // A failed file is remembered in the result, but the remaining arguments are still
            // handled.
            iRet = -1;
            continue;
        }
        char szNum[16];
        std::snprintf(szNum, sizeof(szNum), "%04u", ++uiCount);
        std::string strName = std::string(szNum) + "-" + BaseName(strHost);
        if (SIM_WriteFile(strDir + "/" + strName, strData) != 0) iRet = -1;
        std::string strLine = PLATFORM_FormatJournalLine(
            {strName, stCtx.strDevPath, PLATFORM_UnmapPathUnder(stCtx.strRoot, strHost)});
        if (::write(iIndexFd, strLine.data(), strLine.size()) < 0) iRet = -1;
    }
    ::flock(iIndexFd, LOCK_UN);
    ::close(iIndexFd);
    return iRet;
}

// "7\n" gives 7. A missing file, text that is no number, or a value above 255 such as 300 gives
// iDefault.
int SIM_ToolStatus(const SIM_TOOL_CTX_S &stCtx, int iDefault) {
    std::string strText;
    std::string strName = BaseName(stCtx.strDevPath);
    if (SIM_ReadFile(stCtx.strRoot + "/sim/status/" + strName, &strText) != 0) return iDefault;
    uint64_t ullStatus = 0;
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == ' '))
        strText.pop_back();
    if (!PLATFORM_ParseNumber(strText, &ullStatus) || ullStatus > 255) return iDefault;
    return static_cast<int>(ullStatus);
}

// Started through a link, the link's name selects the applet. Started as updsim-tool, the first
// argument does: "updsim-tool killall x" runs killall with the single argument "x".
int main(int argc, char **argv) {
    std::string strName = BaseName(argc > 0 && argv[0] ? argv[0] : "");
    int iFirst = 1;
    if (strName == "updsim-tool") {
        // Answered before UPDATE_DEVICE_ROOT is looked at, because `updsim create` asks for the
        // list outside any recorder.
        if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
            for (const auto &stApplet : SIM_Applets()) {
                if (stApplet.pszDevPath)
                    std::printf("%s %s\n", stApplet.pszName, stApplet.pszDevPath);
            }
            return 0;
        }
        if (argc < 2) {
            std::fprintf(stderr, "usage: updsim-tool --list | APPLET [ARGS...]\n");
            return 1;
        }
        strName = BaseName(argv[1]);
        iFirst = 2;
    }
    const SIM_APPLET_S *pstApplet = nullptr;
    for (const auto &stApplet : SIM_Applets()) {
        // The loop does not stop at a match, so of two applets with the same name the one
        // registered last is run.
        if (strName == stApplet.pszName) pstApplet = &stApplet;
    }
    if (pstApplet == nullptr) {
        std::fprintf(stderr, "updsim-tool: %s: no such stand-in\n", strName.c_str());
        return 127;
    }
    const char *pszRoot = std::getenv("UPDATE_DEVICE_ROOT");
    // Without an absolute root other than "/", the journal and status paths would lie in this
    // machine's own tree, so the tool stops before the applet runs.
    if (pszRoot == nullptr || pszRoot[0] != '/' || std::strcmp(pszRoot, "/") == 0) {
        std::fprintf(stderr, "%s: stand-in of the simulated recorder, run only inside one\n",
                     strName.c_str());
        return 1;
    }
    SIM_TOOL_CTX_S stCtx;
    stCtx.strRoot = pszRoot;
    while (stCtx.strRoot.size() > 1 && stCtx.strRoot.back() == '/') stCtx.strRoot.pop_back();
    // argv[0] names the tool when a link was used; otherwise it is argv[1], the word that chose
    // the applet.
    stCtx.strDevPath =
        ToolDevPath(stCtx.strRoot, iFirst == 1 ? argv[0] : argv[1], pstApplet->pszDevPath);
    for (int i = iFirst; i < argc; ++i) stCtx.astrArgs.emplace_back(argv[i]);
    return pstApplet->pfnMain(stCtx);
}
