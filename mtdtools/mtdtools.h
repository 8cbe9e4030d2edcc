// The built-in MTD tools, run as applets of the updater's executable.
#pragma once

// flashcp: copies a byte range of a file into an MTD device (erase, write, verify). Its words are
// those of its usage text below, the only description of them: -g the file offset, -l the length
// (0 or none: the whole file), -o the flash offset, each a number in base 0, then the file and the
// device. Any other option (-h, and -v, which the text names and the tool does not take) prints
// the text and ends with status 1.
inline constexpr const char *FUNC_FLASHCP_USAGE =
    "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n";
int FUNC_FlashcpMain(int argc, char **argv);
// flash_eraseall device
int FUNC_FlashEraseallMain(int argc, char **argv);
