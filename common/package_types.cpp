/*
 * Names the sub-images by bit number, so the order matters: bit 6 is "Update.bin".
 */
#include "common/package_types.h"

const char *const g_apszFileName[UPDATE_FILE_NAME_COUNT] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};
