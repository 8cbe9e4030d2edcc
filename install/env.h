// Boot-loader environment maintenance: the checksum of both environment copies, recomputed over
// the environment size of the image being installed, without ever leaving the boot loader
// without a valid copy.
#pragma once

// 1 when both copies must be rewritten for the package being installed, 0 otherwise.
int UPDATE_NeedUpdateEnv();
// Re-stamps /dev/mtd2 and /dev/mtd7 with a checksum over the image's environment size. A copy
// without a valid checksum (under either size) is first restored from its valid twin; one copy
// is erased, written and read back before the other is touched, and a failure writes the old
// bytes back. A size that does not fit a partition, or a bad block in the range, is refused
// before anything is erased. With no valid copy at all, nothing is written and 0 is returned.
// 0, -1, or the failing call's result.
int UPDATE_UpdateEnvCrc();
