#include "acquire/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acquire/http.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/device.h"
#include "platform/fault.h"

namespace {

// Where the recorder's busybox keeps its applets; the first one present is run.
constexpr const char *kTftpTools[] = {"/usr/bin/tftp", "/bin/tftp"};
constexpr const char *kFtpgetTools[] = {"/usr/bin/ftpget", "/bin/ftpget"};

template <size_t N>
const char *FindTool(const char *const (&apszCandidates)[N]) {
    for (const char *pszTool : apszCandidates) {
        if (PLATFORM_Access(pszTool, X_OK) == 0) return pszTool;
    }
    // None present: the run fails like any failed transfer and is retried.
    return apszCandidates[0];
}

// Appends one word to the logged command line.
void AppendShownWord(char *pszLine, size_t ulCap, const char *pszWord) {
    if (pszLine[0] != '\0') FUNC_AppendText(pszLine, ulCap, " ");
    FUNC_AppendText(pszLine, ulCap, UPDATE_ShownWord(pszWord).c_str());
}

// One argument: the word the tool gets, and the word the log shows.
struct LOAD_WORD_S {
    std::string strArg;
    std::string strShown;
};

void SetCommand(UPDATE_LOAD_CMD_S *pstCmd, const std::vector<LOAD_WORD_S> &vecWords) {
    pstCmd->vecArgv.clear();
    pstCmd->szLine[0] = '\0';
    for (const auto &stWord : vecWords) {
        pstCmd->vecArgv.push_back(stWord.strArg);
        AppendShownWord(pstCmd->szLine, sizeof(pstCmd->szLine), stWord.strShown.c_str());
    }
}

LOAD_WORD_S Same(const char *pszWord) { return {pszWord, pszWord}; }

// Runs the prepared command once: 0 when the tool ran and exited with status 0.
int RunLoadCmd(const UPDATE_LOAD_CMD_S &stCmd) {
    // The working directory may have been removed since the last run.
    PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
    std::vector<std::string> vecWords = stCmd.vecArgv;
    std::vector<char *> vecArgv;
    vecArgv.reserve(vecWords.size() + 1);
    for (auto &strWord : vecWords) vecArgv.push_back(strWord.data());
    vecArgv.push_back(nullptr);
    return FUNC_ExecArgvErrTo(vecArgv.data(), UPDATE_LOG_FILE);
}

// Reads up to ulLen bytes; a short count at the end of the file is no failure.
ssize_t ReadFull(int iFd, char *pBuf, size_t ulLen) {
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t iGot = PLATFORM_Read(iFd, pBuf + ulDone, ulLen - ulDone);
        if (iGot < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (iGot == 0) break;
        ulDone += static_cast<size_t>(iGot);
    }
    return static_cast<ssize_t>(ulDone);
}

}  // namespace

const char *UPDATE_TftpTool() { return FindTool(kTftpTools); }

const char *UPDATE_FtpgetTool() { return FindTool(kFtpgetTools); }

std::string UPDATE_ShownWord(const char *pszWord) {
    bool bPlain = *pszWord != '\0';
    for (const char *p = pszWord; bPlain && *p; ++p) {
        bPlain = std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,*-",
                             *p) != nullptr;
    }
    if (bPlain) return pszWord;
    std::string strQuoted = "'";
    for (const char *p = pszWord; *p; ++p) {
        if (*p == '\'') strQuoted += "'\\''";
        else strQuoted += *p;
    }
    return strQuoted + "'";
}

std::string UPDATE_DescribeToolResult(const char *pszTool, int iResult) {
    std::string strText = pszTool;
    if (iResult < 0)
        strText += " could not be run or was killed";
    else
        strText += " exited with status " + std::to_string(iResult) +
                   " (its own messages are in the log above)";
    struct statfs stFs {};
    if (PLATFORM_Statfs(UPDATE_TMP_DIR, &stFs) == 0 && stFs.f_blocks != 0 && stFs.f_bavail == 0)
        strText += "; /tmp is full";
    return strText;
}

