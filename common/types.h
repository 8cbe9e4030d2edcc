// The update request, its type bits and the updater's fixed constants.
#pragma once

#include <cstdint>

#ifndef UPDATE_PLATFORM_KEY
#define UPDATE_PLATFORM_KEY 0
#endif
#ifndef UPDATE_FTP_PASSWORD_DEFAULT
#define UPDATE_FTP_PASSWORD_DEFAULT "admin"
#endif

inline constexpr const char *UPDATE_VERSION = "v2.01";
// What logs show instead of a password.
inline constexpr const char *UPDATE_PASSWORD_MASK = "******";

// UpdateType bits.
inline constexpr uint16_t UPDATE_TYPE_KERNEL = 0x0001;
inline constexpr uint16_t UPDATE_TYPE_PROGRAM = 0x0002;
inline constexpr uint16_t UPDATE_TYPE_UBOOT = 0x0004;
inline constexpr uint16_t UPDATE_TYPE_CONFIG = 0x0008;
inline constexpr uint16_t UPDATE_TYPE_BOOTLOGO = 0x0010;
inline constexpr uint16_t UPDATE_TYPE_ACTIVEX = 0x0020;
inline constexpr uint16_t UPDATE_FLAG_HANDOVER = 0x0040;
inline constexpr uint16_t UPDATE_TYPE_OEM = 0x0080;
inline constexpr uint16_t UPDATE_TYPE_SLAVE_UBOOT = 0x0100;
inline constexpr uint16_t UPDATE_TYPE_SLAVE_KERNEL = 0x0200;
inline constexpr uint16_t UPDATE_TYPE_SLAVE_PROGRAM = 0x0400;
inline constexpr uint16_t UPDATE_TYPE_TVCONFIG = 0x0800;
inline constexpr uint16_t UPDATE_TYPE_ALL = 0x00a3;

// Transfer kinds.
inline constexpr uint16_t UPDATE_TRANS_TFTP = 0;
inline constexpr uint16_t UPDATE_TRANS_FTP = 1;
inline constexpr uint16_t UPDATE_TRANS_LOCAL = 3;
inline constexpr uint16_t UPDATE_TRANS_CLOUD = 5;
// A second TFTP kind, which only the single-image debug mode accepts.
inline constexpr uint16_t UPDATE_TRANS_TFTP_ALT = 4;

// Informational kinds.
inline constexpr uint16_t UPDATE_SHOW_INNER = 0;
inline constexpr uint16_t UPDATE_SHOW_VERSION = 20;
inline constexpr uint16_t UPDATE_SHOW_USAGE = 30;

inline constexpr unsigned UPDATE_ADDR_LEN = 32;
inline constexpr unsigned UPDATE_PATH_LEN = 512;
inline constexpr unsigned UPDATE_URL_LEN = 256;
inline constexpr unsigned UPDATE_CMD_LEN = 512;

// A type word and the type bits it stands for: the words the command line accepts, the words a
// relaunch spells.
struct UPDATE_TYPE_WORD_S {
    const char *pszWord;
    uint16_t usBits;
};

struct UPDATE_PARAM_S {
    uint16_t UpdateType;
    uint16_t ShowType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    uint16_t FixFlag;
    uint16_t FixValue;
    char remote[UPDATE_ADDR_LEN];
    char user[UPDATE_ADDR_LEN];
    char password[UPDATE_ADDR_LEN];
    char path[UPDATE_PATH_LEN];
    char url[UPDATE_URL_LEN];
};

// Fixed device paths.
inline constexpr const char *UPDATE_LOG_FILE = "/var/log/update.log";
inline constexpr const char *UPDATE_RECORD_FILE = "/var/runtime/log/update_record.log";
inline constexpr const char *UPDATE_TMP_DIR = "/tmp";
inline constexpr const char *UPDATE_LOCAL_BIN = "/tmp/Program.bin";
// The package's file name, in a local directory and on a server.
inline constexpr const char *UPDATE_PACKAGE_NAME = "Program.bin";
inline constexpr const char *UPDATE_MEM_UPDATER = "/tmp/memupdate";
inline constexpr const char *UPDATE_PKG_UPDATER = "/tmp/busybox";
inline constexpr const char *UPDATE_PS_RESULT = "/tmp/psResult";
inline constexpr const char *UPDATE_RATE_FILE = "/tmp/update_rate.log";
inline constexpr const char *UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";
inline constexpr const char *UPDATE_RESET_NODE = "/proc/rmc/test";
