// The flash writer: puts one sub-image onto one partition by running a flash tool, with retries.
#pragma once

#include <cstdint>

// The record handed to the nvram driver: a variable name and its value, both zero-filled.
struct NVRAM_ENV_S {
    char szName[64];
    char szValue[1024];
};
static_assert(sizeof(NVRAM_ENV_S) == 1088, "the nvram driver takes a 1088-byte record");

// What the read-back compares with when the package file may answer a second read with other
// bytes: the SHA-256 the package check took of the sub-image, and whether a partition left
// holding other bytes after the last attempt is erased (a recorder with a package key).
struct UPDATE_WRITE_CHECK_S {
    const uint8_t *pucSha256;
    bool bEraseUnchecked;
};

// Writes a sub-image straight out of the package (range ulFileOffset, ulFileLength) onto the
// device, with the tool the profile's flash type and the device's role call for. After the tool
// reports success the range is read back from the flash and compared with the sub-image (or,
// with pstCheck, with its checked digest); a difference fails the attempt, and every attempt
// after a failed one starts again from the erase. 0 on success, -1 when every attempt failed, or
// the first erase's non-zero result.
int UPDATE_WriteFlash(const char *pszDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset,
                      const UPDATE_WRITE_CHECK_S *pstCheck = nullptr);
// The same for a separately fetched image file, with the system's tool host "/bin/busybox".
int UPDATE_WriteFlashImage(const char *pszDev, const char *pszImageFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
// Checks, before anything is erased, that an image of ulFileLength bytes fits where the writer
// (the package writer, or the image writer when bImageWriter) would put it on the device: a
// NAND partition's good blocks from its start (every block's state asked of the device, the last
// page filled up), or a NOR range inside the partition of the device's role that starts on an
// erase block (for a role without a partition record: inside the whole flash, its erase blocks
// reaching no partition the layout records). pszName names the image in the refusal. 0, or -1 after
// a message naming the image, its size and the room there is. The configuration partition (never
// written) and the TV configuration's UBI volume (whose room no MTD request tells) always pass.
int UPDATE_CheckFlashRoom(const char *pszName, const char *pszDev, uint32_t ulFlashType,
                          bool bImageWriter, uint32_t ulFileLength, uint32_t ulFlashOffset);
// Keeps the blocks of pszDev from ulFrom (an erase-block boundary of the device) to its end out
// of every erase and write of the package writer: a NAND write onto that device erases only the
// blocks its image takes (in-process, bad blocks stepped over) instead of the whole partition,
// and the room check counts only the blocks before ulFrom (NOR: the range before the flash
// offset ulFlashFrom). A null device keeps nothing (the default).
void UPDATE_KeepFlashRange(const char *pszDev, uint32_t ulFrom, uint32_t ulFlashFrom);
// Kills the JFFS2 garbage-collector thread of every MTD device.
void UPDATE_KillJffs2Gc();
// Number of MTD devices listed in "/proc/mtd" (0 when it cannot be read).
int UPDATE_CountMtd();
// Sets one non-volatile variable through "/dev/hal_nvram". 0 or -1.
int SetEnvToFlash(NVRAM_ENV_S *pstEnv);
