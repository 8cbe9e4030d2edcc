#include "install/rescue.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/mtd_fd.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/relaunch.h"
#include "common/profiles.h"
#include "common/text.h"
#include "install/env.h"
#include "install/flash_writer.h"
#include "install/steps.h"
#include "package/crc.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"
#include "platform/mtd.h"
#include "platform/mtd_emu.h"

namespace {

constexpr uint32_t kImageMagic = 0x27051956;
constexpr size_t kHeaderLen = 64;
constexpr size_t kConfMax = 4096;

uint32_t LoadBig(const unsigned char *pucAt) {
    return static_cast<uint32_t>(pucAt[0]) << 24 | static_cast<uint32_t>(pucAt[1]) << 16 |
           static_cast<uint32_t>(pucAt[2]) << 8 | static_cast<uint32_t>(pucAt[3]);
}

// A variable name or value the boot loader's script can read back as it was written.
bool IsPlainWord(const std::string &strWord) {
    if (strWord.empty() || strWord.size() >= 64) return false;
    for (char c : strWord) {
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.';
        if (!bOk) return false;
    }
    return true;
}

// Finds the role and layout record of the named partition; fills the range's geometry.
int PlaceRange(UPDATE_RESCUE_S *pstRescue) {
    const PLATFORM_INFO_S *pstInfo = g_pstPlatformInfo;
    const FLASH_LAYOUT_S *pstLayout = pstInfo ? pstInfo->pstLayout : nullptr;
    const FLASH_PART_S *pstPart = nullptr;
    for (unsigned uiRole = 0; uiRole < PLATFORM_PART_COUNT && pstLayout; ++uiRole) {
        int iRecord = UPDATE_RoleLayoutRecord(uiRole);
        if (iRecord < 0 || !UPDATE_IsRoleDevice(pstInfo, uiRole, pstRescue->szDev) ||
            pstLayout->astPart[iRecord].ulSize == 0) {
            continue;
        }
        pstPart = &pstLayout->astPart[iRecord];
        pstRescue->uiRole = uiRole;
        break;
    }
    if (pstPart == nullptr) {
        UPDATE_Log("rescue set-up: %s is not a partition of this recorder; nothing written.\n",
                   pstRescue->szDev);
        return -1;
    }
    const uint64_t ullEnd = static_cast<uint64_t>(pstRescue->ulOffset) + pstRescue->ulSize;
    const uint32_t ulBlock = pstPart->ulEraseSize ? pstPart->ulEraseSize : 1;
    if (pstRescue->ulSize <= kHeaderLen || ullEnd > pstPart->ulSize ||
        pstRescue->ulOffset % ulBlock != 0 || pstRescue->ulOffset == 0) {
        UPDATE_Log(
            "rescue set-up: the range 0x%lx+0x%lx does not lie on whole erase blocks "
            "after the start of %s (0x%lx bytes, blocks of 0x%lx); nothing written.\n",
            static_cast<unsigned long>(pstRescue->ulOffset),
            static_cast<unsigned long>(pstRescue->ulSize), pstRescue->szDev,
            static_cast<unsigned long>(pstPart->ulSize), static_cast<unsigned long>(ulBlock));
        return -1;
    }
    pstRescue->ulEraseSize = ulBlock;
    pstRescue->ulFlashFrom = pstPart->ulOffset + pstRescue->ulOffset;
    return 0;
}

// Reads the rescue range and checks the boot image at its start.
int CheckRescueImage(const UPDATE_RESCUE_S *pstRescue) {
    // On NOR the package writer copies into the whole flash and reads back from there: the
    // rescue image is read where the writer would see it.
    const bool bNor = g_pstPlatformInfo->ulFlashType == PLATFORM_FLASH_NOR;
    const char *pszRead = bNor ? "/dev/mtd0" : pstRescue->szDev;
    const uint32_t ulAt = bNor ? pstRescue->ulFlashFrom : pstRescue->ulOffset;
    UniqueMtdFd fdDev(PLATFORM_MtdOpen(pszRead, O_RDONLY | O_CLOEXEC));
    mtd_info_user stInfo{};
    if (!fdDev || PLATFORM_MtdIoctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0 ||
        stInfo.erasesize == 0) {
        UPDATE_Log("rescue image on %s can not be read (%s); nothing written.\n", pszRead,
                   std::strerror(errno));
        return -1;
    }
    if (static_cast<uint64_t>(ulAt) + pstRescue->ulSize > stInfo.size) {
        UPDATE_Log("rescue image: %s has 0x%lx bytes, the range ends beyond; nothing written.\n",
                   pszRead, static_cast<unsigned long>(stInfo.size));
        return -1;
    }
    for (uint64_t ullBlock = ulAt / stInfo.erasesize * stInfo.erasesize;
         ullBlock < static_cast<uint64_t>(ulAt) + pstRescue->ulSize; ullBlock += stInfo.erasesize) {
        long long llOffset = static_cast<long long>(ullBlock);
        if (PLATFORM_MtdIoctl(fdDev.Get(), MEMGETBADBLOCK, &llOffset) > 0) {
            UPDATE_Log("rescue image at 0x%lx of %s: block 0x%llx is bad; nothing written.\n",
                       static_cast<unsigned long>(pstRescue->ulOffset), pstRescue->szDev,
                       static_cast<unsigned long long>(ullBlock));
            return -1;
        }
    }
    std::unique_ptr<unsigned char[]> pucImage(new (std::nothrow) unsigned char[pstRescue->ulSize]);
    if (!pucImage) {
        UPDATE_Log("rescue image: no memory for 0x%lx bytes; nothing written.\n",
                   static_cast<unsigned long>(pstRescue->ulSize));
        return -1;
    }
    if (PLATFORM_MtdLseek(fdDev.Get(), ulAt, SEEK_SET) != static_cast<off_t>(ulAt) ||
        !PLATFORM_ReadExactly(PLATFORM_MtdRead, fdDev.Get(), pucImage.get(), pstRescue->ulSize)) {
        UPDATE_Log("rescue image at 0x%lx of %s can not be read; nothing written.\n",
                   static_cast<unsigned long>(pstRescue->ulOffset), pstRescue->szDev);
        return -1;
    }
    char szWhy[128] = {0};
    if (UPDATE_CheckBootImage(pucImage.get(), pstRescue->ulSize, szWhy, sizeof(szWhy)) != 0) {
        UPDATE_Log("rescue image at 0x%lx of %s is broken: %s; nothing written.\n",
                   static_cast<unsigned long>(pstRescue->ulOffset), pstRescue->szDev, szWhy);
        return -1;
    }
    return 0;
}

// The name of the variable that holds the request's words.
std::string RequestVariable(const UPDATE_RESCUE_S *pstRescue) {
    return std::string(pstRescue->szVariable) + "_req";
}

std::string EscapeWord(const std::string &strWord) {
    std::string strOut;
    for (char c : strWord) {
        if (c == ' ' || c == '\\') strOut += '\\';
        strOut += c;
    }
    return strOut;
}

std::vector<std::string> UnescapeWords(const std::string &strText) {
    std::vector<std::string> vecWords;
    std::string strWord;
    bool bInWord = false;
    for (size_t i = 0; i < strText.size(); ++i) {
        char c = strText[i];
        if (c == '\\' && i + 1 < strText.size()) {
            strWord += strText[++i];
            bInWord = true;
        } else if (c == ' ') {
            if (bInWord) vecWords.push_back(strWord);
            strWord.clear();
            bInWord = false;
        } else {
            strWord += c;
            bInWord = true;
        }
    }
    if (bInWord) vecWords.push_back(strWord);
    return vecWords;
}

std::string Hex(const char *pszText) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strOut;
    for (const char *p = pszText; *p; ++p) {
        auto uc = static_cast<unsigned char>(*p);
        strOut += kDigits[uc >> 4];
        strOut += kDigits[uc & 15];
    }
    return strOut;
}

