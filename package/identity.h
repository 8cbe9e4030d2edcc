// What the updater runs on: board type, boot-loader revision, root file-system kind, installed
// versions; and the compatibility and version gate in front of every update.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity of the identity texts (127 characters and the terminator).
inline constexpr size_t UPDATE_IDENT_LEN = 128;
// Capacity of the build date and time (10 and 8 characters and the terminator).
inline constexpr size_t UPDATE_BUILD_DATE_LEN = 11;
inline constexpr size_t UPDATE_BUILD_TIME_LEN = 9;
inline constexpr const char *UPDATE_UNKNOWN = "Unknown";

// The package's public version and the installed inner version, recorded by the gate.
extern char g_szImagePubVersion[UPDATE_IDENT_LEN];
extern char g_szLocalInnerVersion[UPDATE_IDENT_LEN];

// First line of /proc/board_type (out: 128 bytes). 0, or -1 with "Unknown".
int UPDATE_GetBoardType(char *pszBoardType);
// First line of /proc/uboot_rev (out: 128 bytes). 0, or -1 with "Unknown".
int UPDATE_GetUbootVersion(char *pszUbootVersion);
// 0 when the kernel command line names the file system, -1 when not or unreadable.
int UPDATE_CmdlineHasYaffs2();
int UPDATE_CmdlineHasJffs2();
int UPDATE_CmdlineHasSquashfs();
// Installed versions from /.version (pub, inner: 128 bytes; date: 11; time: 9). Outputs whose
// line is missing keep their content. 0, or -1 ("Unknown" public and inner version).
int UPDATE_GetCurrentVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                             char *pszBuildTime);
// 0 when the board type is one of the first 64 '$'-separated names of the list (19 characters
// compared), -1 otherwise. The list is read up to its first NUL, at most 1792 bytes.
int UPDATE_CheckBoardCompatible(const char *pszCompatList, const char *pszBoardType);
// The fields of a package's version text: inner version $ skipped $ public version $ checksum.
struct UPDATE_VERSION_FIELDS_S {
    char szInner[UPDATE_IDENT_LEN];  // at most 128 characters are used
    char szSkipped[33];              // at most 32, read by nothing
    char szPub[UPDATE_IDENT_LEN];
    char szCrc[17];         // at most 16
    unsigned uiFieldCount;  // fields present, 0 to 4 (further fields are ignored)
};
// Splits a version text (at most 256 bytes are read), cutting it in place at every '$' passed.
void UPDATE_SplitVersionText(char *pszVersion, UPDATE_VERSION_FIELDS_S *pstFields);
// The gate: 0 to go on, -2 installed version unreadable or package not newer, -3 board not
// compatible. Cuts the version text (256 bytes) and the compatibility list (1792) in place at the
// '$' it passes; stores the expected package checksum in *puCrcNum when the text carries one.
int UPDATE_CheckUpdateValid(uint16_t ForceFlag, char *pszVersion, char *pszCompatList,
                            uint32_t *puCrcNum);