int UPDATE_BuildLoadCmd(uint16_t TransType, const char *remote, const char *user,
                        const char *password, const char *pszRemoteFile, const char *url,
                        UPDATE_LOAD_CMD_S *pstCmd) {
    // The request's texts have fixed capacities; longer values are cut.
    char szRemote[UPDATE_ADDR_LEN];
    char szUser[UPDATE_ADDR_LEN];
    char szPassword[UPDATE_ADDR_LEN];
    char szRemoteFile[UPDATE_PATH_LEN];
    FUNC_CopyText(szRemote, remote);
    FUNC_CopyText(szUser, user);
    FUNC_CopyText(szPassword, password);
    FUNC_CopyText(szRemoteFile, pszRemoteFile);
    const std::string strLocal = PLATFORM_MapPath(UPDATE_LOCAL_BIN);

    if ((TransType == UPDATE_TRANS_TFTP || TransType == UPDATE_TRANS_FTP) && pstCmd == nullptr)
        return -1;
    switch (TransType) {
    case UPDATE_TRANS_TFTP:
        PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
        SetCommand(pstCmd, {Same(UPDATE_TftpTool()), Same("-g"), Same("-r"), Same(szRemoteFile),
                            Same("-l"), {strLocal, UPDATE_LOCAL_BIN}, Same("-b"), Same("8192"),
                            Same(szRemote)});
        return 0;
    case UPDATE_TRANS_FTP:
        PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
        // "--" ends the options, so a file name that begins with '-' stays a file name.
        SetCommand(pstCmd, {Same(UPDATE_FtpgetTool()), Same("-u"), Same(szUser), Same("-p"),
                            {szPassword, UPDATE_PASSWORD_MASK}, Same("--"), Same(szRemote),
                            {strLocal, UPDATE_LOCAL_BIN}, Same(szRemoteFile)});
        return 0;
    case UPDATE_TRANS_CLOUD: {
        if (pstCmd) {
            pstCmd->vecArgv.clear();
            pstCmd->szLine[0] = '\0';
        }
        int iRet = UPDATE_CloudDownload(url);
        if (iRet != 0) UPDATE_Log("download version failed.\n");
        return iRet;
    }
    default:
        if (pstCmd) {
            pstCmd->vecArgv.clear();
            pstCmd->szLine[0] = '\0';
        }
        return 0;
    }
}

int UPDATE_GetRemoteFile(uint16_t TransType, const char *remote, const char *user,
                         const char *password, const char *pszRemoteFile, const char *url) {
    UPDATE_LOAD_CMD_S stCmd{};
    int iRet = UPDATE_BuildLoadCmd(TransType, remote, user, password, pszRemoteFile, url, &stCmd);
    if (iRet != 0) {
        UPDATE_Log("Get remote bin file failed.\n");
        return iRet;
    }
    if (TransType != UPDATE_TRANS_TFTP && TransType != UPDATE_TRANS_FTP) return 0;

    UPDATE_Log("loading Program.bin....\n");
    UPDATE_LogFileOnly("loading cmd: %s\n", stCmd.szLine);
    const char *pszTool = stCmd.vecArgv.empty() ? "" : stCmd.vecArgv[0].c_str();
    for (unsigned uiTry = 0; uiTry < UPDATE_LOAD_TRIES; ++uiTry) {
        int iRun = RunLoadCmd(stCmd);
        if (iRun == 0) {
            // A tool can end with success and a file that is no package: a TFTP server that
            // ignores the block-size option makes busybox tftp stop after the first 512-byte
            // block. Such a run failed.
            struct stat stStat {};
            long long llSize =
                PLATFORM_Stat(UPDATE_LOCAL_BIN, &stStat) == 0 ? stStat.st_size : -1;
            if (llSize >= static_cast<long long>(UPDATE_HEAD_LEN)) {
                UPDATE_Log("done!\n");
                return 0;
            }
            UPDATE_Log("%s is %lld bytes after the transfer: too short to be a package (a "
                       "package head alone is %u bytes).\n",
                       UPDATE_LOCAL_BIN, llSize < 0 ? 0LL : llSize, UPDATE_HEAD_LEN);
        } else {
            UPDATE_LogFileOnly("load run %u of %u failed: %s\n", uiTry + 1, UPDATE_LOAD_TRIES,
                               UPDATE_DescribeToolResult(pszTool, iRun).c_str());
        }
        PLATFORM_Sleep(UPDATE_LOAD_PAUSE_S);
    }
    UPDATE_Log("load bin file failed! please try again!\n");
    return -1;
}

int UPDATE_GetVersionHead(uint16_t TransType, const char *remote, const char *user,
                          const char *password, const char *pszRemoteFile, const char *url,
                          char *pszVersion, char *pszCompatList) {
    int iRet = UPDATE_GetRemoteFile(TransType, remote, user, password, pszRemoteFile, url);
    if (iRet != 0) {
        UPDATE_Log("Get remote bin file failed.\n");
        return iRet;
    }
    char szFile[UPDATE_PATH_LEN];
    if (TransType == UPDATE_TRANS_TFTP || TransType == UPDATE_TRANS_FTP)
        FUNC_CopyText(szFile, UPDATE_LOCAL_BIN);
    else
        FUNC_CopyText(szFile, pszRemoteFile);
    UPDATE_LogFileOnly("open file:%s\n", szFile);

    UniqueFd fdBin(PLATFORM_Open(szFile, O_RDONLY | O_CLOEXEC));
    if (!fdBin) {
        UPDATE_Log("Get version failed (error %s)\n", std::strerror(errno));
        return -1;
    }
    if (ReadFull(fdBin.Get(), pszVersion, UPDATE_HEAD_VERSION_LEN) < 0 ||
        ReadFull(fdBin.Get(), pszCompatList, UPDATE_HEAD_COMPAT_LEN) < 0) {
        UPDATE_Log("Read version file failed!\n");
        return -1;
    }
    UPDATE_LogFileOnly("read head:%.*s, compatlist: %.*s\n",
                       static_cast<int>(strnlen(pszVersion, UPDATE_HEAD_VERSION_LEN)), pszVersion,
                       static_cast<int>(strnlen(pszCompatList, UPDATE_HEAD_COMPAT_LEN)),
                       pszCompatList);
    return 0;
}
