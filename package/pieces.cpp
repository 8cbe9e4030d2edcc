/*
 * Rewinds an open descriptor and passes its content to a callback chunk by chunk, reusing one heap
 * buffer, so the callback must copy whatever it wants to keep.
 */
#include "package/pieces.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "package/package.h"
#include "platform/fault.h"

int UPDATE_ReadPackagePieces(int iFd, const UPDATE_PKG_PIECE_F &fnPiece) {
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) return -2;
    if (::lseek(iFd, 0, SEEK_SET) < 0) return -1;
    uint64_t ullPos = 0;
    for (;;) {
        const ssize_t lRead = PLATFORM_Read(iFd, pucBuf.get(), UPDATE_COPY_BUF_LEN);
        if (lRead < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (lRead == 0) return 0;
        if (!fnPiece(ullPos, pucBuf.get(), static_cast<size_t>(lRead))) return -3;
        // A read may return less than a full buffer, so the offset advances by the count received.
        ullPos += static_cast<uint64_t>(lRead);
    }
}
