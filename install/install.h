// The install driver: a verified package written to flash, one pass per part of the request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/types.h"
#include "package/package.h"
#include "package/reader.h"
#include "package/verdict.h"

// The package as the admission of the request checked it, for every consumer after it: the file
// they read (the package in the run's folder, or a local package where it lies when /tmp has no
// room for a copy), and, for the latter, the SHA-256 of every range a pass takes, which each
// consumer compares with what it read.
struct UPDATE_CHECKED_S {
    bool bChecked = false;  // the admission of the request read and checked the package
    bool bDigests = false;  // the source may change: consumers compare with vecRanges
    bool bArmed = false;    // the recorder has a package key
    uint64_t ullSize = 0;   // the package's length as read
    char szSource[UPDATE_PATH_LEN] = {};
    std::vector<UPDATE_PKG_RANGE_S> vecRanges;
};

// One installation. The worker fills the request, package path, table, checksum, the version
// text and compatibility list it read from the head, the follower's result of a download (null:
// none) and the record the admission fills; the pass loop sets the pass type and name before
// each pass. The passes record the requested images they did not write (type bits by image
// name), and the result of the first such write that failed.
struct UPDATE_INSTALL_S {
    const UPDATE_PARAM_S *pstParam;
    uint32_t ulType;
    const char *pszName;
    const char *pszBinFile;
    UPDATE_FILE_TABLE_S *pstFileStruct;
    uint32_t ulCrc;
    uint32_t ulNotWritten;
    int iNotWrittenRet;
    const char *pszVersion;  // UPDATE_HEAD_VERSION_LEN bytes; null: not compared
    const char *pszCompat;   // UPDATE_HEAD_COMPAT_LEN bytes; null: not compared
    const UPDATE_FOLLOW_RESULT_S *pstFollowed;
    UPDATE_CHECKED_S *pstChecked;  // null: each pass reads and checks the package itself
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
