// Single-image debug mode and the NOR flash unlock.
#pragma once

#include "common/types.h"

int UPDATE_DebugUpdate(const UPDATE_PARAM_S *pstParam);
long long UPDATE_GetFileSize(const char *pszPath);
void UPDATE_UnlockFlash();
