#include "common/exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "common/log.h"
#include "common/types.h"
#include "platform/device.h"
#include "platform/programs.h"

int g_bDaemonStopped = 0;

int FUNC_RunShellCmd(const char *pszCmd) {
    int iStatus = PLATFORM_System(pszCmd);
    // The W macros decode a real wait status, so -1 has to be sorted out before them.
    if (iStatus == -1) return -1;
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    return -1;
}

int FUNC_ExecArgvIo(char *const argv[], int iStdoutFd, int iStderrFd) {
    int iExecErr = 0;
    pid_t pid = PLATFORM_Spawn(argv, iStdoutFd, iStderrFd, &iExecErr);
    // A negative pid means no child, 0 a child that could not start its program, and a positive
    // one a child to wait for.
    if (pid < 0) {
        UPDATE_Log("Failed to vfork %s\n", std::strerror(errno));
        return -1;
    }
    // Still the calling process, unlike the 0 of fork. Callers cannot tell this 1 from a program
    // that itself exits with 1.
    if (pid == 0) {
        // The child could not start the program: it ends with exit code 1.
        UPDATE_Log("Failed to exe cmd %s\n", std::strerror(iExecErr));
        return 1;
    }
    int iStatus = 0;
    // The flags make waitpid report stops and continues too. Those are logged and waited past;
    // exit or death by a signal ends the loop.
    for (;;) {
        pid_t iWait = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        // A signal handler interrupted the wait while the child may still run; returning here
        // would leave it unreaped.
        if (iWait < 0 && errno == EINTR) continue;
        if (iWait != pid) {
            UPDATE_Log("Failed to waitpid %s\n", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_Log("%d killed by signal %d\n", pid, WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_Log("%d stopped by signal %d\n", pid, WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_Log("%d continued by signal\n", pid);
        } else if (WIFEXITED(iStatus)) {
            return WEXITSTATUS(iStatus);
        }
    }
}

int FUNC_ExecArgv(char *const argv[]) { return FUNC_ExecArgvIo(argv, -1, -1); }

int FUNC_ExecArgvErrTo(char *const argv[], const char *pszErrDevPath) {
    // O_APPEND puts each write at the file's current end, so other writers' lines are not
    // overwritten. The descriptor stays open until the child has been waited for.
    UniqueFd fdErr(PLATFORM_Open(pszErrDevPath, O_WRONLY | O_CREAT | O_APPEND, 0644));
    return FUNC_ExecArgvIo(argv, -1, fdErr.Get());
}

int FUNC_ExecWords(const std::vector<std::string> &astrWords, int iStdoutFd, int iStderrFd) {
    // The words are const but argv takes char *, so a local copy is used, which lives until the
    // child has ended.
    std::vector<std::string> astrArgs = astrWords;
    std::vector<char *> apszArgv = PLATFORM_Argv(astrArgs);
    return FUNC_ExecArgvIo(apszArgv.data(), iStdoutFd, iStderrFd);
}

int FUNC_ExecWordsErrTo(const std::vector<std::string> &astrWords, const char *pszErrDevPath) {
    std::vector<std::string> astrArgs = astrWords;
    std::vector<char *> apszArgv = PLATFORM_Argv(astrArgs);
    return FUNC_ExecArgvErrTo(apszArgv.data(), pszErrDevPath);
}

int FUNC_RunWords(const std::vector<std::string> &astrWords, size_t ulLineLen) {
    if (ulLineLen >= UPDATE_CMD_LEN) {
        UPDATE_Log("Invalid argument: cmd len %d\n", static_cast<int>(ulLineLen));
        return -1;
    }
    for (size_t i = 0; i < astrWords.size(); ++i) {
        // Indexes 0 to 29 pass; i reaches 30 only when there is a 31st word. The whole list is
        // checked before anything starts.
        if (i == FUNC_CMD_MAX_WORDS || astrWords[i].size() > FUNC_CMD_MAX_WORD_LEN) {
            UPDATE_Log("Invalid argument: arg num %d arg len %d\n", static_cast<int>(i),
                       static_cast<int>(astrWords[i].size()));
            return -1;
        }
    }
    return FUNC_ExecWords(astrWords);
}

std::vector<std::string> FUNC_SplitWords(const std::string &strLine, const char *pszSeparators) {
    std::vector<std::string> astrWords;
    size_t ulPos = 0;
    // With " a b" and a blank as separator, the search finds 1, cuts "a" up to 2, goes on from 2
    // to find 3, and cuts "b" up to the end.
    while ((ulPos = strLine.find_first_not_of(pszSeparators, ulPos)) != std::string::npos) {
        size_t ulEnd = strLine.find_first_of(pszSeparators, ulPos);
        if (ulEnd == std::string::npos) ulEnd = strLine.size();
        astrWords.push_back(strLine.substr(ulPos, ulEnd - ulPos));
        ulPos = ulEnd;
    }
    return astrWords;
}

int FUNC_RunCmd(const char *pszCmd) {
    // A null command counts as an empty line, which has no words.
    std::string strLine = pszCmd ? pszCmd : "";
    return FUNC_RunWords(FUNC_SplitWords(strLine, " \t"), strLine.size());
}

std::string FUNC_CommandText(const std::vector<std::string> &astrWords, bool bQuote) {
    std::string strText;
    for (const auto &strWord : astrWords) {
        if (!strText.empty()) strText += ' ';
        strText += bQuote ? PLATFORM_QuoteWord(strWord) : strWord;
    }
    return strText;
}

// Counts the ids in pidof's output by its blanks: "12 34 56" has two, so the count is 3. An empty
// result file makes fgets fail and gives -1, not 0.
int FUNC_CountPid(const char *pszName) {
    if (pszName == nullptr) return -1;
    {
        // O_TRUNC drops the ids of an earlier run. The block closes the descriptor before the file
        // is read back.
        UniqueFd fdOut(PLATFORM_Open(UPDATE_PS_RESULT, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::string strName = pszName;
        char szPidof[] = "/bin/pidof";
        char *apszArgv[] = {szPidof, strName.data(), nullptr};
        if (fdOut) FUNC_ExecArgvIo(apszArgv, fdOut.Get(), -1);
    }
    std::string strCmd = "cat " + PLATFORM_ShellPath(UPDATE_PS_RESULT);
    FILE *pPipe = PLATFORM_Popen(strCmd.c_str(), "r");
    if (pPipe == nullptr) {
        UPDATE_LogFileOnly("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[500] = {0};
    if (std::fgets(szLine, sizeof(szLine), pPipe) == nullptr) {
        UPDATE_LogFileOnly("fgets psResult file failed");
        PLATFORM_Pclose(pPipe);
        return -1;
    }
    PLATFORM_Pclose(pPipe);
    int iCount = 0;
    if (szLine[0] != '\0') {
        iCount = 1;
        for (const char *p = szLine; *p; ++p) {
            if (*p == ' ') ++iCount;
        }
    }
    UPDATE_LogFileOnly("Runing %s count is: %d\n", pszName, iCount);
    std::string strRm = "rm -rf " + PLATFORM_ShellPath(UPDATE_PS_RESULT);
    FUNC_RunShellCmd(strRm.c_str());
    return iCount;
}

int UPDATE_StopDaemons() {
    g_bDaemonStopped = 1;
    return FUNC_RunShellCmd("killall daemon core");
}

int UPDATE_CleanTmp() {
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                         PLATFORM_ShellPath(UPDATE_PS_RESULT);
    return FUNC_RunShellCmd(strCmd.c_str());
}

int UPDATE_CleanAll() {
    // This result is dropped; the caller sees only that of the second removal.
    UPDATE_CleanTmp();
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_RATE_FILE);
    return FUNC_RunShellCmd(strCmd.c_str());
}
