// The single-copy rescue scheme: a rescue system in flash that updates never write, and a
// boot-loader variable set before the first erase and cleared after the last verified write, so
// that a boot after a power cut starts the rescue system. Opt-in: without the set-up file
// "/etc/update/rescue.conf" nothing here changes anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/install.h"

inline constexpr const char *UPDATE_RESCUE_CONF = "/etc/update/rescue.conf";
// The secrets of the interrupted request (its password and address), which never go into the
// environment: a root-only file on the configuration file system, which the rescue system
// mounts and no whole-system update erases.
inline constexpr const char *UPDATE_RESCUE_SECRET = "/var/runtime/update/rescue.secret";

// The set-up a firmware engineer provides: where the rescue image lies (a range of one partition
// of the profile) and the boot-loader variable with its value while the flash is being written.
struct UPDATE_RESCUE_S {
    bool bPresent;
    char szDev[32];     // "/dev/mtd4"
    uint32_t ulOffset;  // the range on that partition, on erase-block boundaries
    uint32_t ulSize;
    char szVariable[64];   // "upd_state"
    char szValue[64];      // "progress"
    uint32_t ulEraseSize;  // of the partition (its layout record)
    uint32_t ulFlashFrom;  // the range's start in the whole flash
    unsigned uiRole;       // the partition's role
};

// Reads the set-up. 0 with bPresent false when there is no file; 0 with bPresent true when it
// names a range inside a partition of this profile; -1 after a message naming the fault (an
// unknown or missing key, a malformed value, a device the profile lacks, a range outside its
// partition or off its erase blocks). Nothing is written.
int UPDATE_LoadRescue(UPDATE_RESCUE_S *pstRescue);
// Checks a boot image (uImage: 64-byte big-endian header, magic 0x27051956, the header's CRC-32
// with its own field zeroed, the data's CRC-32 over the size it names) in ulLen bytes. 0, or -1
// with the reason in pszWhy (ulWhyLen bytes).
int UPDATE_CheckBootImage(const unsigned char *pucImage, size_t ulLen, char *pszWhy,
                          size_t ulWhyLen);
// Before anything is erased: the recorder must have two environment copies (a power cut while
// a single copy is rewritten leaves no valid environment); the rescue range must stay out of
// everything the request writes (the environment copies, the configuration partition's erase,
// the volume update), its blocks must be good, and it must hold a valid boot image. Keeps the
// range out of the flash writer's erases and room (UPDATE_KeepFlashRange), so the admission that
// follows refuses an image that would reach it. 0, or -1 after a message that names the fault
// and says nothing was written.
int UPDATE_AdmitRescue(const UPDATE_RESCUE_S *pstRescue, const UPDATE_PARAM_S *pstParam);
// Records the request for the rescue system and sets the variable: the password and the cloud
// address go to UPDATE_RESCUE_SECRET (mode 0600), then one power-safe rewrite of both environment
// copies (install/env.h) sets the variable to its value and VARIABLE_req to the request's other
// words (a blank or backslash inside a word escaped by a backslash). 0, or the failing step's
// result.
int UPDATE_MarkRescue(const UPDATE_RESCUE_S *pstRescue, const UPDATE_PARAM_S *pstParam);
// Removes the variable and the request from both copies the same way, then the secrets file;
// called only after the last verified write. 0, or the rewrite's result.
int UPDATE_ClearRescue(const UPDATE_RESCUE_S *pstRescue);
// The rescue system's job (`update -resume`): with the set-up present and its variable set, the
// recorded request with its secrets is run again by this executable (as "-r": the run reboots
// the recorder at its end), which fetches the package again, completes the update and removes
// the variable. 0 when there is nothing to resume; else the run's exit status, or -1 after a
// message when the set-up, the environment or the request cannot be read.
int UPDATE_ResumeRescue();
