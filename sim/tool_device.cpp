// The device's own tools as stand-ins: they record their call and change nothing on the machine.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/mtd_emu.h"
#include "sim/simlib.h"
#include "sim/standin.h"

namespace {

// killall, reboot, mount, umount: record the call, succeed (or give the status a test set).
int RecordOnly(SIM_TOOL_CTX_S &stCtx) {
    if (SIM_Journal(stCtx) != 0) {
        std::perror("journal");
        return 1;
    }
    return SIM_ToolStatus(stCtx, 0);
}

// loadtools, flash_tool: also keep a copy of the files they were given.
int RecordWithFiles(SIM_TOOL_CTX_S &stCtx) {
    int iKeep = SIM_KeepFileArgs(stCtx);
    if (SIM_Journal(stCtx) != 0 || iKeep != 0) {
        std::perror("journal");
        return 1;
    }
    return SIM_ToolStatus(stCtx, 0);
}

// sim-kill-init [COUNT [SIGNAL]]: sends SIGNAL (default 15) COUNT times (default 3) to process 1
// with a short pause between, so that no two signals merge while pending. Only for the
// simulator's own tests; refuses unless process 1 is the simulator's stand-in init.
int KillInit(SIM_TOOL_CTX_S &stCtx) {
    SIM_Journal(stCtx);
    uint64_t ullCount = 3;
    uint64_t ullSignal = SIGTERM;
    if (stCtx.astrArgs.size() > 0 && !PLATFORM_ParseNumber(stCtx.astrArgs[0], &ullCount)) return 2;
    if (stCtx.astrArgs.size() > 1 && (!PLATFORM_ParseNumber(stCtx.astrArgs[1], &ullSignal) ||
                                      ullSignal == 0 || ullSignal >= 32)) {
        return 2;
    }
    std::string strComm;
    if (SIM_ReadFile("/proc/1/comm", &strComm) != 0 || strComm != "updsim-init\n") {
        std::fprintf(stderr, "sim-kill-init: process 1 is not the simulator's init\n");
        return 1;
    }
    for (uint64_t i = 0; i < ullCount; ++i) {
        if (i) {
            struct timespec stPause = {0, 50 * 1000 * 1000};
            nanosleep(&stPause, nullptr);
        }
        if (kill(1, static_cast<int>(ullSignal)) != 0) {
            std::perror("sim-kill-init: kill");
            return 1;
        }
    }
    return 0;
}

SIM_APPLET("killall", "/usr/bin/killall", RecordOnly);
SIM_APPLET("reboot", "/sbin/reboot", RecordOnly);
SIM_APPLET("mount", "/bin/mount", RecordOnly);
SIM_APPLET("umount", "/bin/umount", RecordOnly);
SIM_APPLET("loadtools", "/usr/bin/loadtools", RecordWithFiles);
SIM_APPLET("flash_tool", "/usr/bin/flash_tool", RecordWithFiles);
SIM_APPLET("sim-kill-init", "/usr/bin/sim-kill-init", KillInit);

}  // namespace
