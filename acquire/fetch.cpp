#include "acquire/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acquire/http.h"
#include "acquire/landing.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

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

// One argument: the word the tool gets, and the text the log shows for it.
struct LOAD_WORD_S {
    std::string strArg;
    std::string strShown;
};

// A word the log shows as it was passed (quoted where needed).
LOAD_WORD_S Same(const char *pszWord) { return {pszWord, PLATFORM_QuoteWord(pszWord)}; }

void SetCommand(UPDATE_LOAD_CMD_S *pstCmd, const std::vector<LOAD_WORD_S> &vecWords) {
    std::vector<std::string> vecShown;
    pstCmd->vecArgv.clear();
    for (const auto &stWord : vecWords) {
        pstCmd->vecArgv.push_back(stWord.strArg);
        vecShown.push_back(stWord.strShown);
    }
    FUNC_CopyText(pstCmd->szLine, FUNC_CommandText(vecShown, false).c_str());
}

// One run of a prepared fetch: the tool's exit status, or -1 when it could not run.
int RunFetchOnce(const UPDATE_LOAD_CMD_S &stCmd) {
    // The working directory may have been removed since the last run.
    PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
    return FUNC_ExecWordsErrTo(stCmd.vecArgv, UPDATE_LOG_FILE);
}

// Takes the block-size option ("-b SIZE") out of a prepared tftp command; false when it has none.
bool DropBlockSize(UPDATE_LOAD_CMD_S *pstCmd) {
    auto &vecArgv = pstCmd->vecArgv;
    for (size_t i = 1; i + 1 < vecArgv.size(); ++i) {
        if (vecArgv[i] != "-b") continue;
        vecArgv.erase(vecArgv.begin() + static_cast<long>(i),
                      vecArgv.begin() + static_cast<long>(i) + 2);
        // The logged line loses the same two words.
        std::string strLine = pstCmd->szLine;
        size_t ulAt = strLine.find(" -b ");
        if (ulAt != std::string::npos) {
            size_t ulEnd = strLine.find(' ', ulAt + 4);
            strLine.erase(ulAt, (ulEnd == std::string::npos ? strLine.size() : ulEnd) - ulAt);
            FUNC_CopyText(pstCmd->szLine, strLine.c_str());
        }
        return true;
    }
    return false;
}

void ClearCommand(UPDATE_LOAD_CMD_S *pstCmd) {
    if (pstCmd == nullptr) return;
    pstCmd->vecArgv.clear();
    pstCmd->szLine[0] = '\0';
}

}  // namespace

const char *UPDATE_TftpTool() { return FindTool(kTftpTools); }

const char *UPDATE_FtpgetTool() { return FindTool(kFtpgetTools); }

void UPDATE_BuildFetchCmd(UPDATE_FETCH_FORM_E enForm, uint16_t TransType, const char *remote,
                          const char *user, const char *password, const char *pszRemoteFile,
                          const char *pszLocal, UPDATE_LOAD_CMD_S *pstCmd) {
    // The local file as the tool must name it (mapped), and as the log shows it.
    LOAD_WORD_S stLocal{PLATFORM_MapPath(pszLocal), PLATFORM_QuoteWord(pszLocal)};
    bool bPackage = enForm == UPDATE_FETCH_FORM_E::PACKAGE;
    if (TransType == UPDATE_TRANS_FTP) {
        std::vector<LOAD_WORD_S> vecWords = {Same(UPDATE_FtpgetTool()),
                                             Same("-u"),
                                             Same(user),
                                             Same("-p"),
                                             {password, UPDATE_PASSWORD_MASK}};
        // "--" ends the options, so a file name that begins with '-' stays a file name.
        if (bPackage) vecWords.push_back(Same("--"));
        vecWords.insert(vecWords.end(), {Same(remote), stLocal, Same(pszRemoteFile)});
        SetCommand(pstCmd, vecWords);
        return;
    }
    std::vector<LOAD_WORD_S> vecWords = {Same(UPDATE_TftpTool()), Same("-g"), Same("-r"),
                                         Same(pszRemoteFile),     Same("-l"), stLocal};
    if (bPackage) vecWords.insert(vecWords.end(), {Same("-b"), Same("8192"), Same(remote)});
    else vecWords.insert(vecWords.end(), {Same(remote), Same("-b"), Same("8192")});
    SetCommand(pstCmd, vecWords);
}

