// Instruction count of a signed package's way to its verdict on ARM, run under qemu-arm with
// bench/insn_count_plugin.so by bench/update_arm_bench.sh.
//
//   update_insn_bench ROOT local            the verdict of ROOT/data/Program.bin
//   update_insn_bench ROOT cloud URL        the cloud download of URL into ROOT/tmp/Program.bin,
//                                           then its verdict
//
// ROOT stands for the recorder's "/" with its package key in /etc/update/keys (the signature is
// checked) and needs /tmp, /var/log, /bin/sh and /bin/rm for the download. Between the markers
// runs exactly the updater's code: the download (libcurl and TLS, the progress files) and the
// verdict (one read, checksum and signature). The expected checksum is computed before the
// first marker from ROOT/data/Program.bin, the same bytes. Prints "verdict=N signature=good|..."
// and fails unless the package passed with a good signature.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquire/http.h"
#include "acquire/progress.h"
#include "bench/insn_bench.h"
#include "common/log.h"
#include "package/reader.h"
#include "package/verdict.h"
#include "platform/device.h"

int main(int argc, char **argv) {
    const bool bCloud = argc == 4 && std::strcmp(argv[2], "cloud") == 0;
    if (!bCloud && !(argc == 3 && std::strcmp(argv[2], "local") == 0)) {
        std::fprintf(stderr, "usage: update_insn_bench ROOT local | ROOT cloud URL\n");
        return 2;
    }
    setenv("UPDATE_DEVICE_ROOT", argv[1], 1);
    unsetenv("UPDATE_SIM_SLEEP_SCALE");
    PLATFORM_ReloadDeviceRoot();
    UPDATE_ResetProgressState();
    UPDATE_OpenLog("/var/log/update.log");

    const std::string strLocal = PLATFORM_MapPath("/data/Program.bin");
    UPDATE_PKG_VERDICT_S stExpected;
    int iFd = ::open(strLocal.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0 || UPDATE_ReadPackageOnceFd(iFd, UPDATE_SIG_KEYRING_S{}, &stExpected) != 0) {
        std::fprintf(stderr, "update_insn_bench: cannot read %s\n", strLocal.c_str());
        return 1;
    }
    const uint32_t ulCrc = stExpected.ulCrc;
    const off_t llSize = ::lseek(iFd, 0, SEEK_END);
    ::close(iFd);

    UPDATE_PACKAGE_READ_S stRead{};
    Mark(kMarkBegin, 0, 0);
    int iDownload = bCloud ? UPDATE_CloudDownload(argv[3]) : 0;
    int iVerdict = iDownload == 0 ? UPDATE_ReadPackageVerdict(bCloud ? "/tmp/Program.bin"
                                                                     : "/data/Program.bin",
                                                              ulCrc, &stRead)
                                  : -1;
    Mark(kMarkEnd, 0, static_cast<long>(llSize));
    const bool bGood = stRead.stSig.enSig == UPDATE_SIG_GOOD;
    std::printf("download=%d verdict=%d bytes=%llu signature=%s\n", iDownload, iVerdict,
                static_cast<unsigned long long>(stRead.ullSize), bGood ? "good" : "not-good");
    UPDATE_CloseLog();
    return iDownload == 0 && iVerdict == 0 && bGood ? 0 : 1;
}
