// The OEM customisation archive of a package: unpacked into /tmp/oem, its manufacturer
// information adapted to this device, then everything handed to the device's loading tools.
#pragma once

// The working folder the archive's "oem/" entries land in, and the files it may hold.
inline constexpr const char *UPDATE_OEM_DIR = "/tmp/oem";
inline constexpr const char *UPDATE_OEM_MANUINFO = "/tmp/oem/manuinfo.txt";
inline constexpr const char *UPDATE_OEM_MANUINFO_TMP = "/tmp/oem/manuinfoTmp.txt";
inline constexpr const char *UPDATE_OEM_CFGINFO = "/tmp/oem/cfginfo.txt";
inline constexpr const char *UPDATE_OEM_LOGO = "bootlogo_non.gz";
inline constexpr const char *UPDATE_OEM_RES = "res.zip";
inline constexpr const char *UPDATE_OEM_RES_ARCHIVE = "res_compress.tar.gz";
inline constexpr const char *UPDATE_NVRAM_FILE = "/proc/nvram";

// The whole OEM installation from the archive. Non-zero only when the archive cannot be unpacked
// (or is refused because an entry would land outside /tmp); failures of the later steps are
// logged and end in 0.
int UPDATE_LoadCustom(const char *pszCustomFile);
// 0 when the file is absent; otherwise the result of the adaptation or of the loading tool.
int UPDATE_LoadManuInfo(const char *pszManuInfoFile);
// Copies the manufacturer information, replacing the device identity lines with this device's
// lines from /proc/nvram. 0 or -1.
int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile);
// 0 when the file is absent; otherwise the loading tool's result.
int UPDATE_LoadCfgInfo(const char *pszCfgInfoFile);
// The boot logo (a file name in /tmp/oem): 0 when absent; otherwise the result of flash_tool.
int UPDATE_LoadLogoFile(const char *pszName);
// The resource archive (a file name in /tmp/oem): 0 when absent; otherwise flash_tool's result.
int UPDATE_LoadResFile(const char *pszName);
