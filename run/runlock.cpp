#include "run/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/device.h"

namespace {

// The inherited descriptor is the lock file's, and its open file holds the lock: flock on a
// descriptor whose open file holds the lock succeeds at once, while any other open of the file
// finds the lock taken. (A descriptor of the file that holds nothing takes the lock here, when
// nobody else has it.)
bool HoldsLock(int iFd) {
    struct stat stFd {};
    struct stat stFile {};
    if (fstat(iFd, &stFd) != 0 || PLATFORM_Stat(UPDATE_LOCK_FILE, &stFile) != 0) return false;
    if (stFd.st_dev != stFile.st_dev || stFd.st_ino != stFile.st_ino) return false;
    return flock(iFd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

UPDATE_RUN_LOCK_E UPDATE_TakeRunLock() {
    if (const char *pszHanded = std::getenv(UPDATE_LOCK_ENV)) {
        int iFd = -1;
        long lOwner = 0;
        char cEnd = 0;
        if (std::sscanf(pszHanded, "%d:%ld%c", &iFd, &lOwner, &cEnd) == 2 && iFd >= 0 &&
            HoldsLock(iFd)) {
            return lOwner == static_cast<long>(getpid()) ? UPDATE_RUN_LOCK_E::TAKEN
                                                         : UPDATE_RUN_LOCK_E::HANDED_ON;
        }
        // Not a lock this process holds: decided below like any other start.
        unsetenv(UPDATE_LOCK_ENV);
    }
    int iFd = PLATFORM_Open(UPDATE_LOCK_FILE, O_RDWR | O_CREAT, 0644);
    if (iFd < 0) return UPDATE_RUN_LOCK_E::NONE;
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        int iErr = errno;
        close(iFd);
        return iErr == EWOULDBLOCK ? UPDATE_RUN_LOCK_E::BUSY : UPDATE_RUN_LOCK_E::NONE;
    }
    // Kept open across exec: the re-execution from RAM and a launched updater inherit it.
    fcntl(iFd, F_SETFD, 0);
    char szHanded[48];
    std::snprintf(szHanded, sizeof(szHanded), "%d:%ld", iFd, static_cast<long>(getpid()));
    setenv(UPDATE_LOCK_ENV, szHanded, 1);
    return UPDATE_RUN_LOCK_E::TAKEN;
}

void UPDATE_PrintRunning() {
    std::printf("Update is running, please wait.\n");
    std::fflush(stdout);
}
