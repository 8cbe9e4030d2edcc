// The RAM copy: an updater about to rewrite the flash must not run from it.
#include <cerrno>
#include <cstring>
#include <string>

#include "common/exec.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/types.h"
#include "platform/device.h"
#include "platform/programs.h"
#include "run/staging.h"

int UPDATE_RunFromMemory(int argc, char **argv) {
    (void)argc;
    char szExe[64] = {0};
    if (PLATFORM_ReadSelfExe(szExe, sizeof(szExe)) < 0) {
        UPDATE_Log("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    if (std::strcmp(szExe, UPDATE_MEM_UPDATER) == 0 ||
        std::strcmp(szExe, UPDATE_PKG_UPDATER) == 0) {
        return 0;
    }
    // The copy is made anew: a leftover at the path (a link in particular, which cp -f would write
    // through) is removed first.
    if (UPDATE_RemoveLeftover(UPDATE_MEM_UPDATER) != 0) {
        UPDATE_LogFileOnly("failed to remove %s: %s\n", UPDATE_MEM_UPDATER, std::strerror(errno));
        return -1;
    }
    // The logged command shows device paths; the one run names the paths on this machine.
    char szCmd[UPDATE_CMD_LEN];
    std::snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szExe, UPDATE_MEM_UPDATER);
    std::string strRun =
        "cp  -f " + PLATFORM_ShellPath(szExe) + " " + PLATFORM_ShellPath(UPDATE_MEM_UPDATER);
    int iRet = FUNC_RunShellCmd(strRun.c_str());
    if (iRet != 0) {
        // A copy cut short by a full /tmp would only take the room the failure record needs.
        PLATFORM_Unlink(UPDATE_MEM_UPDATER);
        UPDATE_LogFileOnly("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }
    PLATFORM_ExecSelf(UPDATE_MEM_UPDATER, argv);
    UPDATE_LogFileOnly("failed to start progress %s \n", UPDATE_MEM_UPDATER);
    return -1;
}
