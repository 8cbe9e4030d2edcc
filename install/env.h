// Boot-loader environment maintenance: the checksum of both environment copies, recomputed over
// the environment size of the image being installed, without ever leaving the boot loader
// without a valid copy.
#pragma once

#include <cstddef>

#include "common/profiles.h"

// 1 when both copies must be rewritten for the package being installed, 0 otherwise.
int UPDATE_NeedUpdateEnv();
// The environment copies of a profile: apszDev[0] the environment role's device, apszDev[1] the
// backup environment's, each only when the profile's layout has that role's record and no role
// with a partition record of its own (kernel, program, web, ...) uses the device; null otherwise.
// The number of copies (0 to 2).
int UPDATE_EnvCopyDevices(const PLATFORM_INFO_S *pstInfo, const char *apszDev[2]);
// Re-stamps the profile's environment copies (profile 0: /dev/mtd2 and /dev/mtd7) with a checksum
// over the image's environment size. A copy without a valid checksum (under either size) is first
// restored from its valid twin; one copy is erased, written and read back before the other is
// touched, and a failure writes the old bytes back. A size that does not fit a partition, or a bad
// block in the range, is refused before anything is erased. With no valid copy at all, nothing is
// written and 0 is returned. A profile with one copy re-stamps only that one, when it is valid; one
// with none changes nothing. 0, -1, or the failing call's result.
int UPDATE_UpdateEnvCrc();

// One boot-loader variable to set (pszValue) or to remove (pszValue null).
struct UPDATE_ENV_VAR_S {
    const char *pszName;
    const char *pszValue;
};
// Sets or removes the variables in both copies of the environment (the devices of the profile's
// environment roles) by the same power-safe rewrite: everything that can refuse is asked before
// the first erase; an invalid copy is restored from its valid twin first; one copy is erased,
// written and read back before the other is touched; a failure writes the old bytes back. Each
// copy keeps its other variables and the size its checksum held for (128 KiB, 512 KiB, or its
// whole partition when that is smaller). A copy that already holds its new bytes is not erased.
// 0, or -1 (also when no copy is valid: the variables cannot be set then), or the failing call's
// result.
int UPDATE_SetEnvVars(const UPDATE_ENV_VAR_S *astVars, size_t ulCount);
// Reads a variable as the boot loader sees it: from the main copy, or from the backup copy when
// the main one holds no valid environment. 1 with its value in pszValue (cut to ulLen - 1
// characters), 0 when the copy read has no such variable, -1 when neither copy is valid or
// readable.
int UPDATE_GetEnvVar(const char *pszName, char *pszValue, size_t ulLen);
