// The RAM copy, the launch of a second updater, and the staging path for words this updater does
// not know.
#pragma once

#include "common/types.h"

// 0 when the process already runs from RAM; on success of a first call the image is replaced.
int UPDATE_RunFromMemory(int argc, char **argv);
int UPDATE_LaunchUpdate(const char *pszPackageDir, const char *pszUpdatePara);
int UPDATE_StageUpdate(UPDATE_PARAM_S *pstParam, const char *pszExtraPara);
