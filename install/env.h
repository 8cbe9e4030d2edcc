// Boot-loader environment maintenance: the checksum of both environment copies, recomputed over
// the environment size of the image being installed.
#pragma once

// 1 when both copies must be rewritten for the package being installed, 0 otherwise.
int UPDATE_NeedUpdateEnv();
// Rewrites /dev/mtd2 and /dev/mtd7 with a checksum over the image's environment size.
// 0, -1, or the failing call's result.
int UPDATE_UpdateEnvCrc();
