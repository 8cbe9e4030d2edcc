/*
 * Turns the language settings of the capability file into a small text file, has it loaded as
 * configuration information and removes it again. UPDATE_SetLanguageCfg drives the step:
 * UPDATE_GetXmlLanguage parses and cross-checks the values, WriteCfgInfo composes the lines and
 * UPDATE_LoadCfgInfo hands the file over. The supported languages travel as a bit set in which bit
 * n stands for language number n, and 255 marks an unknown current language. Nothing is written
 * unless the values pass the checks.
 */
#include "oem/language.h"

#include <mxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "oem/oem.h"
#include "platform/device.h"

namespace {

// One language number and the name the configuration information uses for it.
struct LANGUAGE_NAME_S {
    uint32_t ulLanguage;
    char szName[20];
};

// Searched by number, not by index. Number 31 can be set in the 32-bit support set but has no
// entry here, so lookups must expect a null name.
constexpr LANGUAGE_NAME_S g_astLanguageName[] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},  {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"}, {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"}, {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"}, {29, "UK"}, {30, "SER"},
};

// Lines 2 to 4 of the configuration information are composed in buffers of this size.
constexpr size_t LANGUAGE_LINE_LEN = 64;

// mxmlDelete on the root frees the whole tree, so node and text pointers taken from it are valid
// only while the MxmlTree lives.
struct MxmlTreeDeleter {
    void operator()(mxml_node_t *pstNode) const { mxmlDelete(pstNode); }
};
using MxmlTree = std::unique_ptr<mxml_node_t, MxmlTreeDeleter>;

// The parser's complaints about a broken capability file go to the log file, not the console.
void MxmlError(const char *pszMessage) { UPDATE_LogFileOnly("mxml: %s\n", pszMessage); }

// Reads an unsigned decimal number the way the capability file writes it: leading blanks are
// skipped, reading stops at the first non-digit, and a value beyond 32 bits stays at the
// largest one. False when there is no digit at all.
bool ReadDecimal(const char *pszText, uint32_t *pulValue) {
    const char *p = pszText;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    // The output is left as it was when no digit is found. A sign is no digit, so "-1" is refused,
    // while "0x1F" reads as 0 because reading stops at the x.
    if (*p < '0' || *p > '9') return false;
    uint64_t ullValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        ullValue = ullValue * 10 + static_cast<uint64_t>(*p - '0');
        // Holding the value at one past the 32-bit maximum keeps the 64-bit product from
        // overflowing however many digits follow, and still marks the number as too large:
        // 4294967296 ends as 4294967295.
        if (ullValue > UINT32_MAX) ullValue = static_cast<uint64_t>(UINT32_MAX) + 1;
    }
    *pulValue = ullValue > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullValue);
    return true;
}

bool WriteLine(FILE *pFile, const char *pszLine) {
    return std::fputs(pszLine, pFile) >= 0 && std::fputs("\r\n", pFile) >= 0;
}

