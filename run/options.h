// Command words: the parser, the usage and version texts, the request log and the encoders that
// turn a request back into words for a relaunch.
#pragma once

#include <cstddef>

#include "common/types.h"

inline constexpr size_t UPDATE_EXTRA_PARA_LEN = 512;
inline constexpr size_t UPDATE_PARA_LEN = 512;

extern char szExtraPara[UPDATE_EXTRA_PARA_LEN];

int UPDATE_ParseParam(int argc, char **argv, UPDATE_PARAM_S *pstParam, char *pszExtraPara);
void UPDATE_Usage();
void UPDATE_ShowVersion(unsigned int uiKind);
void UPDATE_LogRequest(int argc, char **argv, const UPDATE_PARAM_S *pstParam);
void UPDATE_EncodeType(unsigned int uiType, int bNoDefault, char *pszUpdatePara);
void UPDATE_EncodeFlags(unsigned int uiForceFlag, unsigned int uiRebootFlag, char *pszUpdatePara);
void UPDATE_EncodePara(const UPDATE_PARAM_S *pstParam, const char *pszExtraPara,
                       char *pszUpdatePara);
