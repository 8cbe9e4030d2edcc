// The admission of an installation: before a pass erases anything, everything the pass is about
// to take from the package and put on the flash is checked in one step.
//
// One read of the package gives its verdict (its checksum and, on a recorder with a package key,
// its signature; forced or not); then every sub-image the pass writes must lie inside the
// package, be present, and fit where the flash writer puts it (a NAND partition's good blocks, a
// NOR partition's range), and the OEM archive and the packaged updater the pass unpacks must lie
// inside the package. A pass handed over to the updater carried in the package takes only that
// updater from the package here (its range and the checksum are checked); the launched updater
// admits what it writes itself. The flash tools are given argument vectors, so no command of a
// pass has a length limit left to check.
#pragma once

#include <cstdint>

#include "install/install.h"
#include "package/verdict.h"

// One pass of the run type given (as UPDATE_InstallPass runs it). 0: admitted. -4: the package
// cannot be read or its checksum differs ("update check crc failed." is logged), or its signature
// is refused ("update check signature failed: REASON."); the fetched package and the progress
// files are removed. -1: a sub-image is refused; its message names it,
// its size and the room there is.
int UPDATE_AdmitPass(UPDATE_INSTALL_S *pstInstall, uint32_t ulRunType);
// Every pass UPDATE_InstallAll runs for the record's request, in one step with one read; same
// results. With a record to fill (pstChecked), that read is the run's one checked read: the
// record then names the source every consumer reads (pszBinFile is set to it) and the passes'
// admissions check their images against it without reading the package again.
int UPDATE_AdmitInstall(UPDATE_INSTALL_S *pstInstall);
// The staging path's admission: the package's one checked read, with the packaged updater as
// the only thing taken from it (pstChecked must be given). Same results.
int UPDATE_AdmitUpdater(UPDATE_INSTALL_S *pstInstall);
// The SHA-256 a consumer compares the bytes it reads of this entry with: null when the source
// holds the checked bytes (the run's folder), else the digest the check took.
const uint8_t *UPDATE_CheckedDigest(const UPDATE_INSTALL_S *pstInstall,
                                    const UPDATE_FILE_INFO_S *pstEntry);
// The end of a package that failed its check, for every check of it (the admission, the
// packaged updater's launch): a line is logged, the fetched package and the progress files are
// removed, and -4 is returned. The line is pszWhy when given; otherwise "update check crc
// failed." unless a refused signature has said why itself. iVerdict and pstRead are the package
// check's result and read; -1 and null when not even the checksum the head expects could be read.
int UPDATE_RefusePackage(int iVerdict, const UPDATE_PACKAGE_READ_S *pstRead,
                         const char *pszWhy = nullptr);
