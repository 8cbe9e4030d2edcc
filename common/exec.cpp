#include "common/exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/log.h"
#include "common/types.h"
#include "platform/device.h"

int g_bDaemonStopped = 0;

int FUNC_RunShellCmd(const char *pszCmd) {
    int iStatus = PLATFORM_System(pszCmd);
    if (iStatus == -1) return -1;
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    return -1;
}

int FUNC_ExecArgvIo(char *const argv[], int iStdoutFd, int iStderrFd) {
    int iExecErr = 0;
    pid_t pid = PLATFORM_Spawn(argv, iStdoutFd, iStderrFd, &iExecErr);
    if (pid < 0) {
        UPDATE_Log("Failed to vfork %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // The child could not start the program: it ends with exit code 1.
        UPDATE_Log("Failed to exe cmd %s\n", std::strerror(iExecErr));
        return 1;
    }
    int iStatus = 0;
    for (;;) {
        pid_t iWait = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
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
    UniqueFd fdErr(PLATFORM_Open(pszErrDevPath, O_WRONLY | O_CREAT | O_APPEND, 0644));
    return FUNC_ExecArgvIo(argv, -1, fdErr.Get());
}

int FUNC_RunCmd(const char *pszCmd) {
    constexpr size_t kMaxWords = 31;
    constexpr size_t kWordLen = 64;
    size_t ulLen = pszCmd ? std::strlen(pszCmd) : 0;
    if (ulLen >= UPDATE_CMD_LEN) {
        UPDATE_Log("Invalid argument: cmd len %d\n", static_cast<int>(ulLen));
        return -1;
    }
    std::unique_ptr<char[]> pWords(new (std::nothrow) char[kMaxWords * kWordLen]);
    if (!pWords) return errno ? errno : ENOMEM;
    char szWork[UPDATE_CMD_LEN] = {0};
    if (ulLen) std::memcpy(szWork, pszCmd, ulLen);

    char *apszArgv[kMaxWords];
    size_t i = 0;
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szWork, " \t", &pszSave); pszWord;
         pszWord = strtok_r(nullptr, " \t", &pszSave)) {
        size_t ulWord = std::strlen(pszWord);
        if (i == kMaxWords - 1 || ulWord >= kWordLen) {
            UPDATE_Log("Invalid argument: arg num %d arg len %d\n", static_cast<int>(i),
                       static_cast<int>(ulWord));
            return -1;
        }
        char *pszSlot = pWords.get() + i * kWordLen;
        std::memcpy(pszSlot, pszWord, ulWord + 1);
        apszArgv[i++] = pszSlot;
    }
    apszArgv[i] = nullptr;
    return FUNC_ExecArgv(apszArgv);
}

int FUNC_CountPid(const char *pszName) {
    if (pszName == nullptr) return -1;
    {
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
    return PLATFORM_System("killall daemon core");
}

int UPDATE_CleanTmp() {
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_LOCAL_BIN) + " " +
                         PLATFORM_ShellPath(UPDATE_PS_RESULT);
    return FUNC_RunShellCmd(strCmd.c_str());
}

int UPDATE_CleanAll() {
    UPDATE_CleanTmp();
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(UPDATE_RATE_FILE);
    return FUNC_RunShellCmd(strCmd.c_str());
}
