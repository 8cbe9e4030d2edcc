#include "run/worker.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "acquire/fetch.h"
#include "acquire/http.h"
#include "acquire/landing.h"
#include "acquire/progress.h"
#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "common/text.h"
#include "install/admit.h"
#include "install/env.h"
#include "install/install.h"
#include "install/rescue.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/verdict.h"
#include "platform/device.h"

char g_szAnswer[UPDATE_ANSWER_LEN] = {0};

namespace {

constexpr unsigned kVersionLen = 128;

struct FileTableDeleter {
    void operator()(UPDATE_FILE_TABLE_S *pstTable) const { UPDATE_FreeFileTable(pstTable); }
};
using FileTablePtr = std::unique_ptr<UPDATE_FILE_TABLE_S, FileTableDeleter>;

// The cloud download's bytes into the package's hash.
struct FeedWatch final : UPDATE_DownloadWatch {
    explicit FeedWatch(const char *pszBinFile) : stFeed(pszBinFile) {}
    void Begin(uint64_t ullAt) override { stFeed.Begin(ullAt); }
    void Data(uint64_t ullAt, const unsigned char *pucData, size_t ulLen) override {
        stFeed.Data(ullAt, pucData, ulLen);
    }
    UPDATE_PackageFeed stFeed;
};

// Writes text to standard output at once (prompts and echo must be visible before the next read).
void WriteConsole(const char *pszText, size_t ulLen) {
    std::fwrite(pszText, 1, ulLen, stdout);
    std::fflush(stdout);
}
void WriteConsole(const char *pszText) { WriteConsole(pszText, std::strlen(pszText)); }

// Keeps the terminal attributes of a descriptor and puts them back when it goes out of scope.
class TerminalModeGuard {
public:
    explicit TerminalModeGuard(int iFd) : m_iFd(iFd) {
        m_bSaved = ::tcgetattr(m_iFd, &m_stSaved) == 0;
    }
    TerminalModeGuard(const TerminalModeGuard &) = delete;
    TerminalModeGuard &operator=(const TerminalModeGuard &) = delete;
    ~TerminalModeGuard() {
        if (m_bSaved) ::tcsetattr(m_iFd, TCSANOW, &m_stSaved);
    }
    bool Saved() const { return m_bSaved; }
    const termios &SavedMode() const { return m_stSaved; }

private:
    int m_iFd;
    bool m_bSaved = false;
    termios m_stSaved{};
};

// Writes the update record: previous and new version, then the date line from the system's date.
void WriteUpdateRecord(const char *pszImageVersion) {
    char szCurVersion[kVersionLen];
    char szInnerVersion[kVersionLen];
    char szDate[11] = {0};
    char szTime[9] = {0};
    FUNC_CopyText(szCurVersion, "Unknown");
    FUNC_CopyText(szInnerVersion, "Unknown");
    UPDATE_GetCurrentVersion(szCurVersion, szInnerVersion, szDate, szTime);

    UniqueFile pRecord(PLATFORM_Fopen(UPDATE_RECORD_FILE, "w+"));
    if (!pRecord) {
        std::printf("Open recent update log file %s failed\n", UPDATE_RECORD_FILE);
        std::fflush(stdout);
        return;
    }
    std::fprintf(pRecord.Get(), "Previous Verion: %s\n", szInnerVersion);
    std::fprintf(pRecord.Get(), "Upgraded Verion: %s\n", pszImageVersion);
    std::fflush(pRecord.Get());
    std::string strCmd = "date>>" + PLATFORM_ShellPath(UPDATE_RECORD_FILE);
    FUNC_RunShellCmd(strCmd.c_str());
}

int RunWorker(const UPDATE_PARAM_S *pstParam) {
    // Working copies of the request's fields; the request itself is only read.
    const uint32_t ulUpdateType = pstParam->UpdateType;
    const uint16_t usTransType = pstParam->TransType;
    const uint16_t usForceFlag = pstParam->ForceFlag;
    const uint16_t usCheckFlag = pstParam->CheckFlag;

    UPDATE_LogFileOnly("UPDATE_LoadUpdate\n");

    std::unique_ptr<char[]> pszCompatList(new (std::nothrow) char[UPDATE_HEAD_COMPAT_LEN]());
    if (!pszCompatList) return UPDATE_FailRequest(-1, "compare version failed.\n");

    char szRemoteFile[UPDATE_PATH_LEN] = {0};
    char szBinFile[UPDATE_PATH_LEN] = {0};
    UPDATE_GetFilePath(pstParam, szRemoteFile, szBinFile);

    char szVersion[UPDATE_HEAD_VERSION_LEN] = {0};
    // A cloud package's head is fetched first: a recorder the package is not for, or that runs
    // its version already, ends with the gate's result before downloading the whole package.
    // The gate runs again on the head of the package downloaded.
    if (usTransType == UPDATE_TRANS_CLOUD && PLATFORM_Access(UPDATE_LOCAL_BIN, F_OK) != 0 &&
        UPDATE_HttpFetchHead(pstParam->url, szVersion, pszCompatList.get()) ==
            UPDATE_HEAD_FETCHED) {
        uint32_t ulHeadCrc = 0;
        int iGate =
            UPDATE_CheckUpdateValid(usForceFlag, szVersion, pszCompatList.get(), &ulHeadCrc);
        if (iGate != 0) return UPDATE_FailRequest(iGate, "check update valid failed.\n");
    }
    // A package that a TFTP or FTP tool writes is hashed while it arrives (on a recorder with a
    // package key), so that the admission need not hash it again after the download.
    // A cloud package is hashed from the download's own bytes, as they are written.
    UPDATE_FOLLOW_RESULT_S stFollowed;
    std::unique_ptr<UPDATE_PackageFollow> pstFollow;
    std::unique_ptr<FeedWatch> pstFeed;
    if (UPDATE_FetchedByTool(usTransType))
        pstFollow = std::make_unique<UPDATE_PackageFollow>(UPDATE_LOCAL_BIN);
    if (usTransType == UPDATE_TRANS_CLOUD) {
        pstFeed = std::make_unique<FeedWatch>(UPDATE_LOCAL_BIN);
        UPDATE_SetDownloadWatch(pstFeed.get());
    }
    int iRet = UPDATE_GetVersionHead(usTransType, pstParam->remote, pstParam->user,
                                     pstParam->password, szRemoteFile, pstParam->url, szVersion,
                                     pszCompatList.get());
    if (pstFollow) {
        pstFollow->Finish(iRet == 0);
        stFollowed = pstFollow->Result();
    }
    pstFollow.reset();
    if (pstFeed) {
        UPDATE_SetDownloadWatch(nullptr);
        pstFeed->stFeed.Finish(iRet == 0);
        stFollowed = pstFeed->stFeed.Result();
        pstFeed.reset();
    }
    if (iRet != 0) return UPDATE_FailRequest(iRet, "compare version failed.\n");
    // The head as it was read, for the admission to compare with the bytes it checks (the gate
    // works on the texts in place).
    std::string strHeadRead(szVersion, UPDATE_HEAD_VERSION_LEN);
    strHeadRead.append(pszCompatList.get(), UPDATE_HEAD_COMPAT_LEN);
    // A fetched package is moved into the run's folder before anything reads it whole.
    if (UPDATE_LandFetched(usTransType, szBinFile) != 0)
        return UPDATE_FailRequest(-1, "update failed! please try again!\n");

    FileTablePtr pstTable(UPDATE_ReadFileTable(szBinFile));
    if (!pstTable) return UPDATE_FailRequest(-1, "update failed! please try again!\n");

    // A fresh request is not confirmed here: the updater it is handed to asks, and an in-process
    // install of a fresh request writes the boot loader without a question.
    if ((ulUpdateType & UPDATE_TYPE_UBOOT) && !(ulUpdateType & UPDATE_FLAG_HANDOVER)) {
        UPDATE_Log("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            return UPDATE_FailRequest(-1, "\r\nuser quit updating u-boot.bin!\n");
        }
    }

    uint32_t ulCrc = 0;
    iRet = UPDATE_CheckUpdateValid(usForceFlag, szVersion, pszCompatList.get(), &ulCrc);
    if (iRet != 0) return UPDATE_FailRequest(iRet, "check update valid failed.\n");

    // With the rescue set-up, the rescue range and image are checked first (and kept out of the
    // writer's erases and room), and every pass is installed by this updater: a packaged one may
    // not keep the range.
    UPDATE_RESCUE_S stRescue{};
    UPDATE_PARAM_S stRescueParam{};
    if (UPDATE_LoadRescue(&stRescue) != 0 ||
        (stRescue.bPresent && UPDATE_AdmitRescue(&stRescue, pstParam) != 0)) {
        return UPDATE_FailRequest(-1, "update failed! please try again!, ulRet=%d\n", -1);
    }
    if (stRescue.bPresent) {
        stRescueParam = *pstParam;
        stRescueParam.UpdateType &= static_cast<uint16_t>(~UPDATE_FLAG_HANDOVER);
        pstParam = &stRescueParam;
    }

    UPDATE_CHECKED_S stChecked;
    UPDATE_INSTALL_S stInstall{};
    stInstall.pstParam = pstParam;
    stInstall.pszBinFile = szBinFile;
    stInstall.pstFileStruct = pstTable.get();
    stInstall.ulCrc = ulCrc;
    stInstall.pszVersion = strHeadRead.data();
    stInstall.pszCompat = strHeadRead.data() + UPDATE_HEAD_VERSION_LEN;
    stInstall.pstFollowed = &stFollowed;
    stInstall.pstChecked = &stChecked;

    // Nothing on flash changes before the package is admitted: its checksum (forced or not), and
    // every sub-image the request writes inside the package and fitting its partition. A check
    // run ends here, having written nothing.
    pszCompatList.reset();
    iRet = UPDATE_AdmitInstall(&stInstall);
    if (iRet == -4) return UPDATE_FailRequest(iRet);
    if (iRet != 0)
        return UPDATE_FailRequest(iRet, "update failed! please try again!, ulRet=%d\n", iRet);
    if (usCheckFlag == 1) {
        pstTable.reset();
        UPDATE_SetUpdateState(0, 0, 1);
        return 0;
    }

    // The boot loader starts the rescue system from the first erase until the variable is
    // removed after the last verified write.
    if (stRescue.bPresent && UPDATE_MarkRescue(&stRescue, pstParam) != 0) {
        return UPDATE_FailRequest(-1, "update failed! please try again!, ulRet=%d\n", -1);
    }

    if (ulUpdateType & UPDATE_TYPE_UBOOT) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            iRet = UPDATE_UpdateEnvCrc();
            if (iRet != 0) {
                return UPDATE_FailRequest(-1, "\nfailed to update back env iRet %d.\n", iRet);
            }
            UPDATE_Log("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            UPDATE_Log("\nno need to update envcrc bakenvcrc. ");
        }
    }