bool Unhex(const std::string &strHex, std::string *pstrOut) {
    pstrOut->clear();
    if (strHex.size() % 2 != 0) return false;
    for (size_t i = 0; i < strHex.size(); i += 2) {
        char *pszEnd = nullptr;
        std::string strByte = strHex.substr(i, 2);
        long lValue = std::strtol(strByte.c_str(), &pszEnd, 16);
        if (pszEnd == nullptr || *pszEnd != '\0') return false;
        *pstrOut += static_cast<char>(lValue);
    }
    return true;
}

// The request's words without its secrets: the source, the kinds, the user, the force flag.
std::string RequestWords(const UPDATE_PARAM_S *pstParam) {
    std::vector<std::string> vecWords;
    switch (pstParam->TransType) {
    case UPDATE_TRANS_FTP: vecWords = {"-ftp", pstParam->remote}; break;
    case UPDATE_TRANS_LOCAL: vecWords = {"-local", pstParam->path}; break;
    case UPDATE_TRANS_CLOUD: vecWords = {"-mycloud"}; break;
    default: vecWords = {"-tftp", pstParam->remote}; break;
    }
    if (pstParam->PathFlag == 1 && pstParam->TransType != UPDATE_TRANS_LOCAL) {
        vecWords.emplace_back("-P");
        vecWords.emplace_back(pstParam->path);
    }
    uint32_t ulType = pstParam->UpdateType & ~static_cast<uint32_t>(UPDATE_FLAG_HANDOVER);
    if ((ulType & UPDATE_TYPE_ALL) == UPDATE_TYPE_ALL) {
        vecWords.emplace_back("all");
        ulType &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
    }
    for (unsigned uiBit = 0; uiBit < 16; ++uiBit) {
        const uint32_t ulBit = 1u << uiBit;
        if (!(ulType & ulBit)) continue;
        if (ulBit == UPDATE_TYPE_TVCONFIG) {
            vecWords.emplace_back("tvconfig");
            continue;
        }
        char szWord[UPDATE_PARA_LEN] = {0};
        UPDATE_EncodeType(ulBit, 1, szWord);
        std::string strWord = szWord;
        while (!strWord.empty() && strWord.back() == ' ') strWord.pop_back();
        if (!strWord.empty()) vecWords.push_back(strWord);
    }
    vecWords.emplace_back("-u");
    vecWords.emplace_back(pstParam->user);
    if (pstParam->ForceFlag == 1) vecWords.emplace_back("-f");
    std::string strText;
    for (const auto &strWord : vecWords) {
        if (!strText.empty()) strText += ' ';
        strText += EscapeWord(strWord);
    }
    return strText;
}

