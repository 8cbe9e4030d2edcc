// Entry-name check of an OEM archive before it is unpacked into /tmp.
#pragma once

#include <cstddef>

// 0 when the entry name stays inside the folder it is unpacked into: not empty, not absolute, no
// NUL byte, and no ".." that climbs above the folder ('/' and '\' both count as separators).
int UPDATE_CheckZipEntryName(const char *pszName, size_t ulLen);

// Reads the zip archive at the device path and checks every entry it holds, both as the central
// directory lists them and as the local headers follow each other from the start of the file
// (the order in which busybox unzip extracts them). Returns 0 when the archive is well formed and
// every entry is a plain file or folder with a safe name; -1 otherwise (not a zip, truncated,
// inconsistent, ZIP64, a symbolic link or an unsafe name), with the reason in the log file.
int UPDATE_CheckZipArchive(const char *pszDevPath);
