#include "common/relaunch.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/text.h"
#include "common/types.h"
#include "common/url.h"
#include "platform/device.h"

namespace {

// Type words as a relaunch spells them, for exact type values.
const UPDATE_TYPE_WORD_S g_astEncodeWords[] = {
    {"uImage ", UPDATE_TYPE_KERNEL},
    {"program ", UPDATE_TYPE_PROGRAM},
    {"uboot ", UPDATE_TYPE_UBOOT},
    {"config ", UPDATE_TYPE_CONFIG},
    {"activex ", UPDATE_TYPE_ACTIVEX},
    {"slaveuboot ", UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel ", UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram ", UPDATE_TYPE_SLAVE_PROGRAM},
    {"all ", UPDATE_TYPE_ALL},
};

}  // namespace

void UPDATE_EncodeType(unsigned int uiType, int bNoDefault, char *pszUpdatePara) {
    for (const auto &stWord : g_astEncodeWords) {
        if (stWord.usBits == uiType) {
            FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, stWord.pszWord);
            return;
        }
    }
    if (!bNoDefault) FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, "all ");
}

void UPDATE_EncodeFlags(unsigned int uiForceFlag, unsigned int uiRebootFlag, char *pszUpdatePara) {
    if (uiForceFlag == 1) FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, " -f");
    FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, uiRebootFlag == 1 ? " -r" : " -w");
}

void UPDATE_EncodePara(const UPDATE_PARAM_S *pstParam, const char *pszExtraPara,
                       char *pszUpdatePara) {
    UPDATE_EncodeType(pstParam->UpdateType & ~UPDATE_FLAG_HANDOVER, 1, pszUpdatePara);
    if (pstParam->ForceFlag == 1) FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, "-f ");
    if (pstParam->RebootFlag == 0) FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, "-w ");
    FUNC_AppendText(pszUpdatePara, UPDATE_PARA_LEN, pszExtraPara);
}

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszUpdatePara) {
    // Only the packaged updater this run extracted is started: anything else at the path (a
    // leftover, a file changed or replaced since) is not.
    if (!UPDATE_IsPlaced(UPDATE_PKG_UPDATER)) {
        UPDATE_Log("%s is not the updater this run extracted; not run\n", UPDATE_PKG_UPDATER);
        return -1;
    }
    // chmod +x: add execute permission for everybody who may read it.
    struct stat stStat {};
    if (PLATFORM_Lstat(UPDATE_PKG_UPDATER, &stStat) == 0) {
        PLATFORM_Chmod(UPDATE_PKG_UPDATER, (stStat.st_mode & 07777) | 0111);
        UPDATE_NotePlaced(UPDATE_PKG_UPDATER);  // the mode change is this run's
    }

    std::vector<std::string> vecWords = {UPDATE_PKG_UPDATER, "update", "-local",
                                         pszDir ? pszDir : ""};
    // The parameter text holds the type word, the flag words and the passed-on words, each
    // ended or begun by a blank.
    for (auto &strWord : FUNC_SplitWords(pszUpdatePara ? pszUpdatePara : "", " ")) {
        vecWords.push_back(std::move(strWord));
    }
    vecWords.emplace_back("-loop");
    // The line reads back as the separate words that were passed. A passed-on word may be an
    // address with a login or a token: shown masked, word by word.
    std::string strShow = FUNC_CommandText(UPDATE_MaskWords(vecWords), true);
    UPDATE_LogFileOnly("chmod +x %s; %s\n", UPDATE_PKG_UPDATER, strShow.c_str());
    UPDATE_Log("Launch update cmd (%s)\n", strShow.c_str());

    int iRet = FUNC_ExecWords(vecWords);
    if (iRet != 0) {
        UPDATE_Log("Launch update cmd (%s) failed\n", strShow.c_str());
        return iRet;
    }
    return 0;
}
