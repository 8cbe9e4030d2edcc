// Runs the package fetch and head read of the updater on a simulated recorder, for the
// acquisition tests (the whole update worker is not needed to reach them):
//
//   acquire_driver ROOT KIND REMOTE USER PASSWORD FILE URL
//
// Prints "result=N" and the version text read from the package head.
#include <cstdio>
#include <cstdlib>

#include "acquire/fetch.h"
#include "acquire/progress.h"
#include "common/log.h"
#include "platform/device.h"

int main(int argc, char **argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s ROOT KIND REMOTE USER PASSWORD FILE URL\n", argv[0]);
        return 2;
    }
    setenv("UPDATE_DEVICE_ROOT", argv[1], 1);
    PLATFORM_ReloadDeviceRoot();
    UPDATE_ResetProgressState();
    UPDATE_OpenLog("/var/log/update.log");
    char szVersion[256] = {0};
    char szCompat[1792] = {0};
    int iRet = UPDATE_GetVersionHead(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4],
                                     argv[5], argv[6], argv[7], szVersion, szCompat);
    std::printf("result=%d\nversion=%.*s\n", iRet, 256, szVersion);
    UPDATE_CloseLog();
    return 0;
}
