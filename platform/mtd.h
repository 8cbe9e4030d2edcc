// MTD flash access: the kernel's MTD character devices and the simulated recorder's emulated ones
// behind one interface.
//
// A node is an MTD device when it is a character device (the kernel answers the requests) or a
// regular file with a description beside it, "DIR/.NAME.flash" for "DIR/NAME" (an emulated flash
// device, answered by platform/mtd_emu.h with the kernel's semantics). A plain file without a
// description is not an MTD device: the requests fail with ENOTTY as the kernel's would.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/types.h>

// The emulated devices' descriptions, for the tests and tools that make devices.
#include "platform/mtd_emu.h"

// Opens an MTD node (a device path, mapped through the device root). Returns a descriptor or -1.
int PLATFORM_MtdOpen(const char *pszDevPath, int iFlags);
// Closes a descriptor from PLATFORM_MtdOpen; an emulated device first writes back what it kept
// in memory. Result and errno as close().
int PLATFORM_MtdClose(int iFd);
// True when the open descriptor is an MTD device: a character device or an emulated flash.
bool PLATFORM_MtdIsDevice(int iFd);
// The MTD requests MEMGETINFO, MEMERASE, MEMERASE64, MEMUNLOCK, MEMLOCK, MEMISLOCKED,
// MEMGETBADBLOCK and MEMSETBADBLOCK with the kernel's records. Result and errno as ioctl().
int PLATFORM_MtdIoctl(int iFd, unsigned long ulRequest, void *pArg);
// Reads, writes and seeks on an MTD device. On an emulated device a write can only clear bits
// (program unerased flash and the result is the AND of old and new data), NAND writes must start
// on a page, and bad blocks, locked ranges and injected faults refuse with EIO / EROFS / EIO.
ssize_t PLATFORM_MtdRead(int iFd, void *pBuf, size_t ulLen);
ssize_t PLATFORM_MtdWrite(int iFd, const void *pBuf, size_t ulLen);
off_t PLATFORM_MtdLseek(int iFd, off_t llOffset, int iWhence);
// Writes back what the emulated devices of this process keep in memory (nothing to do for the
// kernel's devices). The seam calls it before it starts or execs a program; a process that ends
// without exit handlers (_exit) calls it first.
void PLATFORM_MtdSync();
