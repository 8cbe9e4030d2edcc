/*
 * Carries one nvram request to its destination, chosen by the type of the open descriptor: a
 * character device gets the real ioctl, while a regular file accepts only the set request and gets
 * a text line appended.
 */
#include "platform/nvram.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/device.h"
#include "platform/journal.h"

int PLATFORM_NvramIoctl(int iFd, unsigned long ulRequest, void *pArg) {
    struct stat stStat {};
    if (::fstat(iFd, &stStat) != 0) return -1;
    if (S_ISCHR(stStat.st_mode)) return ::ioctl(iFd, ulRequest, pArg);
    if (!S_ISREG(stStat.st_mode) || ulRequest != PLATFORM_NVRAM_SET) {
        errno = ENOTTY;
        return -1;
    }
    if (pArg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const auto *pszName = static_cast<const char *>(pArg);
    const char *pszValue = pszName + PLATFORM_NVRAM_NAME_LEN;
    // Either field may fill its whole width without a terminator, so strnlen bounds each read.
    std::string strVar = std::string(pszName, strnlen(pszName, PLATFORM_NVRAM_NAME_LEN)) + "=" +
                         std::string(pszValue, strnlen(pszValue, PLATFORM_NVRAM_VALUE_LEN));
    if (PLATFORM_AppendLockedFd(iFd, strVar + "\n") != 0) {
        errno = EIO;
        return -1;
    }
    PLATFORM_Journal({"/dev/hal_nvram", strVar});
    return 0;
}
