// Until the flash tools are built in, their applet words fail clearly.
#include <cstdio>

#include "mtdtools/mtdtools.h"

int FUNC_FlashcpMain(int, char **) {
    std::fprintf(stderr, "update: flashcp is not built into this updater yet\n");
    return 1;
}

int FUNC_FlashEraseallMain(int, char **) {
    std::fprintf(stderr, "update: flash_eraseall is not built into this updater yet\n");
    return 1;
}
