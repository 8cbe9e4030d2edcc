// Hand-over of an install pass to the updater carried in the package.
#pragma once

#include <cstdint>

#include "common/package_types.h"
#include "install/install.h"

// Type numbers of the RAM file systems a package may stay on.
inline constexpr unsigned long UPDATE_TMPFS_MAGIC = 0x01021994UL;
inline constexpr unsigned long UPDATE_RAMFS_MAGIC = 0x858458F6UL;

// Extracts the packaged updater to "/tmp/busybox", keeps the package on a RAM file system under
// a second name and runs the packaged updater for the pass (ulType without the hand-over bit).
// Returns the launched updater's result or a failure result. The caller has verified the
// package's checksum.
int UPDATE_HandOver(UPDATE_INSTALL_S *pstInstall, uint32_t ulType, UPDATE_LINK_S *pstLink);
// Writes the updater entry of the package to "/tmp/busybox"; 0 when written.
int UPDATE_ReplaceUpdater(const UPDATE_FILE_INFO_S *pstFileInfo, const char *pszBinFile);
// 1 when the package must be copied to "/tmp/Program.bin" first, else 0.
int UPDATE_NeedRelocate(const char *pszBinFile);
// 1 when the file lies on tmpfs or ramfs, else 0.
int UPDATE_IsRamFs(const char *pszPath);
// Hard link szLinkPath -> szTargetPath; 0 or -1.
int UPDATE_CreateHardLink(UPDATE_LINK_S *pstLink);

// The package check in front of everything a pass or the staging path takes from the package:
// one read gives the package checksum and, on a recorder with a package key, the verdict on its
// signature. bCheckCrc false (a forced in-process pass) leaves the checksum out, never the
// signature. 0 when the package passes; otherwise logs "update check crc failed." or "update
// check signature failed: REASON.", removes the temporary package and progress files and returns
// -4. A recorder without a key logs once per run that packages are not authenticated.
int UPDATE_VerifyPackage(const char *pszBinFile, uint32_t ulCrc, bool bCheckCrc = true);
