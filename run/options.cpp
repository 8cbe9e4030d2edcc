#include "run/options.h"

#include <cstdio>
#include <cstring>

#include "common/url.h"
#include "common/log.h"
#include "common/text.h"
#include "common/profiles.h"
#include "package/identity.h"

char szExtraPara[UPDATE_EXTRA_PARA_LEN];

namespace {

const UPDATE_TYPE_WORD_S g_astTypeWords[] = {
    {"uImage", UPDATE_TYPE_KERNEL},
    {"program", UPDATE_TYPE_PROGRAM},
    {"program.img", UPDATE_TYPE_PROGRAM},
    {"u-boot", UPDATE_TYPE_UBOOT},
    {"u-boot.bin", UPDATE_TYPE_UBOOT},
    {"uboot", UPDATE_TYPE_UBOOT},
    {"config", UPDATE_TYPE_CONFIG},
    {"config.img", UPDATE_TYPE_CONFIG},
    {"activex", UPDATE_TYPE_ACTIVEX},
    {"activex.img", UPDATE_TYPE_ACTIVEX},
    {"slaveuboot", UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", UPDATE_TYPE_SLAVE_PROGRAM},
    {"tvconfig", UPDATE_TYPE_TVCONFIG},
    {"tvconfig.img", UPDATE_TYPE_TVCONFIG},
    {"all", UPDATE_TYPE_ALL},
};

struct FIRST_WORD_S {
    const char *pszWord;
    int iMin;
    int iMax;  // 0: no upper limit
};

// The counts include the program name: "update -tftp host program" is 4 words, the least allowed.
// A first word not listed here has no count rule.
const FIRST_WORD_S g_astFirstWords[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14},     {"-web", 3, 0},
    {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

bool Is(const char *pszWord, const char *pszA, const char *pszB = nullptr,
        const char *pszC = nullptr) {
    return std::strcmp(pszWord, pszA) == 0 || (pszB && std::strcmp(pszWord, pszB) == 0) ||
           (pszC && std::strcmp(pszWord, pszC) == 0);
}

// Without platform information the mask is 0, and then no type word selects anything.
uint32_t CapabilityMask() { return g_pstPlatformInfo ? g_pstPlatformInfo->ulUpdateMask : 0; }

}  // namespace

// FixFlag, FixValue, ForceFlag and url get no default here, and unknown words are appended to
// pszExtraPara, so the caller must pass a zeroed request and an empty text.
int UPDATE_ParseParam(int argc, char **argv, UPDATE_PARAM_S *pstParam, char *pszExtraPara) {
    pstParam->UpdateType = 0;
    pstParam->ShowType = UPDATE_SHOW_USAGE;
    pstParam->TransType = UPDATE_TRANS_TFTP;
    pstParam->PathFlag = 0;
    pstParam->CheckFlag = 0;
    pstParam->RebootFlag = 1;
    pstParam->DebugFlag = 0;
    FUNC_CopyText(pstParam->user, "admin");
    FUNC_CopyText(pstParam->password, UPDATE_FTP_PASSWORD_DEFAULT);
    pstParam->remote[0] = '\0';
    pstParam->path[0] = '\0';

    if (argc >= 2 && argv[1]) {
        for (const auto &stRule : g_astFirstWords) {
            if (std::strcmp(argv[1], stRule.pszWord) != 0) continue;
            // A wrong count returns before the options are read, with only the defaults set; the
            // caller treats this -1 like an unknown word and stages the update.
            if (argc < stRule.iMin || (stRule.iMax && argc > stRule.iMax)) return -1;
            break;
        }
    }

    bool bUnknown = false;
    bool bNoHandover = false;
    // An option that takes a value consumes the next word; given as the last word, its value is
    // empty (nothing past the words is read).
    auto TakeValue = [&](int &i) -> const char * { return (i + 1 < argc) ? argv[++i] : ""; };

    // TakeValue advances i, so a value is not matched as a word itself: in "-u program" the word
    // program becomes the user name and selects no type.
    for (int i = 1; i < argc; ++i) {
        const char *pszWord = argv[i] ? argv[i] : "";
        if (Is(pszWord, "-version", "-ver", "-v")) {
            // Types named so far are dropped, but a later type word can set its bit again:
            // "program -v" shows the version, while "-v program" updates where the platform has
            // that type.
            pstParam->UpdateType = 0;
            pstParam->ShowType = UPDATE_SHOW_VERSION;
            bNoHandover = true;
        } else if (Is(pszWord, "-i", "-innerversion")) {
            pstParam->UpdateType = 0;
            pstParam->ShowType = UPDATE_SHOW_INNER;
            bNoHandover = true;
        } else if (Is(pszWord, "-d", "-debug")) {
            pstParam->DebugFlag = 1;
        } else if (Is(pszWord, "-help", "-h")) {
            pstParam->UpdateType = 0;
            pstParam->ShowType = UPDATE_SHOW_USAGE;
            bNoHandover = true;
        } else if (Is(pszWord, "-tftp")) {
            pstParam->TransType = UPDATE_TRANS_TFTP;
            FUNC_CopyText(pstParam->remote, TakeValue(i));
        } else if (Is(pszWord, "-ftp")) {
            pstParam->TransType = UPDATE_TRANS_FTP;
            FUNC_CopyText(pstParam->remote, TakeValue(i));
        } else if (Is(pszWord, "-local")) {
            pstParam->TransType = UPDATE_TRANS_LOCAL;
            // This undoes an earlier -wait: "-wait -local x" ends with RebootFlag 1, "-local x
            // -wait" with 0.
            pstParam->RebootFlag = 1;
            pstParam->PathFlag = 1;
            FUNC_CopyText(pstParam->path, TakeValue(i));
        } else if (Is(pszWord, "-mycloud")) {
            pstParam->TransType = UPDATE_TRANS_CLOUD;
            FUNC_CopyText(pstParam->url, TakeValue(i));
        } else if (Is(pszWord, "-check", "-c")) {
            pstParam->CheckFlag = 1;
        } else if (Is(pszWord, "-reboot", "-r")) {
            pstParam->RebootFlag = 1;
        } else if (Is(pszWord, "-wait", "-w")) {
            pstParam->RebootFlag = 0;
        } else if (Is(pszWord, "-force", "-f")) {
            pstParam->ForceFlag = 1;
        } else if (Is(pszWord, "-path", "-P")) {
            pstParam->PathFlag = 1;
            FUNC_CopyText(pstParam->path, TakeValue(i));
        } else if (const UPDATE_TYPE_WORD_S *pstType = [&]() -> const UPDATE_TYPE_WORD_S * {
                       for (const auto &stType : g_astTypeWords) {
                           if (std::strcmp(pszWord, stType.pszWord) == 0) return &stType;
                       }
                       return nullptr;
                   }()) {
            // A type the platform lacks adds no bit, yet it is a known word and does not lead to
            // staging. The word "all" is cut to the platform's types in the same way.
            pstParam->UpdateType |= static_cast<uint16_t>(CapabilityMask() & pstType->usBits);
        } else if (Is(pszWord, "-loop")) {
            bNoHandover = true;
        } else if (Is(pszWord, "-u", "-username")) {
            FUNC_CopyText(pstParam->user, TakeValue(i));
        } else if (Is(pszWord, "-p", "-password")) {
            FUNC_CopyText(pstParam->password, TakeValue(i));
        } else if (Is(pszWord, "-fix")) {
            pstParam->FixFlag = 1;
        } else if (Is(pszWord, "0")) {
            pstParam->FixValue = 0;
        } else if (Is(pszWord, "1")) {
            pstParam->FixValue = 1;
        } else {
            // Parsing goes on after an unknown word, so the request still holds the known ones
            // when it is staged.
            FUNC_AppendText(pszExtraPara, UPDATE_EXTRA_PARA_LEN, pszWord);
            FUNC_AppendText(pszExtraPara, UPDATE_EXTRA_PARA_LEN, " ");
            bUnknown = true;
        }
    }
    // The flag makes UpdateType nonzero even without a type word, so the caller's show branch,
    // which needs 0, is reached only through words that set bNoHandover.
    if (!bNoHandover) pstParam->UpdateType |= UPDATE_FLAG_HANDOVER;
    return bUnknown ? -1 : 0;
}

// A text that its lookup leaves untouched prints as Unknown. Kinds other than inner and version
// print nothing.
void UPDATE_ShowVersion(unsigned int uiKind) {
    char szCurVersion[128] = "Unknown";
    char szInnerVersion[128] = "Unknown";
    char szUbootVersion[128] = "Unknown";
    char szBoardType[128] = "Unknown";
    char szBuildDate[11] = "";
    char szBuildTime[9] = "";
    UPDATE_GetCurrentVersion(szCurVersion, szInnerVersion, szBuildDate, szBuildTime);
    UPDATE_GetBoardType(szBoardType);
    UPDATE_GetUbootVersion(szUbootVersion);
    if (uiKind == UPDATE_SHOW_INNER) {
        std::printf("Inerversion: %s\n", szInnerVersion);
    } else if (uiKind == UPDATE_SHOW_VERSION) {
        std::printf("Current version: %s\n", szCurVersion);
        std::printf("Inerversion: %s\n", szInnerVersion);
        std::printf("Board type: %s\n", szBoardType);
        std::printf("Uboot version: %s\n", szUbootVersion);
        std::printf("Build date: %s %s\n", szBuildDate, szBuildTime);
    }
}

void UPDATE_LogRequest(int argc, char **argv, const UPDATE_PARAM_S *pstParam) {
    char szCmdLine[UPDATE_CMD_LEN] = {0};
    std::vector<std::string> vecWords;
    for (int i = 0; i < argc; ++i) vecWords.emplace_back(argv[i] ? argv[i] : "");
    // An address's login and query may hold secrets: they are masked like the password (word by
    // word, the cloud address as the library takes it, before the line is cut to its capacity).
    const std::vector<std::string> vecShown = UPDATE_MaskWords(vecWords);
    bool bMaskNext = false;
    for (size_t i = 0; i < vecWords.size(); ++i) {
        FUNC_AppendText(szCmdLine, bMaskNext ? UPDATE_PASSWORD_MASK : vecShown[i].c_str());
        FUNC_AppendText(szCmdLine, " ");
        bMaskNext = Is(vecWords[i].c_str(), "-p", "-password");
    }
    UPDATE_Log("Start update process: %s\n", szCmdLine);
    UPDATE_LogFileOnly(
        "TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
        pstParam->TransType, pstParam->UpdateType, pstParam->ForceFlag, pstParam->remote,
        pstParam->user, UPDATE_PASSWORD_MASK);
}
