// The RAM copy, and the staging path for words this updater does not know (it relaunches the
// packaged updater through common/relaunch.h).
#pragma once

#include "common/types.h"

// 0 when the process already runs from RAM; on success of a first call the image is replaced.
int UPDATE_RunFromMemory(int argc, char **argv);
int UPDATE_StageUpdate(UPDATE_PARAM_S *pstParam, const char *pszExtraPara);
