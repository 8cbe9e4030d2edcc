// The single-image debug mode and the flash unlock are not part of this build yet.
#include "common/log.h"
#include "install/debug.h"
#include "install/profiles.h"

int UPDATE_DebugUpdate(const UPDATE_PARAM_S *) {
    UPDATE_Log("debug mode is not available in this build\n");
    return -1;
}

long long UPDATE_GetFileSize(const char *) { return -1; }

// On NAND the unlock has nothing to do; the NOR unlock is not part of this build yet.
void UPDATE_UnlockFlash() {
    if (g_pstPlatformInfo && g_pstPlatformInfo->ulFlashType == PLATFORM_FLASH_NOR) {
        UPDATE_Log("flash unlock is not available in this build\n");
    }
}
