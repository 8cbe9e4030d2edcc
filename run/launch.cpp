// The launch of a second updater and the staging path for requests this updater does not know.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquire/address.h"
#include "acquire/fetch.h"
#include "acquire/url.h"
#include "common/log.h"
#include "common/text.h"
#include "common/types.h"
#include "install/handover.h"
#include "install/profiles.h"
#include "package/package.h"
#include "platform/device.h"
#include "common/exec.h"
#include "run/entry.h"
#include "run/options.h"
#include "run/runlock.h"
#include "run/staging.h"
#include "run/worker.h"

namespace {

struct FileTableDeleter {
    void operator()(UPDATE_FILE_TABLE_S *pstTable) const { UPDATE_FreeFileTable(pstTable); }
};
using FileTablePtr = std::unique_ptr<UPDATE_FILE_TABLE_S, FileTableDeleter>;

// A word as the launch line in the log shows it: quoted when it holds blanks or shell syntax, so
// the line reads back as the separate words that were passed.
std::string DisplayWord(const std::string &strWord) {
    if (!strWord.empty() && strWord.find_first_of(" \t'\"\\;&|<>()$`*?[]#~=%!{}") == std::string::npos)
        return strWord;
    std::string strOut = "'";
    for (char c : strWord) {
        if (c == '\'') {
            strOut += "'\\''";
        } else {
            strOut += c;
        }
    }
    return strOut + "'";
}

}  // namespace

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszUpdatePara) {
    // chmod +x: add execute permission for everybody who may read it.
    struct stat stStat {};
    if (PLATFORM_Stat(UPDATE_PKG_UPDATER, &stStat) == 0) {
        PLATFORM_Chmod(UPDATE_PKG_UPDATER, (stStat.st_mode & 07777) | 0111);
    }

    std::vector<std::string> vecWords = {UPDATE_PKG_UPDATER, "update", "-local",
                                         pszDir ? pszDir : ""};
    // The parameter text holds the type word, the flag words and the passed-on words, each
    // ended or begun by a blank.
    std::string strPara = pszUpdatePara ? pszUpdatePara : "";
    size_t ulPos = 0;
    while (ulPos < strPara.size()) {
        size_t ulStart = strPara.find_first_not_of(' ', ulPos);
        if (ulStart == std::string::npos) break;
        size_t ulEnd = strPara.find(' ', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strPara.size();
        vecWords.push_back(strPara.substr(ulStart, ulEnd - ulStart));
        ulPos = ulEnd;
    }
    vecWords.emplace_back("-loop");

    std::string strShow;
    std::vector<char *> vecArgv;
    for (auto &strWord : vecWords) {
        if (!strShow.empty()) strShow += ' ';
        strShow += DisplayWord(strWord);
        vecArgv.push_back(strWord.data());
    }
    vecArgv.push_back(nullptr);

    // A passed-on word may be an address with a login or a token: shown masked.
    strShow = UPDATE_MaskUrls(strShow);
    UPDATE_LogFileOnly("chmod +x %s; %s\n", UPDATE_PKG_UPDATER, strShow.c_str());
    UPDATE_Log("Launch update cmd (%s)\n", strShow.c_str());

    int iRet = FUNC_ExecArgv(vecArgv.data());
    if (iRet != 0) {
        UPDATE_Log("Launch update cmd (%s) failed\n", strShow.c_str());
        return iRet;
    }
    return 0;
}

int UPDATE_StageUpdate(UPDATE_PARAM_S *pstParam, const char *pszExtraPara) {
    int iRet = UPDATE_CheckRemoteAddr(pstParam);
    if (iRet != 0) {
        if (UPDATE_LogIsOpen()) UPDATE_CloseLog();
        return iRet;
    }

    // Staging fetches into /tmp and launches an updater that writes the flash: only while no other
    // update runs. The launched updater inherits the lock.
    if (UPDATE_TakeRunLock() == UPDATE_RUN_LOCK_E::BUSY) {
        UPDATE_PrintRunning();
        return -1;
    }

    // The packaged updater itself does not know the words: launching it again would only repeat
    // this step, without end.
    char szSelf[64] = {0};
    if (PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) >= 0 &&
        std::strcmp(szSelf, UPDATE_PKG_UPDATER) == 0) {
        UPDATE_Log("RelocateUpdate failed.\n");
        UPDATE_ReportFail(0);
        return -1;
    }

    char szRemoteFile[UPDATE_PATH_LEN] = {0};
    char szBinFile[UPDATE_PATH_LEN] = {0};
    UPDATE_GetFilePath(pstParam, szRemoteFile, szBinFile);

    iRet = UPDATE_GetRemoteFile(pstParam->TransType, pstParam->remote, pstParam->user,
                                pstParam->password, szRemoteFile, pstParam->url);
    if (iRet != 0) {
        UPDATE_Log("Get File failed.\n");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    FileTablePtr pstTable(UPDATE_ReadFileTable(szBinFile));
    if (!pstTable) {
        UPDATE_Log("update failed! please try again!\n");
        UPDATE_ReportFail(-1);
        return -1;
    }

    const UPDATE_FILE_INFO_S *pstUpdater =
        UPDATE_GetFileInfo(pstTable.get(), UPDATE_UpdaterSlot(g_pstPlatformInfo));
    if (pstUpdater->ulFileLength == 0) {
        UPDATE_Log("RelocateUpdate failed.\n");
        UPDATE_ReportFail(0);
        return -1;
    }

    // The packaged updater is only started from a package whose checksum matches its head.
    uint32_t ulCrc = 0;
    if (UPDATE_ReadHeadCrc(szBinFile, &ulCrc) != 0) {
        UPDATE_Log("update check crc failed.\n");
        UPDATE_CleanAll();
        UPDATE_ReportFail(-4);
        return -4;
    }
    iRet = UPDATE_VerifyPackageCrc(szBinFile, ulCrc);
    if (iRet != 0) {
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    iRet = UPDATE_ReplaceUpdater(pstUpdater, szBinFile);
    if (iRet != 0) {
        UPDATE_Log("RelocateUpdate failed.\n");
        UPDATE_ReportFail(iRet);
        return iRet;
    }

    char szDir[UPDATE_PATH_LEN] = {0};
    iRet = UPDATE_GetPackageDir(szBinFile, szDir, sizeof(szDir));
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_PATH_LEN] = {0};
    UPDATE_EncodePara(pstParam, pszExtraPara, szUpdatePara);

    iRet = UPDATE_LaunchUpdate(szDir, szUpdatePara);
    return iRet;
}
