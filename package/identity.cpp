/*
 * Reads the device's identity from kernel-provided lines and /.version, and decides from it
 * whether a package may go on. The /proc readers share ReadProcLine; the two that return a value
 * go through ReadProcValue, which falls back to "Unknown". UPDATE_CheckUpdateValid is where the
 * parts meet: it reads the installed versions, splits the package's version text, looks for the
 * board in the package's list and, unless forced, compares the public versions. It works on the
 * caller's two package texts in place, so a caller that still needs their '$' separators must keep
 * a copy.
 */
#include "package/identity.h"

#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "common/text.h"
#include "package/crc.h"
#include "package/ver_cmp.h"
#include "platform/device.h"

// UPDATE_CheckUpdateValid fills both before it checks the board, so a refused package leaves its
// version here too.
char g_szImagePubVersion[UPDATE_IDENT_LEN];
char g_szLocalInnerVersion[UPDATE_IDENT_LEN];

namespace {

constexpr unsigned kMaxCompatNames = 64;
constexpr size_t kCompatNameLen = 19;
// A /proc value is one line of at most 255 characters.
constexpr int kProcLineLen = 256;

// Reads the first line of a kernel-provided file. False when it cannot be opened or is empty.
bool ReadProcLine(const char *pszDevPath, char (&szLine)[kProcLineLen]) {
    UniqueFile file(PLATFORM_Fopen(pszDevPath, "r"));
    if (!file) return false;
    // fgets gives null when the file ends or fails before one character is read, so an empty file
    // counts as unreadable.
    if (std::fgets(szLine, kProcLineLen, file.Get()) == nullptr) return false;
    return true;
}

// The line without its last character (the newline; a line without one loses a real character).
int ReadProcValue(const char *pszDevPath, char *pszOut) {
    char szLine[kProcLineLen];
    if (!ReadProcLine(pszDevPath, szLine)) {
        FUNC_CopyText(pszOut, UPDATE_IDENT_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    size_t ulLen = std::strlen(szLine);
    // A line that starts with a NUL byte has length 0, and ulLen - 1 would wrap around. For
    // "BRD-A100\n" the length is 9 and index 8, the newline, is cut.
    if (ulLen > 0) szLine[ulLen - 1] = '\0';
    FUNC_CopyText(pszOut, UPDATE_IDENT_LEN, szLine);
    return 0;
}

// A plain substring search in the first 255 characters. Found is 0 and not found is -1, so the
// result must not be tested like a bool.
int CmdlineHas(const char *pszWord) {
    char szLine[kProcLineLen];
    if (!ReadProcLine("/proc/cmdline", szLine)) return -1;
    return std::strstr(szLine, pszWord) ? 0 : -1;
}

// Takes the next '$'-separated field of a text, cutting it in place at the '$'. pszEnd bounds
// texts that may fill their field without a terminator. Returns null when no field is left.
char *NextField(char *&pszCursor, const char *pszEnd) {
    if (pszCursor == nullptr) return nullptr;
    char *pszField = pszCursor;
    char *p = pszField;
    while (p < pszEnd && *p != '\0' && *p != '$') ++p;
    // The bound is tested before the byte, as pszEnd may lie just past the field's storage. A '$'
    // as the last byte leaves the cursor at pszEnd, which yields one more, empty field: "a$" has
    // two fields and "" has one.
    if (p < pszEnd && *p == '$') {
        *p = '\0';
        pszCursor = p + 1;
    } else {
        pszCursor = nullptr;
    }
    return pszField;
}

// Copies a field bounded by a '$', a NUL or pszEnd, cut to ulCap - 1 characters.
void CopyField(char *pszDst, size_t ulCap, const char *pszField, const char *pszEnd) {
    size_t ulLen = 0;
    // Stopping at ulCap - 1 leaves room for the terminator, so ulCap must be at least 1. With a
    // capacity of 20, a name of 26 letters gives 19.
    while (pszField + ulLen < pszEnd && pszField[ulLen] != '\0' && pszField[ulLen] != '$' &&
           ulLen + 1 < ulCap) {
        ++ulLen;
    }
    std::memcpy(pszDst, pszField, ulLen);
    pszDst[ulLen] = '\0';
}

// The walk over the compatibility list; with bCut every '$' passed becomes a NUL.
int CheckCompat(char *pszMutable, const char *pszList, const char *pszBoardType) {
    // The end is fixed before the first cut; measured later, it would stop at a NUL written by the
    // walk itself.
    const char *pszEnd = pszList + strnlen(pszList, UPDATE_HEAD_COMPAT_LEN);
    const char *pszBoard = pszBoardType ? pszBoardType : "";
    const char *p = pszList;
    for (unsigned i = 0; i < kMaxCompatNames; ++i) {
        char szName[kCompatNameLen + 1];
        CopyField(szName, sizeof(szName), p, pszEnd);
        UPDATE_LogFileOnly("Get compatible board type: %s, pszBoardType: %s\n", szName, pszBoard);
        // Both terminators take part in the comparison, so "BRD-A10" does not match "BRD-A100".
        // Once 19 characters agree, whatever follows in the board type is ignored.
        if (std::strncmp(pszBoard, szName, kCompatNameLen) == 0) {
            UPDATE_LogFileOnly("Board Compatible\n");
            return 0;
        }
        const char *pszSep = p;
        while (pszSep < pszEnd && *pszSep != '$') ++pszSep;
        // No '$' follows, so the name just compared was the last one.
        if (pszSep >= pszEnd) break;
        // A match returns before this line, so the separator behind the matching name stays:
        // "A$B$C" with board "B" loses only its first '$'.
        if (pszMutable) pszMutable[pszSep - pszList] = '\0';
        p = pszSep + 1;
    }
    UPDATE_Log("Board type is not compatible.\n");
    return -1;
}

}  // namespace

int UPDATE_GetBoardType(char *pszBoardType) {
    return ReadProcValue("/proc/board_type", pszBoardType);
}

int UPDATE_GetUbootVersion(char *pszUbootVersion) {
    return ReadProcValue("/proc/uboot_rev", pszUbootVersion);
}

int UPDATE_CmdlineHasYaffs2() { return CmdlineHas("yaffs2"); }
int UPDATE_CmdlineHasJffs2() { return CmdlineHas("jffs2"); }
int UPDATE_CmdlineHasSquashfs() { return CmdlineHas("squashfs"); }

// A null output pointer skips that value. When a key occurs more than once, its last line with a
// word wins. If the file cannot be opened, date and time are left as they were.
int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                             char *pszBuildTime) {
    UniqueFile file(PLATFORM_Fopen("/.version", "r"));
    if (!file) {
        UPDATE_Log("open version file error\n");
        if (pszPubVersion) FUNC_CopyText(pszPubVersion, UPDATE_IDENT_LEN, UPDATE_UNKNOWN);
        if (pszInnerVersion) FUNC_CopyText(pszInnerVersion, UPDATE_IDENT_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    // Lines are read in pieces of at most 127 characters; a longer line continues as a new one.
    char szLine[UPDATE_IDENT_LEN];
    while (std::fgets(szLine, sizeof(szLine), file.Get()) != nullptr) {
        char szWord[UPDATE_IDENT_LEN];
        char szWord2[UPDATE_IDENT_LEN];
        if (std::strncmp(szLine, "PUB:", 4) == 0) {
            // The width 127 keeps the word and its terminator inside szWord. %s skips leading
            // blanks, so "PUB: X" gives "X", while a bare "PUB:" converts nothing and leaves the
            // output alone.
            if (std::sscanf(szLine, "PUB:%127s", szWord) == 1 && pszPubVersion) {
                FUNC_CopyText(pszPubVersion, UPDATE_IDENT_LEN, szWord);
            }
        } else if (std::strncmp(szLine, "INN:", 4) == 0) {
            if (std::sscanf(szLine, "INN:%127s", szWord) == 1 && pszInnerVersion) {
                FUNC_CopyText(pszInnerVersion, UPDATE_IDENT_LEN, szWord);
            }
        } else if (std::strncmp(szLine, "BUILD:", 6) == 0) {
            // One word sets only the date, two set date and time, and a third is ignored.
            int iGot = std::sscanf(szLine, "BUILD:%127s %127s", szWord, szWord2);
            if (iGot >= 1 && pszBuildDate) {
                FUNC_CopyText(pszBuildDate, UPDATE_BUILD_DATE_LEN, szWord);
            }
            if (iGot >= 2 && pszBuildTime) {
                FUNC_CopyText(pszBuildTime, UPDATE_BUILD_TIME_LEN, szWord2);
            }
        }
    }
    return 0;
}

void UPDATE_SplitVersionText(char *pszVersion, UPDATE_VERSION_FIELDS_S *pstFields) {
    *pstFields = UPDATE_VERSION_FIELDS_S{};
    if (pszVersion == nullptr) return;
    const char *pszEnd = pszVersion + strnlen(pszVersion, UPDATE_HEAD_VERSION_LEN);
    char *pszCursor = pszVersion;
    struct Target {
        char *psz;
        size_t ulCap;
    };
    // The order of the rows is the order of the fields in the text. "I1$$P1" gives an empty
    // skipped field, public version "P1" and a count of 3.
    const Target astTarget[] = {{pstFields->szInner, sizeof(pstFields->szInner)},
                                {pstFields->szSkipped, sizeof(pstFields->szSkipped)},
                                {pstFields->szPub, sizeof(pstFields->szPub)},
                                {pstFields->szCrc, sizeof(pstFields->szCrc)}};
    for (const auto &stTarget : astTarget) {
        // NextField has already ended the field with a NUL when CopyField runs, so a field too
        // long for its target is cut without shifting the fields behind it.
        char *pszField = NextField(pszCursor, pszEnd);
        if (pszField == nullptr) break;
        CopyField(stTarget.psz, stTarget.ulCap, pszField, pszEnd);
        ++pstFields->uiFieldCount;
    }
}

int UPDATE_CheckBoardCompatible(const char *pszCompatList, const char *pszBoardType) {
    // The null first argument keeps the caller's list uncut.
    return CheckCompat(nullptr, pszCompatList ? pszCompatList : "", pszBoardType);
}

int UPDATE_CheckUpdateValid(uint16_t ForceFlag, char *pszVersion, char *pszCompatList,
                            uint32_t *puCrcNum) {
    // Zeroed first because a key missing from /.version leaves its buffer untouched; the version
    // then compares as empty text.
    char szLocalPub[UPDATE_IDENT_LEN] = {};
    char szLocalInner[UPDATE_IDENT_LEN] = {};
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = {};
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = {};
    if (UPDATE_GetCurrentVersion(szLocalPub, szLocalInner, szBuildDate, szBuildTime) != 0) {
        UPDATE_LogFileOnly("get Currentversion failed!\n");
        return -2;
    }
    FUNC_CopyText(g_szLocalInnerVersion, szLocalInner);

    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(pszVersion, &stFields);
    const char *szImageInner = stFields.szInner;
    const char *szImagePub = stFields.szPub;
    FUNC_CopyText(g_szImagePubVersion, stFields.szPub);
    // With fewer than four fields *puCrcNum keeps the caller's value. It is stored before the
    // board check, so it can be set although -3 is returned.
    if (stFields.uiFieldCount >= 4) {
        uint32_t ulCrc = UPDATE_ParseCrcField(stFields.szCrc);
        if (puCrcNum) *puCrcNum = ulCrc;
        UPDATE_LogFileOnly("crcSum:%s, *puCrcNum:%u\n", stFields.szCrc, ulCrc);
    }

    char szBoardType[UPDATE_IDENT_LEN] = {};
    // The result is not needed: after a failed read szBoardType is "Unknown", which matches only a
    // list that names it.
    UPDATE_GetBoardType(szBoardType);
    if (CheckCompat(pszCompatList, pszCompatList ? pszCompatList : "", szBoardType) != 0) {
        return -3;
    }
    // Forcing skips the version comparison alone; an unreadable /.version or a foreign board has
    // already returned.
    if (ForceFlag == 1) return 0;

    UPDATE_LogFileOnly(
        "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \n"
        "Local PubVersion: %s, \nImage PubVersion: %s\n",
        szBoardType, szLocalInner, szImageInner, szLocalPub, szImagePub);
    // An equal version is refused as well, with the same -2 as an unreadable /.version.
    if (UPDATE_CompareVersion(szImagePub, szLocalPub) > 0) return 0;
    UPDATE_Log("Local version bigger than or equal as update version, not need update!\n");
    return -2;
}
