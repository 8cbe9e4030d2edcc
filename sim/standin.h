// The stand-in tools of the simulated recorder: one multi-call program (updsim-tool) whose
// applets take the device tools' names. Each applet records its call in the recorder's journal
// and does nothing to the machine. Further stand-ins register themselves with SIM_APPLET (in a
// sim/tool_*.cpp file of their own); `updsim create` links every registered applet at its device
// path (it asks `updsim-tool --list`).
#pragma once

#include <string>
#include <vector>

struct SIM_TOOL_CTX_S {
    std::string strRoot;                // the device root (absolute)
    std::string strDevPath;             // the tool's device path, e.g. "/usr/bin/killall"
    std::vector<std::string> astrArgs;  // the arguments as given (argv[1..])
};

using SIM_APPLET_FN = int (*)(SIM_TOOL_CTX_S &stCtx);

struct SIM_APPLET_S {
    const char *pszName;     // argv[0] base name
    const char *pszDevPath;  // where create links it; null: not linked
    SIM_APPLET_FN pfnMain;
};

// Registers an applet (called from static initialisers).
int SIM_RegisterApplet(const SIM_APPLET_S &stApplet);
const std::vector<SIM_APPLET_S> &SIM_Applets();

// Appends the call (device path and arguments, host paths inside the root shown as device paths)
// to DIR/sim/journal.log.
int SIM_Journal(const SIM_TOOL_CTX_S &stCtx);
// Keeps a copy of every argument that names a regular file under DIR/sim/files/ as
// "NNNN-<base name>" and lists it in DIR/sim/files/index.log ("NNNN-name TOOL DEVICE-FILE").
int SIM_KeepFileArgs(const SIM_TOOL_CTX_S &stCtx);
// The exit status a test asked this tool to give (DIR/sim/status/<name>), or iDefault.
int SIM_ToolStatus(const SIM_TOOL_CTX_S &stCtx, int iDefault);

#define SIM_APPLET_CAT2(a, b) a##b
#define SIM_APPLET_CAT(a, b) SIM_APPLET_CAT2(a, b)
#define SIM_APPLET(name, devpath, fn) \
    static const int SIM_APPLET_CAT(g_iSimApplet, __LINE__) = \
        SIM_RegisterApplet({name, devpath, fn})
