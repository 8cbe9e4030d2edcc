// Bringing the package within reach: TFTP and FTP fetches with the device's busybox tools, the
// cloud download, and the read of the package head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/package_types.h"
#include "common/types.h"

// A prepared fetch command. The tool runs as an argument vector without a shell, so no value of
// the request (address, user, password, file name) can add words, commands or redirections.
// szLine is the command as the log shows it: device paths, the password replaced by a mask.
struct UPDATE_LOAD_CMD_S {
    std::vector<std::string> vecArgv;
    char szLine[UPDATE_CMD_LEN];
};

// Pause after every failed TFTP or FTP run, and the number of runs.
inline constexpr unsigned UPDATE_LOAD_TRIES = 3;
inline constexpr unsigned UPDATE_LOAD_PAUSE_S = 1;
// Sizes of the head parts the head reader fills: UPDATE_HEAD_VERSION_LEN, UPDATE_HEAD_COMPAT_LEN.

// The recorder's busybox tftp and ftpget applets (the first of their usual places that holds one).
const char *UPDATE_TftpTool();
const char *UPDATE_FtpgetTool();

// How a TFTP or FTP fetch command is laid out. The package fetch gives tftp its block size
// before the server and ends ftpget's options with "--"; the single-image debug mode's fetch
// names the server before the block size and passes no "--".
enum class UPDATE_FETCH_FORM_E { PACKAGE, IMAGE };
// Prepares the fetch of pszRemoteFile from the server (remote) into the device path pszLocal, by
// TFTP for UPDATE_TRANS_TFTP, by FTP with user and password for UPDATE_TRANS_FTP.
void UPDATE_BuildFetchCmd(UPDATE_FETCH_FORM_E enForm, uint16_t TransType, const char *remote,
                          const char *user, const char *password, const char *pszRemoteFile,
                          const char *pszLocal, UPDATE_LOAD_CMD_S *pstCmd);
// Runs a prepared fetch up to uiTries times, the working directory "/tmp" created first each
// time and the tool's standard error appended to the log file; after every failed run but the
// last, and after the last too when bPauseAfterLast, it pauses UPDATE_LOAD_PAUSE_S seconds.
// 0 at the first run that exited with status 0, -1 when every run failed.
int UPDATE_RunFetchCmd(const UPDATE_LOAD_CMD_S &stCmd, unsigned uiTries, bool bPauseAfterLast);

// A failed tool run as the log explains it: "/usr/bin/tftp exited with status 1 (...)", with
// "/tmp is full" added when it is.
std::string UPDATE_DescribeToolResult(const char *pszTool, int iResult);

// Kinds 0 and 1: prepares the fetch command into *pstCmd and returns 0. Kind 5: runs the cloud
// download at once and returns its result. Other kinds: nothing, 0.
int UPDATE_BuildLoadCmd(uint16_t TransType, const char *remote, const char *user,
                        const char *password, const char *pszRemoteFile, const char *url,
                        UPDATE_LOAD_CMD_S *pstCmd);
// The fetch: 0, the cloud download's non-zero code, or -1 after three failed TFTP/FTP runs.
int UPDATE_GetRemoteFile(uint16_t TransType, const char *remote, const char *user,
                         const char *password, const char *pszRemoteFile, const char *url);
// The fetch followed by the head read into the caller's zeroed buffers (256 and 1792 bytes):
// 0, the fetch's code, or -1 when the package cannot be opened or read.
int UPDATE_GetVersionHead(uint16_t TransType, const char *remote, const char *user,
                          const char *password, const char *pszRemoteFile, const char *url,
                          char *pszVersion, char *pszCompatList);
