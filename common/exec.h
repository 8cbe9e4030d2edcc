// Running other programs: through the shell, or as an argument vector without one.
#pragma once

// Set to 1 by UPDATE_StopDaemons.
extern int g_bDaemonStopped;

// system()-like: 0, the shell's non-zero exit code, or -1 (no shell, or killed by a signal).
int FUNC_RunShellCmd(const char *pszCmd);
// Runs argv[0] (a path) with argv, waits: exit code 0..255, -1 when killed or not started.
int FUNC_ExecArgv(char *const argv[]);
// Same, with the child's standard output / error sent to the given descriptors (-1: inherited).
int FUNC_ExecArgvIo(char *const argv[], int iStdoutFd, int iStderrFd);
// Same, with the child's standard error appended to a device file (e.g. the log file).
int FUNC_ExecArgvErrTo(char *const argv[], const char *pszErrDevPath);
// Splits a command line at blanks and tabs (at most 30 words of 63 characters, 511 characters in
// all) and runs it with FUNC_ExecArgv.
int FUNC_RunCmd(const char *pszCmd);
// Number of processes pidof reports for the name, or -1.
int FUNC_CountPid(const char *pszName);

int UPDATE_StopDaemons();
int UPDATE_CleanTmp();
int UPDATE_CleanAll();