int UPDATE_RunFetchCmd(const UPDATE_LOAD_CMD_S &stCmd, unsigned uiTries, bool bPauseAfterLast) {
    for (unsigned uiTry = 0; uiTry < uiTries; ++uiTry) {
        if (RunFetchOnce(stCmd) == 0) return 0;
        if (bPauseAfterLast || uiTry + 1 < uiTries) PLATFORM_Sleep(UPDATE_LOAD_PAUSE_S);
    }
    return -1;
}

std::string UPDATE_DescribeToolResult(const char *pszTool, int iResult) {
    std::string strText = pszTool;
    if (iResult < 0) strText += " could not be run or was killed";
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
    if ((TransType == UPDATE_TRANS_TFTP || TransType == UPDATE_TRANS_FTP) && pstCmd == nullptr)
        return -1;
    switch (TransType) {
    case UPDATE_TRANS_TFTP:
    case UPDATE_TRANS_FTP:
        PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
        UPDATE_BuildFetchCmd(UPDATE_FETCH_FORM_E::PACKAGE, TransType, szRemote, szUser, szPassword,
                             szRemoteFile, UPDATE_LOCAL_BIN, pstCmd);
        return 0;
    case UPDATE_TRANS_CLOUD: {
        ClearCommand(pstCmd);
        int iRet = UPDATE_CloudDownload(url);
        if (iRet != 0) UPDATE_Log("download version failed.\n");
        return iRet;
    }
    default: ClearCommand(pstCmd); return 0;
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
        // Every attempt writes a file of its own: what an earlier attempt or run left is removed
        // first, so that no reader of the file that is being written mixes two of them.
        if (PLATFORM_Unlink(UPDATE_LOCAL_BIN) != 0 && errno != ENOENT) {
            UPDATE_LogFileOnly("remove %s failed: %s\n", UPDATE_LOCAL_BIN, std::strerror(errno));
        }
        int iRun = RunFetchOnce(stCmd);
        if (iRun == 0) {
            // A tool can end with success and a file that is no package: a TFTP server that
            // ignores the block-size option makes busybox tftp stop after the first 512-byte
            // block. Such a run failed.
            struct stat stStat {};
            long long llSize = PLATFORM_Stat(UPDATE_LOCAL_BIN, &stStat) == 0 ? stStat.st_size : -1;
            if (llSize >= static_cast<long long>(UPDATE_HEAD_LEN)) {
                UPDATE_Log("done!\n");
                return 0;
            }
            UPDATE_Log(
                "%s is %lld bytes after the transfer: too short to be a package (a "
                "package head alone is %u bytes).\n",
                UPDATE_LOCAL_BIN, llSize < 0 ? 0LL : llSize, UPDATE_HEAD_LEN);
            // A TFTP server without the block-size option answers in 512-byte blocks, and busybox
            // tftp takes the first for the last: the next run asks without the option.
            if (TransType == UPDATE_TRANS_TFTP && DropBlockSize(&stCmd)) {
                UPDATE_Log("The next run asks without the block-size option.\n");
                UPDATE_LogFileOnly("loading cmd: %s\n", stCmd.szLine);
            }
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
    FUNC_CopyText(szFile, UPDATE_FetchedByTool(TransType) ? UPDATE_LOCAL_BIN : pszRemoteFile);
    UPDATE_LogFileOnly("open file:%s\n", szFile);

    UniqueFd fdBin(PLATFORM_Open(szFile, O_RDONLY | O_CLOEXEC));
    if (!fdBin) {
        UPDATE_Log("Get version failed (error %s)\n", std::strerror(errno));
        return -1;
    }
    if (PLATFORM_ReadFull(fdBin.Get(), pszVersion, UPDATE_HEAD_VERSION_LEN) < 0 ||
        PLATFORM_ReadFull(fdBin.Get(), pszCompatList, UPDATE_HEAD_COMPAT_LEN) < 0) {
        UPDATE_Log("Read version file failed!\n");
        return -1;
    }
    UPDATE_LogFileOnly("read head:%.*s, compatlist: %.*s\n",
                       static_cast<int>(strnlen(pszVersion, UPDATE_HEAD_VERSION_LEN)), pszVersion,
                       static_cast<int>(strnlen(pszCompatList, UPDATE_HEAD_COMPAT_LEN)),
                       pszCompatList);
    return 0;
}
