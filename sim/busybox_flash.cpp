// updsim-busybox: the recorder's busybox with the flash applets a device's busybox carries.
// "busybox flashcp ..." and "busybox flash_eraseall ..." (or links of those names) run the
// applets of the recorder's updater ("/bin/update"); every other applet runs this machine's
// busybox with the same words. Install it at /bin/busybox of a recorder (updsim create --tool
// /bin/busybox=build/sim/updsim-busybox) to run the debug mode's single-image writer.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string BaseName(const char *pszPath) {
    const char *pszSlash = std::strrchr(pszPath, '/');
    return pszSlash ? pszSlash + 1 : pszPath;
}

bool IsFlashApplet(const std::string &strName) {
    return strName == "flashcp" || strName == "flash_eraseall";
}

}  // namespace

int main(int argc, char **argv) {
    std::string strName = argc > 0 ? BaseName(argv[0]) : "busybox";
    std::vector<char *> apszArgs(argv, argv + argc);
    apszArgs.push_back(nullptr);
    const char *pszRoot = std::getenv("UPDATE_DEVICE_ROOT");
    bool bFlash = IsFlashApplet(strName) ||
                  (strName == "busybox" && argc > 1 && IsFlashApplet(BaseName(argv[1])));
    if (bFlash) {
        if (pszRoot == nullptr || pszRoot[0] != '/') {
            std::fprintf(stderr,
                         "busybox: the flash applets run only inside a simulated recorder\n");
            return 127;
        }
        std::string strUpdate = std::string(pszRoot) + "/bin/update";
        std::vector<char *> apszUpdate;
        std::string strArgv0 = "/bin/update";
        apszUpdate.push_back(strArgv0.data());
        for (int i = strName == "busybox" ? 1 : 0; i < argc; ++i) apszUpdate.push_back(argv[i]);
        apszUpdate.push_back(nullptr);
        execv(strUpdate.c_str(), apszUpdate.data());
        std::fprintf(stderr, "busybox: %s: %s\n", strUpdate.c_str(), std::strerror(errno));
        return 127;
    }
    for (const char *pszBusybox : {"/bin/busybox", "/usr/bin/busybox"}) {
        char szSelf[4096];
        ssize_t iLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        szSelf[iLen > 0 ? iLen : 0] = '\0';
        char szTarget[4096];
        if (realpath(pszBusybox, szTarget) == nullptr || std::strcmp(szTarget, szSelf) == 0)
            continue;
        execv(pszBusybox, apszArgs.data());
    }
    std::fprintf(stderr, "busybox: this machine has no busybox\n");
    return 127;
}
