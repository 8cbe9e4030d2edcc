#include "run/entry.h"

#include <cstdio>
#include <cstring>

#include "mtdtools/mtdtools.h"

const APPLET_ENTRY_S g_astApplets[UPDATE_APPLET_COUNT] = {
    {"update", UPDATE_Main},
    {"flashcp", FUNC_FlashcpMain},
    {"flash_eraseall", FUNC_FlashEraseallMain},
};

int (*FUNC_FindApplet(const char *pszName))(int, char **) {
    if (pszName == nullptr) return nullptr;
    for (const auto &stApplet : g_astApplets) {
        if (std::strcmp(stApplet.pszName, pszName) == 0) return stApplet.pfnMain;
    }
    return nullptr;
}

int UPDATE_Main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    std::printf("not yet\n");
    return -1;
}
