// Entry, applet dispatch and the top-level update run.
#pragma once

#include "common/types.h"

struct APPLET_ENTRY_S {
    const char *pszName;
    int (*pfnMain)(int argc, char **argv);
};

// The applets of the executable, by the name it is called by; the table holds as many as it lists.
extern const APPLET_ENTRY_S g_astApplets[];

int UPDATE_Main(int argc, char **argv);
int (*FUNC_FindApplet(const char *pszName))(int, char **);
int UPDATE_Fix(unsigned int uiFixValue);
int UPDATE_InitLock();
int UPDATE_StartWorker(void *(*pfnWorker)(void *), void *pArg);
int UPDATE_Watch();
void UPDATE_ReportResult(const UPDATE_PARAM_S *pstParam);
void UPDATE_Reboot();
