// Command words: the parser, the version texts and the request log. The usage text is in
// common/usage.h, the encoders that turn a request back into words in common/relaunch.h.
#pragma once

#include <cstddef>

#include "common/types.h"

inline constexpr size_t UPDATE_EXTRA_PARA_LEN = 512;

extern char szExtraPara[UPDATE_EXTRA_PARA_LEN];

int UPDATE_ParseParam(int argc, char **argv, UPDATE_PARAM_S *pstParam, char *pszExtraPara);
void UPDATE_ShowVersion(unsigned int uiKind);
void UPDATE_LogRequest(int argc, char **argv, const UPDATE_PARAM_S *pstParam);