    if (g_bDaemonStopped == 0) UPDATE_StopDaemons();

    iRet = UPDATE_InstallAll(&stInstall);
    if (iRet != 0) {
        return UPDATE_FailRequest(iRet, "update failed! please try again!, ulRet=%d\n", iRet);
    }

    // A failed or partial write above kept the variable set: only now does it go.
    if (stRescue.bPresent && UPDATE_ClearRescue(&stRescue) != 0) {
        return UPDATE_FailRequest(-1, "update failed! please try again!, ulRet=%d\n", -1);
    }

    UPDATE_SetUpdateRate(99);
    UPDATE_SetUpdateRate(100);

    // A full update is recorded as the installed firmware.
    if (UPDATE_IsWholeSystemRequest(ulUpdateType)) WriteUpdateRecord(szVersion);

    UPDATE_Log("done!\n");
    pstTable.reset();
    UPDATE_CleanTmp();
    return 0;
}

}  // namespace

void *UPDATE_LoadUpdate(void *pstParam) {
    if (pstParam == nullptr) {
        UPDATE_ReportFail(-1);
        UPDATE_MarkWorkerDone();
        return nullptr;
    }
    RunWorker(static_cast<const UPDATE_PARAM_S *>(pstParam));
    UPDATE_MarkWorkerDone();
    return nullptr;
}

