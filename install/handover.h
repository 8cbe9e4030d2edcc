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
// Writes the updater entry of the package to "/tmp/busybox" through the run's folder
// (UPDATE_UnpackChecked; with pucChecked the bytes must have that SHA-256); 0 when written.
int UPDATE_ReplaceUpdater(const UPDATE_FILE_INFO_S *pstFileInfo, const char *pszBinFile,
                          const uint8_t *pucChecked = nullptr);
// 1 when the package must be copied to "/tmp/Program.bin" first, else 0.
int UPDATE_NeedRelocate(const char *pszBinFile);
// 1 when the file lies on tmpfs or ramfs, else 0.
int UPDATE_IsRamFs(const char *pszPath);
// Hard link szLinkPath -> szTargetPath; 0 or -1.
int UPDATE_CreateHardLink(UPDATE_LINK_S *pstLink);

// Checks the package against the checksum of its own head and, on a recorder with a package key,
// its signature (the package verdict of package/verdict.h, every check of its content in one
// read) before code from it is run: 0 when it passes; otherwise logs "update check crc failed."
// (a checksum that differs, a package that cannot be read) or "update check signature failed:
// REASON.", removes the temporary package and progress files and returns -4.
int UPDATE_VerifyPackageCrc(const char *pszBinFile, uint32_t ulCrc);
