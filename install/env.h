// Boot-loader environment maintenance: the checksum of both environment copies, recomputed over
// the environment size of the image being installed, without ever leaving the boot loader
// without a valid copy.
#pragma once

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