void UPDATE_ReportFail(int iErrCode) {
    UPDATE_SetUpdateRate(101);
    UPDATE_SetUpdateState(iErrCode, 0, 0);
}

int UPDATE_FailRequestAt(const char * /*pszFile*/, int /*iLine*/, int iErrCode) {
    UPDATE_ReportFail(iErrCode);
    return iErrCode != 0 ? iErrCode : -1;
}

int UPDATE_FailRequestAt(const char *pszFile, int iLine, int iErrCode, const char *pszFmt, ...) {
    va_list args;
    va_start(args, pszFmt);
    UPDATE_VLogAt(pszFile, iLine, true, pszFmt, args);
    va_end(args);
    return UPDATE_FailRequestAt(pszFile, iLine, iErrCode);
}

int UPDATE_ConfirmUboot() {
    TerminalModeGuard stGuard(STDIN_FILENO);
    termios stMode = stGuard.SavedMode();
    stMode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    WriteConsole(
        "\r\nplease make sure the device will not be powered off or rebooted while updating!");
    WriteConsole("\r\nplease confirm (y/n):");

    if (!stGuard.Saved() || ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &stMode) != 0) {
        UPDATE_LogFileOnly("Set Attributes First Failed!\n");
    }
    ::cfmakeraw(&stMode);
    if (!stGuard.Saved() || ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &stMode) != 0) {
        UPDATE_LogFileOnly("Set Attributes Second Failed!\n");
    }

    const int iRead = UPDATE_ReadAnswer(g_szAnswer);
    // The guard restores the kept attributes (TCSANOW) when it goes out of scope, right here.
    // An answer cut off by the end of input is never a confirmation.
    if (iRead != 0) return -1;
    return (std::strcmp(g_szAnswer, "yes") == 0 || std::strcmp(g_szAnswer, "y") == 0) ? 0 : -1;
}

