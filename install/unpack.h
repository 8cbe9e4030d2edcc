// The unpacking of a checked sub-image, for the OEM archive of a pass and for the packaged
// updater of a hand-over.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/package_types.h"

// Unpacks a sub-image of the checked source into the run's folder, where nothing else can change
// it (with pucChecked: the bytes copied must have that SHA-256), gives it the mode and moves it
// by a rename to pszTarget (a fixed path in /tmp, which then holds a file of this user that
// nobody else can change or replace). 0, or -1 after a message.
int UPDATE_UnpackChecked(const char *pszBinFile, const UPDATE_FILE_INFO_S *pstEntry,
                         const uint8_t *pucChecked, const char *pszTarget, mode_t mode);
