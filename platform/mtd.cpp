/*
 * Routes each flash request by what its descriptor names at that moment: a character device goes
 * to the kernel, a described regular file to the emulation, and other files get a plain call or an
 * error. No table is kept here; the descriptor is examined anew per request, and the stat result
 * is handed on so the emulation can match its own entry by device and inode.
 */
#include "platform/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device.h"
#include "platform/fault.h"

namespace {

int Fail(int iErr) {
    errno = iErr;
    return -1;
}

enum class NodeKind { CHAR, EMULATED, OTHER, BAD };

NodeKind KindOf(int iFd, struct stat *pstStat) {
    if (::fstat(iFd, pstStat) != 0) return NodeKind::BAD;
    if (S_ISCHR(pstStat->st_mode)) return NodeKind::CHAR;
    if (S_ISREG(pstStat->st_mode) && PLATFORM_EmuIsDevice(iFd, *pstStat)) return NodeKind::EMULATED;
    return NodeKind::OTHER;
}

}  // namespace

int PLATFORM_MtdOpen(const char *pszDevPath, int iFlags) {
    if (pszDevPath == nullptr) return Fail(EFAULT);
    // Decided before the open, because the flags depend on it.
    bool bEmulated = PLATFORM_EmuIsDescribed(PLATFORM_MapPath(pszDevPath));
    // Writes to an emulated device are complete when write() returns, as on the kernel's MTD
    // devices, so O_SYNC would only slow the host's file system down.
    if (bEmulated) iFlags &= ~O_SYNC;
    int iFd = PLATFORM_Open(pszDevPath, iFlags);
    if (iFd >= 0 && bEmulated) PLATFORM_EmuAttach(iFd);
    return iFd;
}

int PLATFORM_MtdClose(int iFd) {
    // Detach comes first: once closed, the number could be reused by another thread, whose entry
    // would then be dropped.
    PLATFORM_EmuDetach(iFd);
    return ::close(iFd);
}

bool PLATFORM_MtdIsDevice(int iFd) {
    struct stat stStat {};
    NodeKind enKind = KindOf(iFd, &stStat);
    return enKind == NodeKind::CHAR || enKind == NodeKind::EMULATED;
}

int PLATFORM_MtdIoctl(int iFd, unsigned long ulRequest, void *pArg) {
    if (ulRequest == MEMERASE || ulRequest == MEMERASE64) {
        // Counted before the node is examined, so an erase on a plain file also uses up the armed
        // count.
        if (int iErr = PLATFORM_CheckFdFault(PLATFORM_FAULT_E::MTD_ERASE, iFd)) return Fail(iErr);
    }
    struct stat stStat {};
    switch (KindOf(iFd, &stStat)) {
    case NodeKind::CHAR: return ::ioctl(iFd, ulRequest, pArg);
    case NodeKind::EMULATED: return PLATFORM_EmuIoctl(iFd, stStat, ulRequest, pArg);
    case NodeKind::OTHER: return Fail(ENOTTY);
    case NodeKind::BAD:
    default: return Fail(EBADF);
    }
}

ssize_t PLATFORM_MtdRead(int iFd, void *pBuf, size_t ulLen) {
    struct stat stStat {};
    if (KindOf(iFd, &stStat) == NodeKind::EMULATED)
        return PLATFORM_EmuRead(iFd, stStat, pBuf, ulLen);
    // Plain files are read too, and a bad descriptor gets its errno from the read itself.
    return PLATFORM_Read(iFd, pBuf, ulLen);
}

ssize_t PLATFORM_MtdWrite(int iFd, const void *pBuf, size_t ulLen) {
    if (int iErr = PLATFORM_CheckFdFault(PLATFORM_FAULT_E::MTD_WRITE, iFd)) return Fail(iErr);
    struct stat stStat {};
    switch (KindOf(iFd, &stStat)) {
    case NodeKind::EMULATED: return PLATFORM_EmuWrite(iFd, stStat, pBuf, ulLen);
    case NodeKind::BAD: return Fail(EBADF);
    // Calls write() directly, so a write here counts as MTD_WRITE but not also as WRITE.
    default: return ::write(iFd, pBuf, ulLen);
    }
}

off_t PLATFORM_MtdLseek(int iFd, off_t llOffset, int iWhence) {
    struct stat stStat {};
    if (KindOf(iFd, &stStat) == NodeKind::EMULATED) {
        return PLATFORM_EmuLseek(iFd, stStat, llOffset, iWhence);
    }
    return ::lseek(iFd, llOffset, iWhence);
}

void PLATFORM_MtdSync() { PLATFORM_EmuSync(); }