int UPDATE_ReadAnswer(char *pszAnswer) {
    constexpr unsigned char kBackspace = 8;
    constexpr unsigned char kCarriageReturn = 13;
    constexpr unsigned char kEscape = 27;
    size_t ulLen = 0;
    bool bEscape = false;
    bool bBracket = false;

    for (;;) {
        unsigned char c = 0;
        ssize_t iRead = ::read(STDIN_FILENO, &c, 1);
        if (iRead < 0 && errno == EINTR) continue;
        if (iRead != 1) {
            // End of input or a read error: the answer ends with what was read so far, and it
            // was never confirmed with a carriage return.
            pszAnswer[ulLen] = '\0';
            return -1;
        }
        if (c == kCarriageReturn) break;

        if (c == kBackspace) {
            if (ulLen > 0) {
                --ulLen;
                WriteConsole("\b \b");
            }
        } else if (c == kEscape) {
            bEscape = true;
        } else if (c == '[') {
            if (bEscape) bBracket = true;
        } else if (c >= 'A' && c <= 'D' && bBracket) {
            // The end of a cursor key: nothing is stored.
            bEscape = false;
            bBracket = false;
        } else if (c >= 32 && c <= 126) {
            if (ulLen < UPDATE_ANSWER_LEN - 1) {
                WriteConsole(reinterpret_cast<const char *>(&c), 1);
                pszAnswer[ulLen++] = static_cast<char>(c);
            }
        }
    }
    pszAnswer[ulLen] = '\0';
    return 0;
}
