// The install driver: a verified package written to flash, one pass per part of the request.
#pragma once

#include <cstdint>

#include "common/types.h"
#include "package/package.h"

// One installation. The worker fills the request, package path, table and checksum; the pass loop
// sets the pass type and name before each pass. The passes record the requested images they did
// not write (type bits by image name), and the result of the first such write that failed.
struct UPDATE_INSTALL_S {
    const UPDATE_PARAM_S *pstParam;
    uint32_t ulType;
    const char *pszName;
    const char *pszBinFile;
    UPDATE_FILE_TABLE_S *pstFileStruct;
    uint32_t ulCrc;
    uint32_t ulNotWritten;
    int iNotWrittenRet;
};

inline constexpr unsigned UPDATE_LINK_PATH_LEN = 513;

// The second name a handed-over pass keeps for the package (restored after the pass).
struct UPDATE_LINK_S {
    char szLinkPath[UPDATE_LINK_PATH_LEN];
    char szTargetPath[UPDATE_LINK_PATH_LEN];
    int iLinked;
};

// All passes: 0 when every requested image was written; else the result of the first failing
// pass, or, when every pass ran to its end, the result of the first write a pass went on after.
// Every requested image that was not written is named ("image %s not written.").
int UPDATE_InstallAll(UPDATE_INSTALL_S *pstInstall);
// One pass (ulType and pszName set).
int UPDATE_InstallPass(UPDATE_INSTALL_S *pstInstall);
// The body of a pass: its admission (checksum, and every sub-image it writes inside the package
// and fitting its partition, before anything is erased), then the hand-over or the in-process
// steps.
int UPDATE_InstallImages(UPDATE_INSTALL_S *pstInstall, UPDATE_LINK_S *pstLink);
// Slave kernel, slave program and slave boot loader steps.
int UPDATE_InstallSlaves(UPDATE_INSTALL_S *pstInstall);
// Makes sure "/tmp/busybox" is an executable updater (the flash tools' host).
int UPDATE_PrepareToolHost();