// Writes the password and the cloud address into the root-only secrets file.
int WriteSecrets(const UPDATE_PARAM_S *pstParam) {
    (void)PLATFORM_MkdirAll("/var/runtime/update", 0700);
    (void)PLATFORM_Unlink(UPDATE_RESCUE_SECRET);
    UniqueFd fdSecret(
        PLATFORM_Open(UPDATE_RESCUE_SECRET, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::string strText = "password=" + Hex(pstParam->password) + "\n";
    if (pstParam->TransType == UPDATE_TRANS_CLOUD) strText += "url=" + Hex(pstParam->url) + "\n";
    if (!fdSecret || !PLATFORM_WriteFull(fdSecret.Get(), strText.data(), strText.size())) {
        UPDATE_Log("rescue: %s can not be written (%s); nothing else written.\n",
                   UPDATE_RESCUE_SECRET, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int UPDATE_LoadRescue(UPDATE_RESCUE_S *pstRescue) {
    *pstRescue = UPDATE_RESCUE_S{};
    UniqueFd fdConf(PLATFORM_Open(UPDATE_RESCUE_CONF, O_RDONLY | O_CLOEXEC));
    if (!fdConf) {
        if (errno == ENOENT) return 0;
        UPDATE_Log("rescue set-up %s can not be read: %s; nothing written.\n", UPDATE_RESCUE_CONF,
                   std::strerror(errno));
        return -1;
    }
    std::string strText;
    char szChunk[512];
    for (;;) {
        ssize_t iLen = PLATFORM_Read(fdConf.Get(), szChunk, sizeof(szChunk));
        if (iLen < 0 && errno == EINTR) continue;
        if (iLen < 0) {
            UPDATE_Log("rescue set-up %s can not be read: %s; nothing written.\n",
                       UPDATE_RESCUE_CONF, std::strerror(errno));
            return -1;
        }
        if (iLen == 0) break;
        strText.append(szChunk, static_cast<size_t>(iLen));
        if (strText.size() > kConfMax) {
            UPDATE_Log("rescue set-up %s is longer than %zu bytes; nothing written.\n",
                       UPDATE_RESCUE_CONF, kConfMax);
            return -1;
        }
    }
    bool bDev = false, bOffset = false, bSize = false, bVar = false, bValue = false;
    size_t ulStart = 0;
    unsigned uiLine = 0;
    while (ulStart < strText.size()) {
        size_t ulEnd = strText.find('\n', ulStart);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        std::string strLine = strText.substr(ulStart, ulEnd - ulStart);
        ulStart = ulEnd + 1;
        ++uiLine;
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        if (strLine.empty() || strLine[0] == '#') continue;
        size_t ulEq = strLine.find('=');
        std::string strKey = ulEq == std::string::npos ? strLine : strLine.substr(0, ulEq);
        std::string strValue = ulEq == std::string::npos ? "" : strLine.substr(ulEq + 1);
        uint64_t ullNumber = 0;
        bool bOk = ulEq != std::string::npos;
        if (bOk && strKey == "device") {
            bOk = strValue.rfind("/dev/", 0) == 0 && strValue.size() < sizeof(pstRescue->szDev) &&
                  IsPlainWord(strValue.substr(5));
            if (bOk) FUNC_CopyText(pstRescue->szDev, strValue.c_str());
            bDev = bOk;
        } else if (bOk && (strKey == "offset" || strKey == "size")) {
            bOk = PLATFORM_ParseNumber(strValue, &ullNumber) && ullNumber <= 0xFFFFFFFFull;
            if (bOk && strKey == "offset") {
                pstRescue->ulOffset = static_cast<uint32_t>(ullNumber);
                bOffset = true;
            } else if (bOk) {
                pstRescue->ulSize = static_cast<uint32_t>(ullNumber);
                bSize = true;
            }
        } else if (bOk && (strKey == "variable" || strKey == "value")) {
            bOk = IsPlainWord(strValue);
            if (bOk && strKey == "variable") {
                FUNC_CopyText(pstRescue->szVariable, strValue.c_str());
                bVar = true;
            } else if (bOk) {
                FUNC_CopyText(pstRescue->szValue, strValue.c_str());
                bValue = true;
            }
        } else {
            bOk = false;
        }
        if (!bOk) {
            UPDATE_Log("rescue set-up %s, line %u: \"%s\" is not understood; nothing written.\n",
                       UPDATE_RESCUE_CONF, uiLine, strLine.c_str());
            return -1;
        }
    }
    if (!bDev || !bOffset || !bSize || !bVar || !bValue) {
        UPDATE_Log(
            "rescue set-up %s wants device, offset, size, variable and value; nothing "
            "written.\n",
            UPDATE_RESCUE_CONF);
        return -1;
    }
    if (PlaceRange(pstRescue) != 0) return -1;
    pstRescue->bPresent = true;
    return 0;
}

int UPDATE_CheckBootImage(const unsigned char *pucImage, size_t ulLen, char *pszWhy,
                          size_t ulWhyLen) {
    if (ulLen < kHeaderLen) {
        FUNC_CopyText(pszWhy, ulWhyLen, "shorter than an image header");
        return -1;
    }
    if (LoadBig(pucImage) != kImageMagic) {
        FUNC_CopyText(pszWhy, ulWhyLen, "no image header");
        return -1;
    }
    unsigned char aucHeader[kHeaderLen];
    std::memcpy(aucHeader, pucImage, kHeaderLen);
    std::memset(aucHeader + 4, 0, 4);
    if (FUNC_Crc32(0, aucHeader, kHeaderLen) != LoadBig(pucImage + 4)) {
        FUNC_CopyText(pszWhy, ulWhyLen, "header checksum mismatch");
        return -1;
    }
    const uint32_t ulData = LoadBig(pucImage + 12);
    if (ulData > ulLen - kHeaderLen) {
        std::snprintf(pszWhy, ulWhyLen, "data of %lu bytes do not fit",
                      static_cast<unsigned long>(ulData));
        return -1;
    }
    if (FUNC_Crc32(0, pucImage + kHeaderLen, ulData) != LoadBig(pucImage + 24)) {
        FUNC_CopyText(pszWhy, ulWhyLen, "data checksum mismatch");
        return -1;
    }
    return 0;
}

int UPDATE_AdmitRescue(const UPDATE_RESCUE_S *pstRescue, const UPDATE_PARAM_S *pstParam) {
    // The variable is written one copy at a time, so that a power cut during one copy's rewrite
    // leaves the other to the boot loader. With a single copy such a cut leaves no valid
    // environment at all (the boot loader falls back to its built-in one, without the recorder's
    // variables and without the rescue variable): the scheme needs two copies.
    const char *apszCopies[2];
    const int iCopies = UPDATE_EnvCopyDevices(g_pstPlatformInfo, apszCopies);
    if (iCopies < 2) {
        const char *pszOne = apszCopies[0] != nullptr ? apszCopies[0] : apszCopies[1];
        if (pszOne == nullptr) {
            UPDATE_Log(
                "rescue set-up: this recorder has no boot-loader environment to hold %s; "
                "nothing written.\n",
                pstRescue->szVariable);
        } else {
            UPDATE_Log(
                "rescue set-up: this recorder has one boot-loader environment copy (%s); a "
                "power cut while %s is written to it would leave the boot loader no valid "
                "environment: the rescue scheme needs two copies; nothing written.\n",
                pszOne, pstRescue->szVariable);
        }
        return -1;
    }
    // The environment copies are rewritten by the scheme itself, the configuration partition is
    // a file system the recorder writes at run time and a configuration update erases whole, and
    // the TV configuration volume is replaced whole: no rescue image lives there.
    const unsigned uiRole = pstRescue->uiRole;
    bool bOverlap = uiRole == PLATFORM_PART_ENV || uiRole == PLATFORM_PART_BAKENV ||
                    uiRole == PLATFORM_PART_CONFIG;
    UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
    const size_t ulPasses = UPDATE_ListPasses(pstParam, astPasses);
    for (size_t i = 0; i < ulPasses && !bOverlap; ++i) {
        const uint32_t ulRunType = UPDATE_PassRunType(pstParam, astPasses[i].ulType);
        for (const auto &stStep : g_astInstallSteps) {
            if (!UPDATE_StepRuns(&stStep, ulRunType)) continue;
            if (!UPDATE_IsRoleDevice(g_pstPlatformInfo, stStep.uiRole, pstRescue->szDev)) continue;
            if (stStep.bConfig || stStep.uiRole == PLATFORM_PART_TVCONFIG) bOverlap = true;
        }
    }
    if (bOverlap) {
        UPDATE_Log(
            "rescue image at 0x%lx of %s: the recorder writes that partition whole; "
            "nothing written.\n",
            static_cast<unsigned long>(pstRescue->ulOffset), pstRescue->szDev);
        return -1;
    }
    if (CheckRescueImage(pstRescue) != 0) return -1;
    UPDATE_KeepFlashRange(pstRescue->szDev, pstRescue->ulOffset, pstRescue->ulFlashFrom);
    return 0;
}

int UPDATE_MarkRescue(const UPDATE_RESCUE_S *pstRescue, const UPDATE_PARAM_S *pstParam) {
    if (WriteSecrets(pstParam) != 0) return -1;
    const std::string strReqName = RequestVariable(pstRescue);
    const std::string strWords = RequestWords(pstParam);
    const UPDATE_ENV_VAR_S astVars[] = {{pstRescue->szVariable, pstRescue->szValue},
                                        {strReqName.c_str(), strWords.c_str()}};
    UPDATE_Log("rescue: setting %s=%s in both environment copies\n", pstRescue->szVariable,
               pstRescue->szValue);
    int iRet = UPDATE_SetEnvVars(astVars, 2);
    if (iRet != 0) {
        // Nothing will need the secrets: they do not stay on the file system.
        (void)PLATFORM_Unlink(UPDATE_RESCUE_SECRET);
        UPDATE_Log("rescue: %s could not be set; nothing else written.\n", pstRescue->szVariable);
    }
    return iRet;
}

int UPDATE_ClearRescue(const UPDATE_RESCUE_S *pstRescue) {
    const std::string strReqName = RequestVariable(pstRescue);
    const UPDATE_ENV_VAR_S astVars[] = {{pstRescue->szVariable, nullptr},
                                        {strReqName.c_str(), nullptr}};
    UPDATE_Log("rescue: every image written and verified, removing %s\n", pstRescue->szVariable);
    int iRet = UPDATE_SetEnvVars(astVars, 2);
    if (iRet != 0) {
        UPDATE_Log("rescue: %s could not be removed.\n", pstRescue->szVariable);
        return iRet;
    }
    (void)PLATFORM_Unlink(UPDATE_RESCUE_SECRET);
    return 0;
}

int UPDATE_ResumeRescue() {
    UPDATE_RESCUE_S stRescue{};
    if (UPDATE_LoadRescue(&stRescue) != 0) return -1;
    if (!stRescue.bPresent) {
        UPDATE_Log("update -resume: no rescue set-up in %s.\n", UPDATE_RESCUE_CONF);
        return -1;
    }
    char szValue[1024] = {0};
    int iFound = UPDATE_GetEnvVar(stRescue.szVariable, szValue, sizeof(szValue));
    if (iFound < 0) {
        UPDATE_Log("update -resume: no valid environment copy to read %s from.\n",
                   stRescue.szVariable);
        return -1;
    }
    if (iFound == 0 || std::strcmp(szValue, stRescue.szValue) != 0) {
        UPDATE_Log("update -resume: %s is not set: no update to resume.\n", stRescue.szVariable);
        return 0;
    }
    const std::string strReqName = RequestVariable(&stRescue);
    if (UPDATE_GetEnvVar(strReqName.c_str(), szValue, sizeof(szValue)) != 1) {
        UPDATE_Log("update -resume: the interrupted request (%s) is not recorded.\n",
                   strReqName.c_str());
        return -1;
    }
    std::vector<std::string> vecRequest = UnescapeWords(szValue);
    // The secrets: the password, and the address of a cloud request.
    std::string strPassword;
    std::string strUrl;
    bool bSecrets = false;
    {
        UniqueFile fileSecret(PLATFORM_Fopen(UPDATE_RESCUE_SECRET, "r"));
        char szLine[2 * UPDATE_URL_LEN + 16];
        while (fileSecret && std::fgets(szLine, sizeof(szLine), fileSecret.Get()) != nullptr) {
            std::string strLine = szLine;
            while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r'))
                strLine.pop_back();
            if (strLine.rfind("password=", 0) == 0)
                bSecrets = Unhex(strLine.substr(9), &strPassword);
            if (strLine.rfind("url=", 0) == 0) (void)Unhex(strLine.substr(4), &strUrl);
        }
    }
    char szSelf[256] = {0};
    if (PLATFORM_ReadSelfExe(szSelf, sizeof(szSelf)) < 0) {
        UPDATE_Log("update -resume: the running executable is unknown: %s\n", std::strerror(errno));
        return -1;
    }
    std::vector<std::string> vecWords = {szSelf};
    for (const auto &strWord : vecRequest) {
        vecWords.push_back(strWord);
        if (strWord == "-mycloud") vecWords.push_back(strUrl);
    }
    if (bSecrets) {
        vecWords.emplace_back("-p");
        vecWords.push_back(strPassword);
    }
    vecWords.emplace_back("-r");
    UPDATE_Log(
        "update -resume: %s is set, running the interrupted request again: update %s -r "
        "(%s)\n",
        stRescue.szVariable, szValue,
        bSecrets ? "its secrets from "
                   "/var/runtime/update/rescue.secret"
                 : "no secrets recorded");
    return FUNC_ExecWords(vecWords);
}
