// Where the package of a request lies: the one rule for the paths of each transfer kind, and the
// run's own folder, which holds the package from its check to the end of the run.
//
// The run's folder is made by the run under /tmp ("/tmp/update-run.XXXXXX", mode 0700, owned by
// the updater's user): nothing but the updater can change what is in it. A package that a tool
// or the cloud download fetched into "/tmp/Program.bin" is moved into it by a rename once the
// download is finished (no copy), before it is checked; a local package is copied into it by
// the check's one read when /tmp has room for the package and the reserve
// (UPDATE_TmpHasRoomFor). Every later consumer of package bytes reads the file there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/types.h"

// True for the kinds whose package a tool fetches into "/tmp/Program.bin" (TFTP and FTP); their
// head is read there. Every other kind's head is read from the remote file name.
bool UPDATE_FetchedByTool(uint16_t TransType);
// The remote file name and the local package path of a request (512 bytes each):
// - PathFlag 1: the remote file name is "PATH/Program.bin"; the local package is
//   "/tmp/Program.bin" for TFTP, FTP and the second TFTP kind, the remote file itself for the
//   others (the local directory and the cloud kinds read the package where it lies);
// - PathFlag 0: the remote file name is "/tmp/Program.bin" for the cloud, "Program.bin" for the
//   others; the local package is "/tmp/Program.bin".
void UPDATE_GetFilePath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszBinFile);

// After a fetch: when the request's package was fetched into "/tmp/Program.bin" (TFTP, FTP, the
// cloud) and pszBinFile (UPDATE_PATH_LEN bytes) names it, moves it into the run's folder
// (UPDATE_LandPackage) and sets pszBinFile to its new path. Any other package stays where it is.
// 0, or -1 after a message.
int UPDATE_LandFetched(uint16_t TransType, char *pszBinFile);

// The run's folder, made on first use; null when it cannot be made (logged).
const char *UPDATE_RunDir();
// "RUNDIR/NAME" into pszPath (ulLen bytes); 0, or -1 when there is no run folder.
int UPDATE_RunPath(const char *pszName, char *pszPath, size_t ulLen);
// Moves the finished download pszFetched into the run's folder by a rename and gives its new path
// (ulLen bytes). 0; -1 after a message when there is no folder, the rename fails, or the file is
// not a regular file of this user with one name that only this user may write.
int UPDATE_LandPackage(const char *pszFetched, char *pszLanded, size_t ulLen);
// True when the package lies in a run's folder (this run's, or that of the updater that handed
// a pass over): a regular file of this user that group and others may not write, directly in a
// folder "/tmp/update-run.XXXXXX" of this user with mode 0700. Only there does a second read
// give the bytes of the first: a removable medium or a network share may answer each read
// differently whatever its permissions say.
bool UPDATE_PackageIsPrivate(const char *pszBinFile);
// Room a download or a copy of a package leaves free in /tmp for the update's own small files
// (status files, the process list, the tools' output, the unpacked updater and OEM archive).
inline constexpr long long UPDATE_TMP_RESERVE = 1024 * 1024;
// Room in /tmp: what the file system offers less UPDATE_TMP_RESERVE; -1 when unknown.
long long UPDATE_TmpRoom();
// The rule for a local package: copied into the run's folder when /tmp has room for ullSize
// bytes besides the reserve.
bool UPDATE_TmpHasRoomFor(uint64_t ullSize);
// Removes the run folders of this user that an earlier run left in /tmp (one that was killed
// leaves its folder, with its package, in the RAM). Only for a run that took the run lock itself:
// an updater launched by another run holds none, and its launcher's folder is in use.
void UPDATE_RemoveLeftRunDirs();
// Ends the run's folder: a package landed in it goes back to the path it was fetched to when
// bKeepPackage (a failed or check-only run leaves "/tmp/Program.bin" as it found it), and is
// removed otherwise; then the folder and everything in it is removed.
void UPDATE_EndRunDir(bool bKeepPackage);
