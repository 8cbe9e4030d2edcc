// Runs the updater's cloud download once on a scratch device root and reports its rate.
//
//   http_bench_driver URL ROOT [--no-pause]
//
// ROOT is a directory standing for the recorder's "/" (it needs /tmp, /bin/sh and /bin/rm).
// --no-pause replaces the 1 ms pause after every chunk by nothing, to show what the pause costs.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "acquire/http.h"
#include "acquire/progress.h"
#include "common/log.h"
#include "platform/device.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL ROOT [--no-pause]\n", argv[0]);
        return 2;
    }
    bool bNoPause = argc > 3 && std::strcmp(argv[3], "--no-pause") == 0;
    setenv("UPDATE_DEVICE_ROOT", argv[2], 1);
    unsetenv("UPDATE_SIM_SLEEP_SCALE");
    PLATFORM_ReloadDeviceRoot();
    UPDATE_ResetProgressState();
    UPDATE_OpenLog("/var/log/update.log");

    std::atomic<unsigned long long> ullPauses{0};
    PLATFORM_SetSleepHook([&](unsigned long long ullMicro) {
        ++ullPauses;
        if (!bNoPause) std::this_thread::sleep_for(std::chrono::microseconds(ullMicro));
    });
    auto tStart = std::chrono::steady_clock::now();
    int iRet = UPDATE_CloudDownload(argv[1]);
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    struct stat stStat {};
    long long llBytes =
        ::stat(PLATFORM_MapPath("/tmp/Program.bin").c_str(), &stStat) == 0 ? stStat.st_size : -1;
    std::printf("result=%d bytes=%lld seconds=%.3f pauses=%llu\n", iRet, llBytes, dSeconds,
                ullPauses.load());
    UPDATE_CloseLog();
    return iRet == 0 ? 0 : 1;
}
