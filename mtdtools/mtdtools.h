// The built-in MTD tools, run as applets of the updater's executable.
#pragma once

// flashcp [-h] [-g offset] [-l length] [-o flash offset] file device
int FUNC_FlashcpMain(int argc, char **argv);
// flash_eraseall device
int FUNC_FlashEraseallMain(int argc, char **argv);
