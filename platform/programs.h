// Starting programs and signalling init, the seam's other half: every program the updater starts
// resolves under the device root (platform/device.h), with a PATH that names only the root's tool
// folders. Before a program starts, the emulated flash devices this process has open are written
// back, so the program sees what this process wrote (platform/mtd.h).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// The words as the null-terminated vector that PLATFORM_Spawn and exec take: pointers to the
// words' texts, valid while the words live and are not changed.
std::vector<char *> PLATFORM_Argv(std::vector<std::string> &astrWords);

// Starts argv[0] (a device path, no PATH search) with argv in a child created with vfork
// semantics. With a device root the path is mapped and the child's PATH names only the root's
// tool folders. iStdoutFd / iStderrFd, when >= 0, become the child's standard output / error.
// Returns the child's pid; -1 with errno when no child could be created; 0 with *piExecErrno set
// when the child could not start the program.
pid_t PLATFORM_Spawn(char *const argv[], int iStdoutFd, int iStderrFd, int *piExecErrno);
// Replaces the process image (the RAM copy re-execution). Returns only on failure (-1).
int PLATFORM_ExecSelf(const char *pszDevPath, char *const argv[]);
// Runs a command line through the device's shell ("/bin/sh -c") and returns the raw wait status
// (as system() does: -1 when the shell cannot be started).
int PLATFORM_System(const char *pszCmd);
// popen/pclose through the device's shell.
FILE *PLATFORM_Popen(const char *pszCmd, const char *pszMode);
int PLATFORM_Pclose(FILE *pFile);
// Sends a signal to process 1. With a device root set it refuses (returns -1, EPERM) unless
// process 1 is the simulator's stand-in init, so a simulated run can never signal this machine.
int PLATFORM_KillInit(int iSignal);
// The environment handed to children (PATH restricted under a device root).
char **PLATFORM_ChildEnv();
