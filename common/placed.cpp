#include "common/placed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/fd.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

namespace {

struct PlacedFile {
    uint64_t ullDev, ullIno, ullSize;
    int64_t llMtimeNs, llCtimeNs;
    bool operator==(const PlacedFile &) const = default;
};

PlacedFile IdOf(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The files this process placed, by device path (the worker and the main thread both place).
std::mutex g_stLock;
std::map<std::string, PlacedFile> g_mapPlaced;

// The kernel's name of the running executable: the file itself, even when its path now names
// another one.
constexpr const char *kSelfExe = "/proc/self/exe";
constexpr size_t kCopyBufLen = 64 * 1024;

}  // namespace

int UPDATE_RemoveLeftover(const char *pszDevPath) {
    {
        std::lock_guard<std::mutex> stLock(g_stLock);
        g_mapPlaced.erase(pszDevPath);
    }
    struct stat st {};
    if (PLATFORM_Lstat(pszDevPath, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (PLATFORM_Unlink(pszDevPath) == 0 || errno == ENOENT) return 0;
    // A folder in the program's place.
    if (S_ISDIR(st.st_mode) && ::rmdir(PLATFORM_MapPath(pszDevPath).c_str()) == 0) return 0;
    return -1;
}

void UPDATE_NotePlaced(const char *pszDevPath) {
    struct stat st {};
    std::lock_guard<std::mutex> stLock(g_stLock);
    if (PLATFORM_Lstat(pszDevPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_mapPlaced.erase(pszDevPath);
        return;
    }
    g_mapPlaced[pszDevPath] = IdOf(st);
}

bool UPDATE_IsPlaced(const char *pszDevPath) {
    struct stat st {};
    if (PLATFORM_Lstat(pszDevPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct stat stSelf {};
    if (::stat(kSelfExe, &stSelf) == 0 && stSelf.st_dev == st.st_dev && stSelf.st_ino == st.st_ino)
        return true;
    std::lock_guard<std::mutex> stLock(g_stLock);
    auto it = g_mapPlaced.find(pszDevPath);
    return it != g_mapPlaced.end() && it->second == IdOf(st);
}

int UPDATE_PlaceOwnCopy(const char *pszDevPath) {
    if (UPDATE_RemoveLeftover(pszDevPath) != 0) return -1;
    UniqueFd fdIn(::open(kSelfExe, O_RDONLY | O_CLOEXEC));
    if (!fdIn) return -1;
    // O_EXCL and O_NOFOLLOW: a file or link that appears in between is not written through.
    UniqueFd fdOut(PLATFORM_Open(pszDevPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755));
    if (!fdOut) return -1;
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[kCopyBufLen]);
    bool bOk = pucBuf != nullptr;
    while (bOk) {
        const ssize_t n = PLATFORM_Read(fdIn.Get(), pucBuf.get(), kCopyBufLen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        bOk = PLATFORM_WriteFull(fdOut.Get(), pucBuf.get(), static_cast<size_t>(n));
    }
    const int iErr = errno;
    if (fdOut.Close() != 0) bOk = false;
    if (!bOk) {
        PLATFORM_Unlink(pszDevPath);
        errno = iErr != 0 ? iErr : EIO;
        return -1;
    }
    // The mode the file was made with may have lost bits to the umask.
    PLATFORM_Chmod(pszDevPath, 0755);
    UPDATE_NotePlaced(pszDevPath);
    return 0;
}
