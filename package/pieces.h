// The whole-package read: every read of a package from its start to its end, by the updater and
// the host tools, goes through one loop and one UPDATE_COPY_BUF_LEN buffer. The checks that are
// fed with its pieces (package/reader.h, package/signature.h) sit above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One piece of a read: its offset in the file, its bytes. false stops the read.
using UPDATE_PKG_PIECE_F =
    std::function<bool(uint64_t ullOffset, const uint8_t *puc, size_t ulLen)>;

// Reads an open package from offset 0 to its end and hands every piece to fnPiece. 0; -1 when the
// seek or a read fails (errno set); -2 when the buffer cannot be had; -3 when fnPiece stopped it.
int UPDATE_ReadPackagePieces(int iFd, const UPDATE_PKG_PIECE_F &fnPiece);
