// The relaunch of a second updater: the encoders that turn a request back into command words, and
// the launch of the packaged updater "/tmp/busybox" with those words. Both the staging path of the
// run and the install pass's hand-over start a second updater, so this sits below both.
#pragma once

#include <cstddef>

#include "common/types.h"

// Capacity of the parameter text the encoders build (511 characters and the terminator).
inline constexpr size_t UPDATE_PARA_LEN = 512;

// Appends the type word of an exact type value ("uImage ", "all ", ...); a value without a word
// appends "all " unless bNoDefault is set.
void UPDATE_EncodeType(unsigned int uiType, int bNoDefault, char *pszUpdatePara);
// Appends " -f" when forced, then " -r" or " -w".
void UPDATE_EncodeFlags(unsigned int uiForceFlag, unsigned int uiRebootFlag, char *pszUpdatePara);
// The parameter text of the staging relaunch: the type word without the hand-over bit, "-f ",
// "-w " and the passed-on words.
void UPDATE_EncodePara(const UPDATE_PARAM_S *pstParam, const char *pszExtraPara,
                       char *pszUpdatePara);

// Makes "/tmp/busybox" executable and runs it as "update -local DIR WORDS... -loop", each word of
// the parameter text a separate argument (no shell). 0 when it ended with exit code 0; otherwise
// its exit code, or -1 when it could not be started or was killed.
int UPDATE_LaunchUpdate(const char *pszPackageDir, const char *pszUpdatePara);