// Writes the configuration information file; false when it could not be written completely.
bool WriteCfgInfo(FILE *pFile, uint32_t ulSupport, uint32_t ulCurrent) {
    char szLine[LANGUAGE_LINE_LEN];
    // Once a line fails, the && chain skips the writes after it, so the end mark "$$" is never
    // added after a gap.
    bool bOk = WriteLine(pFile, "@@");
    FUNC_FormatText(szLine, sizeof(szLine), "E_CONFIG_VER:%s", "1.00");
    bOk = bOk && WriteLine(pFile, szLine);
    // A language without a name, such as 31, 40 or the unknown 255, leaves the line out instead of
    // failing the file.
    if (const char *pszName = UPDATE_GetLanguageName(ulCurrent)) {
        FUNC_FormatText(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s", pszName);
        bOk = bOk && WriteLine(pFile, szLine);
    }
    // The set is written in hexadecimal without a prefix: 96 in the capability file becomes 60
    // here.
    if (ulSupport != 0) {
        FUNC_FormatText(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x", ulSupport);
        bOk = bOk && WriteLine(pFile, szLine);
    }
    return bOk && WriteLine(pFile, "$$");
}

}  // namespace

const char *UPDATE_GetLanguageName(uint32_t ulLanguage) {
    for (const auto &stEntry : g_astLanguageName) {
        if (stEntry.ulLanguage == ulLanguage) return stEntry.szName;
    }
    return nullptr;
}

int UPDATE_GetXmlLanguage(uint32_t *pulSupportLanguage, uint32_t *pulCurLanguage) {
    uint32_t ulSupport = 0;
    uint32_t ulCurrent = UPDATE_LANGUAGE_NONE;
    const char *pszPath = UPDATE_DEVCAP_FILE;

    // Tested apart from the open so that a missing file and one that can't be opened leave
    // different log lines.
    if (PLATFORM_Access(pszPath, F_OK) != 0) {
        UPDATE_Log("%s inexistence\n", pszPath);
        return -1;
    }
    MxmlTree pTree;
    {
        UniqueFile fileXml(PLATFORM_Fopen(pszPath, "r"));
        if (!fileXml) {
            UPDATE_Log("Failed to open file(%s)\n", pszPath);
            return -1;
        }
        // Installed before the load, because the parser reports its errors while loading.
        mxmlSetErrorCallback(MxmlError);
        // Without a load callback the library stores element content as MXML_TEXT nodes, the type
        // tested for the current language below.
        pTree.reset(mxmlLoadFile(nullptr, fileXml.Get(), MXML_NO_CALLBACK));
    }
    if (!pTree) {
        UPDATE_Log("XmlNode is NULL.\n");
        return -1;
    }

    // The search descends from the root, so the element is found at whatever depth it sits.
    // Without it the set stays 0, which means no set is known.
    mxml_node_t *pstCustom =
        mxmlFindElement(pTree.get(), pTree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom != nullptr) {
        const char *pszSupport = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszSupport != nullptr && !ReadDecimal(pszSupport, &ulSupport)) ulSupport = 0;
    } else {
        UPDATE_Log("A custom node is NULL.\n");
    }

    mxml_node_t *pstCurrent =
        mxmlFindElement(pTree.get(), pTree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCurrent != nullptr) {
        mxml_node_t *pstText = mxmlGetFirstChild(pstCurrent);
        if (pstText != nullptr && mxmlGetType(pstText) == MXML_TEXT) {
            const char *pszText = mxmlGetText(pstText, nullptr);
            uint32_t ulNumber = 0;
            if (pszText != nullptr && ReadDecimal(pszText, &ulNumber)) {
                // Only the low byte counts: 257 becomes 1, and a number whose low byte is 255
                // reads as unknown.
                ulCurrent = ulNumber & 0xFF;
            } else {
                ulCurrent = UPDATE_LANGUAGE_NONE;
                UPDATE_Log("Failed to change current language(%s).\n", pszText ? pszText : "");
            }
        }
    } else {
        UPDATE_Log("Current language node is NULL.\n");
    }

    // One of the two values is enough to go on; only the absence of both is refused.
    if (ulSupport == 0 && ulCurrent == UPDATE_LANGUAGE_NONE) {
        UPDATE_Log("Default and support language are inexistence.\n");
        return -1;
    }
    // The cross-check needs both values. The range test comes first because shifting a 32-bit
    // value by 32 or more is undefined. With set 5 (binary 101) language 1 fails since bit 1 is
    // clear, while language 2 passes.
    if (ulSupport != 0 && ulCurrent != UPDATE_LANGUAGE_NONE &&
        (ulCurrent > 31 || (ulSupport & (1U << ulCurrent)) == 0)) {
        UPDATE_Log("Default language(%u) is not in support language(%u).\n", ulCurrent, ulSupport);
        return -1;
    }
    *pulSupportLanguage = ulSupport;
    *pulCurLanguage = ulCurrent;
    return 0;
}

void UPDATE_SetLanguageCfg() {
    uint32_t ulSupport = 0;
    uint32_t ulCurrent = UPDATE_LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(&ulSupport, &ulCurrent) != 0) return;
    UPDATE_Log("Get xml language default:%u, support:%d.\n", ulCurrent,
               static_cast<int>(ulSupport));

    const char *pszPath = UPDATE_CFGINFO_FILE;
    UniqueFile fileCfg(PLATFORM_Fopen(pszPath, "wb"));
    if (!fileCfg) {
        UPDATE_Log("Failed to open %s.\n", pszPath);
        return;
    }
    bool bWritten = WriteCfgInfo(fileCfg.Get(), ulSupport, ulCurrent);
    // Close stands on the left of && so that it runs even after a failed write. Its result counts
    // because buffered data may reach the file only then, and the loader, which opens the file by
    // path, needs it complete.
    bWritten = fileCfg.Close() == 0 && bWritten;

    // A cut-short file would load a configuration without its end mark: it is not loaded.
    if (!bWritten) {
        UPDATE_Log("Failed to write %s.\n", pszPath);
    } else if (int iRet = UPDATE_LoadCfgInfo(pszPath); iRet != 0) {
        UPDATE_Log("Failed to load %s, %ld.\n", pszPath, static_cast<long>(iRet));
    }
    // Runs after a failed write or load as well, so the file doesn't outlive the step once it has
    // been opened.
    std::string strRm = std::string("rm -f ") + PLATFORM_ShellPath(pszPath);
    FUNC_RunShellCmd(strRm.c_str());
}
