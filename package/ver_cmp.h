// Public version strings: grammar, parse into a fixed-width Type and Value, and their order.
//
// A version is: release letter, two type characters, two version characters, then nothing or
// one of the sections C (type 3 + number 2), P (number 2, then nothing, C or L), L (number 2, then
// nothing or C). Positions past the end of a text read as NUL.
#pragma once

struct VERSION_INFO_S {
    char szVerType[6];    // 5 characters: type (2) and C type (3)
    char szVerValue[10];  // 9 characters: release, version (2), P (2), L (2), C number (2)
    int iCFlag;           // 1 when a C section stands at the selector or right behind P
};

// 1 when the text follows the grammar (Type, Value and flag filled), 0 otherwise.
int UPDATE_ParseVersion(const char *pszVersion, VERSION_INFO_S *pstInfo);
// Parses a C section (text positioned at the C type): Type[2..4] and Value[7..8]; flag untouched.
void UPDATE_ParseVersionC(const char *pszText, VERSION_INFO_S *pstInfo);
// Text positioned behind an L number: 1 at its end or after a C section, 0 otherwise.
int UPDATE_ParseVersionTail(const char *pszText, VERSION_INFO_S *pstInfo);
// -1 when the first ulTypeLen characters of the Types differ; otherwise 1, 0, -1 as the first
// ulValueLen characters of the image Value compare with the board's.
int UPDATE_CompareVersionInfo(const char *pszImgType, const char *pszBoardType,
                              const char *pszImgValue, const char *pszBoardValue,
                              unsigned ulTypeLen, unsigned ulValueLen);
// 1 when the image is newer (or either text ends in 'T'), 0 when equal or unparsable, -1 when
// older, of another Type, or a text is missing.
int UPDATE_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion);
// The order of two parsed versions, as UPDATE_CompareVersion gives it for texts without 'T':
// 1 newer, 0 equal, -1 older or of another Type. Logs nothing.
int UPDATE_CompareParsedVersions(const VERSION_INFO_S *pstImg, const VERSION_INFO_S *pstBoard);
