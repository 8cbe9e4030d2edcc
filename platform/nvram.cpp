#include "platform/nvram.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/device.h"

namespace {

bool AppendLocked(int iFd, const std::string &strLine) {
    while (::flock(iFd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    bool bOk = ::lseek(iFd, 0, SEEK_END) >= 0 &&
               ::write(iFd, strLine.data(), strLine.size()) == static_cast<ssize_t>(strLine.size());
    ::flock(iFd, LOCK_UN);
    return bOk;
}

// A journal word: quoted when it holds blanks, quotes or backslashes (or is empty).
std::string JournalWord(const std::string &strWord) {
    bool bPlain = !strWord.empty() && strWord.find_first_of(" \t\"\\\n") == std::string::npos;
    if (bPlain) return strWord;
    std::string strQuoted = "\"";
    for (char c : strWord) {
        if (c == '"' || c == '\\') strQuoted += '\\';
        strQuoted += c;
    }
    return strQuoted + "\"";
}

}  // namespace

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
    std::string strVar = std::string(pszName, strnlen(pszName, PLATFORM_NVRAM_NAME_LEN)) + "=" +
                         std::string(pszValue, strnlen(pszValue, PLATFORM_NVRAM_VALUE_LEN));
    if (!AppendLocked(iFd, strVar + "\n")) {
        errno = EIO;
        return -1;
    }
    const std::string &strRoot = PLATFORM_DeviceRoot();
    if (!strRoot.empty()) {
        std::string strJournal = strRoot + "/sim/journal.log";
        int iJournal = ::open(strJournal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (iJournal >= 0) {
            AppendLocked(iJournal, "/dev/hal_nvram " + JournalWord(strVar) + "\n");
            ::close(iJournal);
        }
    }
    return 0;
}
