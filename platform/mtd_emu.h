// Emulated MTD flash devices: the simulated recorder's partitions and the unit tests' devices.
//
// An emulated device is a regular file "DIR/NAME" (its bytes are the flash) with a description
// "DIR/.NAME.flash" beside it. platform/mtd.h sends the requests on such a node here, and they are
// answered with the kernel's semantics; the simulator (sim/) makes and reads devices through the
// same description code.
//
// The description is a key=value text file, one key a line:
//   type=nand|nor  size=  erasesize=  writesize=   geometry; writesize defaults to 2048 / 1
//   badblocks=OFF,OFF...      byte offsets of bad erase blocks (NAND)
//   locked=OFF+LEN,...        ranges that refuse writes and erases until MEMUNLOCK
//   stuck=OFF+LEN,...         worn cells: erases report success but leave these bytes as they are
//   bbt=none                  a NAND driver without bad-block table (MEMGETBADBLOCK: EOPNOTSUPP)
//   fail_erase=N fail_write=N the N-th erase / write call of the device fails with EIO
//   erase_count= write_count= the device's erase / write calls so far
//   cut_after=N               power fails once the device's N-th erase-or-write request (counted
//                             as erase_count + write_count) is done: the process that made it is
//                             killed (SIGKILL); the key is reset to 0 first, so a later run goes on
//   cut_within=N              the same, but the N-th request does only the first half of its work
// Numbers are decimal or 0x hexadecimal (PLATFORM_ParseNumber). Blank lines and lines that begin
// with '#' are skipped; any other line without "KEY=" makes the description unreadable. Unknown
// keys are kept, in their order, behind the known ones.
//
// State: each open device keeps its parsed description in memory, so reads, writes and seeks
// cost no access to the description file. What changes the device's state for everyone is
// written back at once, under an exclusive lock on the description and merged with what another
// process wrote meanwhile: erases (with their count), bad-block marks, locks and unlocks. Write
// calls are counted in memory and written back when the device is closed (PLATFORM_MtdClose),
// when another program is started (PLATFORM_MtdSync, called by the seam's spawn and exec), at
// fork and at exit, and before a description is read or written through this interface. While
// a write fault is armed (fail_write set and not yet reached) or a power cut is (cut_after or
// cut_within set and not yet reached), every write call is counted in the file at once, so the
// N-th write fails, or the N-th request is cut, whichever process makes it. A description changed
// by another process is read again at the next request after this process started or forked a
// program; processes that use one device at the same time (never the updater and its tools,
// which run one after the other) see each other's bad-block marks and locks only then.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---- descriptions ------------------------------------------------------------------------------

struct PLATFORM_MTD_DESC_S {
    bool bNand = true;
    uint32_t ulSize = 0;
    uint32_t ulEraseSize = 0;
    uint32_t ulWriteSize = 0;
    std::vector<uint32_t> aulBadBlocks;                    // block start offsets
    std::vector<std::pair<uint32_t, uint32_t>> astLocked;  // (offset, length)
    std::vector<std::pair<uint32_t, uint32_t>> astStuck;   // (offset, length)
    bool bNoBbt = false;
    uint32_t ulFailErase = 0;  // 0: none
    uint32_t ulFailWrite = 0;
    uint32_t ulEraseCount = 0;
    uint32_t ulWriteCount = 0;
    uint32_t ulCutAfter = 0;  // 0: none
    uint32_t ulCutWithin = 0;
    bool bCutAfterKey = false;   // the text named cut_after / cut_within: written back, 0 included,
    bool bCutWithinKey = false;  // so a reset cut still shows in the description
    std::vector<std::pair<std::string, std::string>> astOther;  // unknown keys, in file order
};

// An unsigned number as descriptions (and the simulator's command lines) write them: decimal,
// 0x hexadecimal or 0 octal, nothing before or after it. False for anything else or overflow.
bool PLATFORM_ParseNumber(const std::string &strText, uint64_t *pullValue);
// Sets one key from its text (an unknown key is kept as it is, replacing an earlier value).
// False when the value is malformed; the description is then unchanged.
bool PLATFORM_MtdSetDescKey(PLATFORM_MTD_DESC_S *pstDesc, const std::string &strKey,
                            const std::string &strValue);
// Parses a description text. False on a malformed line or value, or without a usable geometry
// (a type, a size that is a multiple of the erase size, an erase size that is a multiple of the
// write size).
bool PLATFORM_MtdParseDesc(const std::string &strText, PLATFORM_MTD_DESC_S *pstDesc);
// The text of a description, numbers in decimal: the geometry, badblocks, locked, erase_count
// and write_count always; stuck, bbt, fail_erase and fail_write only when set; cut_after and
// cut_within when set or named in the text the description was read from; unknown keys last.
std::string PLATFORM_MtdFormatDesc(const PLATFORM_MTD_DESC_S &stDesc);

// The description path of a host path ("DIR/NAME" -> "DIR/.NAME.flash").
std::string PLATFORM_MtdDescPath(const std::string &strHostPath);
// Creates an erased emulated device at a host path (the file filled with 0xFF) and its
// description. Returns 0 or -1 (errno).
int PLATFORM_MtdCreateEmulated(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc);
// Reads / writes the description of the emulated device at a host path (a write keeps the
// text's unknown keys when the given description has none). Returns 0 or -1 (errno).
int PLATFORM_MtdReadDesc(const std::string &strHostPath, PLATFORM_MTD_DESC_S *pstDesc);
int PLATFORM_MtdWriteDesc(const std::string &strHostPath, const PLATFORM_MTD_DESC_S &stDesc);

// ---- the requests, for platform/mtd.cpp ---------------------------------------------------------

// True when the host path is a regular file with a description.
bool PLATFORM_EmuIsDescribed(const std::string &strHostPath);
// A descriptor was opened on an emulated device: its description is read afresh for it.
void PLATFORM_EmuAttach(int iFd);
// The descriptor is about to be closed: what its device keeps in memory is written back.
void PLATFORM_EmuDetach(int iFd);
// Whether the descriptor (a regular file, stStat its fstat) is an emulated device.
bool PLATFORM_EmuIsDevice(int iFd, const struct stat &stStat);
// The requests on an emulated device (PLATFORM_EmuIsDevice true); results and errno as the
// kernel's MTD character device gives them.
int PLATFORM_EmuIoctl(int iFd, const struct stat &stStat, unsigned long ulRequest, void *pArg);
ssize_t PLATFORM_EmuRead(int iFd, const struct stat &stStat, void *pBuf, size_t ulLen);
ssize_t PLATFORM_EmuWrite(int iFd, const struct stat &stStat, const void *pBuf, size_t ulLen);
off_t PLATFORM_EmuLseek(int iFd, const struct stat &stStat, off_t llOffset, int iWhence);
// Writes back what every open emulated device keeps in memory, and has each read its
// description again at its next request.
void PLATFORM_EmuSync();
