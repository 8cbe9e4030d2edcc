// MTD flash access: the kernel's MTD character devices and the simulated recorder's emulated ones
// behind one interface.
//
// A node is an MTD device when it is a character device (the kernel answers the requests) or a
// regular file with a description beside it, "DIR/.NAME.flash" for "DIR/NAME" (an emulated flash
// device; this code answers the requests with the kernel's semantics). A plain file without a
// description is not an MTD device: the requests fail with ENOTTY as the kernel's would.
//
// The description is a key=value text file:
//   type=nand|nor  size=  erasesize=  writesize=
//   badblocks=OFF,OFF...      byte offsets of bad erase blocks (NAND)
//   locked=OFF+LEN,...        ranges that refuse writes and erases until MEMUNLOCK
//   fail_erase=N fail_write=N the N-th erase / write of the device fails with EIO
//   bbt=none                  a NAND driver without bad-block table (MEMGETBADBLOCK: EOPNOTSUPP)
//   stuck=OFF+LEN,...         worn cells: erases report success but leave these bytes as they are
//   erase_count= write_count= the device's erase / write calls so far (kept up to date here)
//   cut_after=N               power fails once the device's N-th erase-or-write request (counted
//                             as erase_count + write_count) is done: the process that made it is
//                             killed (SIGKILL); the key is reset to 0 first, so a later run goes on
//   cut_within=N              the same, but the N-th request does only the first half of its work
// Numbers are decimal or 0x hexadecimal. Unknown keys are kept as they are.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Opens an MTD node (a device path, mapped through the device root). Returns a descriptor or -1.
int PLATFORM_MtdOpen(const char *pszDevPath, int iFlags);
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

// ---- emulated flash descriptions (the simulator and tests create devices with these) ------------

struct PLATFORM_MTD_DESC_S {
    bool bNand = true;
    uint32_t ulSize = 0;
    uint32_t ulEraseSize = 0;
    uint32_t ulWriteSize = 0;
    std::vector<uint32_t> aulBadBlocks;                       // block start offsets
    std::vector<std::pair<uint32_t, uint32_t>> astLocked;     // (offset, length)
    std::vector<std::pair<uint32_t, uint32_t>> astStuck;      // (offset, length)
    bool bNoBbt = false;
    uint32_t ulFailErase = 0;                                 // 0: none
    uint32_t ulFailWrite = 0;
    uint32_t ulEraseCount = 0;
    uint32_t ulWriteCount = 0;
    uint32_t ulCutAfter = 0;                                  // 0: none
    uint32_t ulCutWithin = 0;
};

// The description path of a host path ("DIR/NAME" -> "DIR/.NAME.flash").
std::string PLATFORM_MtdDescPath(const std::string &strHostPath);
// Creates an erased emulated device at a host path (the file filled with 0xFF) and its
// description. Returns 0 or -1 (errno).
int PLATFORM_MtdCreateEmulated(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc);
// Reads / writes the description of the emulated device at a host path. Returns 0 or -1.
int PLATFORM_MtdReadDesc(const std::string &strHostPath, PLATFORM_MTD_DESC_S *pstDesc);
int PLATFORM_MtdWriteDesc(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc);
