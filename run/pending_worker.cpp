// The update worker, the launch and the staging path are not part of this build yet: each fails
// clearly instead of pretending to update.
#include "acquire/address.h"
#include "acquire/progress.h"
#include "common/log.h"
#include "run/staging.h"
#include "run/worker.h"

void *UPDATE_LoadUpdate(void *) {
    UPDATE_Log("update worker is not available in this build\n");
    UPDATE_SetUpdateRate(101);
    return nullptr;
}

int UPDATE_LaunchUpdate(const char *, const char *) {
    UPDATE_Log("launching another updater is not available in this build\n");
    return -1;
}

int UPDATE_StageUpdate(UPDATE_PARAM_S *pstParam, const char *) {
    int iRet = UPDATE_CheckRemoteAddr(pstParam);
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }
    UPDATE_Log("staging a request for the packaged updater is not available in this build\n");
    return -1;
}
