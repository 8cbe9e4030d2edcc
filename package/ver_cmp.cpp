#include "package/ver_cmp.h"

#include <cstring>

#include "common/log.h"

namespace {

// The text as a zero-filled field: positions past its end read as NUL.
struct ZeroFilled {
    const char *psz;
    size_t ulLen;
    char At(size_t ulPos) const { return ulPos < ulLen ? psz[ulPos] : '\0'; }
};

// Only the positions the grammar can reach matter; the bound keeps the scan short.
constexpr size_t kMaxScan = 32;

// Copies nothing, so the text must outlive the view. The longest form, such as B3120P00L01C00102,
// has 17 characters and fits the bound.
ZeroFilled View(const char *psz) { return {psz, strnlen(psz, kMaxScan)}; }

// The digits are characters because the result becomes the first of Value, where it outweighs all
// later ones. Lower-case letters are rejected.
int ReleaseDigit(char c) {
    switch (c) {
    case 'D': return '0';
    case 'A': return '1';
    case 'T': return '2';
    case 'C': return '3';
    case 'B':
    case 'R': return '4';
    case 'E':
    case 'F': return '5';
    default: return -1;
    }
}

// ulPos is the position behind the 'C'. For C00102, "001" goes to the Type and "02" to the end of
// the Value. The characters are not checked, and text behind them is ignored.
void ParseC(const ZeroFilled &s, size_t ulPos, VERSION_INFO_S *pstInfo) {
    pstInfo->szVerType[2] = s.At(ulPos);
    pstInfo->szVerType[3] = s.At(ulPos + 1);
    pstInfo->szVerType[4] = s.At(ulPos + 2);
    pstInfo->szVerValue[7] = s.At(ulPos + 3);
    pstInfo->szVerValue[8] = s.At(ulPos + 4);
}

// Unlike EndOrCPart this leaves iCFlag alone, so B3120P00L01C00102 gives Type 31001 and Value
// 420000102 with flag 0.
int ParseTail(const ZeroFilled &s, size_t ulPos, VERSION_INFO_S *pstInfo) {
    char c = s.At(ulPos);
    if (c == '\0') return 1;
    if (c == 'C') {
        ParseC(s, ulPos + 1, pstInfo);
        return 1;
    }
    return 0;
}

// At a position where the text may end or a C part begin: 1 when it does either (the C part read
// and marked), 0 when something else stands there.
int EndOrCPart(const ZeroFilled &s, size_t ulPos, VERSION_INFO_S *pstInfo) {
    if (s.At(ulPos) == '\0') return 1;
    if (s.At(ulPos) != 'C') return 0;
    ParseC(s, ulPos + 1, pstInfo);
    pstInfo->iCFlag = 1;
    return 1;
}

// An L part at ulPos ('L' and two value characters), then the tail.
int ParseLPart(const ZeroFilled &s, size_t ulPos, VERSION_INFO_S *pstInfo) {
    pstInfo->szVerValue[5] = s.At(ulPos + 1);
    pstInfo->szVerValue[6] = s.At(ulPos + 2);
    return ParseTail(s, ulPos + 3, pstInfo);
}

}  // namespace

void UPDATE_ParseVersionC(const char *pszText, VERSION_INFO_S *pstInfo) {
    if (pszText == nullptr || pstInfo == nullptr) return;
    ParseC(View(pszText), 0, pstInfo);
}

int UPDATE_ParseVersionTail(const char *pszText, VERSION_INFO_S *pstInfo) {
    if (pszText == nullptr || pstInfo == nullptr) return 0;
    return ParseTail(View(pszText), 0, pstInfo);
}

// iCFlag is set but never cleared here, so callers pass it in as 0. After a 0 return the fields
// may be partly filled.
int UPDATE_ParseVersion(const char *pszVersion, VERSION_INFO_S *pstInfo) {
    if (pszVersion == nullptr || pstInfo == nullptr) return 0;
    std::memcpy(pstInfo->szVerType, "00000", 6);
    std::memcpy(pstInfo->szVerValue, "000000000", 10);
    ZeroFilled s = View(pszVersion);
    int iDigit = ReleaseDigit(s.At(0));
    if (iDigit < 0) return 0;
    pstInfo->szVerValue[0] = static_cast<char>(iDigit);
    pstInfo->szVerType[0] = s.At(1);
    pstInfo->szVerType[1] = s.At(2);
    // A text that ends early stores NUL over the preset: B31 leaves a Value that reads as "4".
    pstInfo->szVerValue[1] = s.At(3);
    pstInfo->szVerValue[2] = s.At(4);
    // After the release: the end, a C part, an L part, or a P part that the same three may follow.
    if (EndOrCPart(s, 5, pstInfo)) return 1;
    if (s.At(5) == 'L') return ParseLPart(s, 5, pstInfo);
    if (s.At(5) != 'P') return 0;
    pstInfo->szVerValue[3] = s.At(6);
    pstInfo->szVerValue[4] = s.At(7);
    if (EndOrCPart(s, 8, pstInfo)) return 1;
    // In B3105P01L02 the L stands at position 8, which gives Value 405010200.
    if (s.At(8) == 'L') return ParseLPart(s, 8, pstInfo);
    return 0;
}

int UPDATE_CompareVersionInfo(const char *pszImgType, const char *pszBoardType,
                              const char *pszImgValue, const char *pszBoardValue,
                              unsigned ulTypeLen, unsigned ulValueLen) {
    // Differing Types have no order: 41000 against 31000 gives -1 in both directions.
    if (std::strncmp(pszImgType, pszBoardType, ulTypeLen) != 0) return -1;
    int iCmp = std::strncmp(pszImgValue, pszBoardValue, ulValueLen);
    return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}

int UPDATE_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion) {
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr) return -1;
    size_t ulImgLen = std::strlen(pszImgVersion);
    size_t ulBoardLen = std::strlen(pszBoardVersion);
    if ((ulImgLen && pszImgVersion[ulImgLen - 1] == 'T') ||
        (ulBoardLen && pszBoardVersion[ulBoardLen - 1] == 'T')) {
        return 1;
    }
    VERSION_INFO_S stImg{};
    VERSION_INFO_S stBoard{};
    if (!UPDATE_ParseVersion(pszImgVersion, &stImg)) {
        UPDATE_Log("Invalid img version %s\n", pszImgVersion);
        return 0;
    }
    if (!UPDATE_ParseVersion(pszBoardVersion, &stBoard)) {
        UPDATE_Log("Invalid board version %s\n", pszBoardVersion);
        return 0;
    }
    UPDATE_Log(
        "Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, "
        "C %d)\n",
        pszImgVersion, stImg.szVerType, stImg.szVerValue, stImg.iCFlag, pszBoardVersion,
        stBoard.szVerType, stBoard.szVerValue, stBoard.iCFlag);
    return UPDATE_CompareParsedVersions(&stImg, &stBoard);
}

int UPDATE_CompareParsedVersions(const VERSION_INFO_S *pstImg, const VERSION_INFO_S *pstBoard) {
    bool bShort = std::strcmp(pstBoard->szVerValue, "41600") < 0 ||
                  (pstImg->iCFlag != pstBoard->iCFlag && pstBoard->iCFlag == 1);
    return bShort ? UPDATE_CompareVersionInfo(pstImg->szVerType, pstBoard->szVerType,
                                              pstImg->szVerValue, pstBoard->szVerValue, 2, 7)
                  : UPDATE_CompareVersionInfo(pstImg->szVerType, pstBoard->szVerType,
                                              pstImg->szVerValue, pstBoard->szVerValue, 5, 9);
}
