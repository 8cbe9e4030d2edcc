#include "package/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/fd.h"
#include "common/package_types.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/reader.h"
#include "platform/io.h"

namespace {

// Host-side output, never through the fault table of the device seam.
bool WriteAll(int iFd, const void *pBuf, size_t ulLen) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    // The lambda restarts at p + ulDone, so a partial write continues where it stopped. A count
    // below ulLen is a failure even when no error was reported.
    PLATFORM_IO_S stIo = PLATFORM_Repeat(ulLen, [&](size_t ulDone, size_t ulLeft) {
        return ::write(iFd, p + ulDone, ulLeft);
    });
    return stIo.iErr == 0 && stIo.ulDone == ulLen;
}

bool Fail(std::string *pstrErr, const std::string &strMsg) {
    if (pstrErr) *pstrErr = strMsg;
    return false;
}

// "out/app.img" gives "app.img", a name without '/' comes back unchanged, and a path ending in '/'
// gives an empty string.
std::string BaseName(const std::string &strPath) {
    size_t ulSlash = strPath.rfind('/');
    return ulSlash == std::string::npos ? strPath : strPath.substr(ulSlash + 1);
}

// Appends one sub-image to the package at its current end; its length in *pullLen.
bool AppendEntry(int iOut, const UPDATE_PKG_ENTRY_S &stEntry, unsigned char *pBuf,
                 uint64_t *pullLen, std::string *pstrErr) {
    // An empty source path selects the in-memory data, so an entry with neither path nor data is a
    // valid sub-image of length 0.
    if (stEntry.strSourcePath.empty()) {
        *pullLen = stEntry.strData.size();
        if (!WriteAll(iOut, stEntry.strData.data(), stEntry.strData.size())) {
            return Fail(pstrErr, std::string("write failed: ") + std::strerror(errno));
        }
        return true;
    }
    UniqueFd in(::open(stEntry.strSourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return Fail(pstrErr, "cannot open " + stEntry.strSourcePath + ": " + std::strerror(errno));
    }
    *pullLen = 0;
    for (;;) {
        // pBuf must hold UPDATE_COPY_BUF_LEN bytes. The length is summed from what was read and
        // written, not taken from stat, so the table matches the bytes in the package even if the
        // source changes size meanwhile.
        ssize_t lRead = ::read(in.Get(), pBuf, UPDATE_COPY_BUF_LEN);
        if (lRead < 0 && errno == EINTR) continue;
        if (lRead < 0) {
            return Fail(pstrErr,
                        "cannot read " + stEntry.strSourcePath + ": " + std::strerror(errno));
        }
        if (lRead == 0) break;
        if (!WriteAll(iOut, pBuf, static_cast<size_t>(lRead))) {
            return Fail(pstrErr, std::string("write failed: ") + std::strerror(errno));
        }
        *pullLen += static_cast<uint64_t>(lRead);
    }
    return true;
}

}  // namespace

// Fields "A", "" and "B" with checksum 16 give "A$$B$16": an empty field keeps its separator, so
// later fields stay in position, and the checksum is decimal.
std::string UPDATE_FormatVersionText(const UPDATE_PKG_SPEC_S &stSpec, uint32_t ulCrc) {
    if (stSpec.bRawVersion) return stSpec.strRawVersion;
    return stSpec.strInner + "$" + stSpec.strSkipped + "$" + stSpec.strPub + "$" +
           std::to_string(ulCrc);
}

int UPDATE_WritePackage(const UPDATE_PKG_SPEC_S &stSpec, const char *pszOutPath,
                        std::string *pstrErr) {
    uint64_t ullCount = stSpec.ulFileCount;
    for (const auto &stEntry : stSpec.astEntry) {
        ullCount = std::max<uint64_t>(ullCount, uint64_t{stEntry.ulSlot} + 1);
    }
    if (ullCount == 0) return Fail(pstrErr, "a package needs at least one sub-image"), -1;
    if (stSpec.strCompatList.size() >= UPDATE_HEAD_COMPAT_LEN) {
        return Fail(pstrErr, "compatibility list longer than 1791 characters"), -1;
    }
    uint64_t ullTableEnd = UPDATE_TABLE_OFFSET + ullCount * UPDATE_FILE_INFO_LEN;
    if (ullTableEnd > 0xFFFFFFFFull) return Fail(pstrErr, "too many slots"), -1;

    std::vector<UPDATE_FILE_INFO_S> astTable(static_cast<size_t>(ullCount));
    std::vector<bool> abUsed(static_cast<size_t>(ullCount), false);
    for (const auto &stEntry : stSpec.astEntry) {
        if (abUsed[stEntry.ulSlot]) {
            return Fail(pstrErr, "slot " + std::to_string(stEntry.ulSlot) + " given twice"), -1;
        }
        abUsed[stEntry.ulSlot] = true;
    }

    UniqueFd out(::open(pszOutPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
        return Fail(pstrErr,
                    std::string("cannot create ") + pszOutPath + ": " + std::strerror(errno)),
               -1;
    }
    std::unique_ptr<unsigned char[]> pBuf(new unsigned char[UPDATE_COPY_BUF_LEN]);
    uint64_t ullPos = std::max<uint64_t>(UPDATE_CRC_START, ullTableEnd);
    if (::lseek(out.Get(), static_cast<off_t>(ullPos), SEEK_SET) < 0) {
        return Fail(pstrErr, std::string("seek failed: ") + std::strerror(errno)), -1;
    }
    // Data in slot order.
    std::vector<const UPDATE_PKG_ENTRY_S *> apstOrder;
    for (const auto &stEntry : stSpec.astEntry) apstOrder.push_back(&stEntry);
    std::sort(apstOrder.begin(), apstOrder.end(),
              [](auto *a, auto *b) { return a->ulSlot < b->ulSlot; });
    for (const auto *pstEntry : apstOrder) {
        uint64_t ullLen = 0;
        if (!AppendEntry(out.Get(), *pstEntry, pBuf.get(), &ullLen, pstrErr)) return -1;
        if (ullPos + ullLen > 0xFFFFFFFFull) {
            return Fail(pstrErr, "package larger than 4 GiB"), -1;
        }
        UPDATE_FILE_INFO_S &stInfo = astTable[pstEntry->ulSlot];
        std::string strName = pstEntry->strName.empty() ? BaseName(pstEntry->strSourcePath)
                                                        : pstEntry->strName;
        std::strncpy(stInfo.szFileName, strName.c_str(), sizeof(stInfo.szFileName) - 1);
        stInfo.ulFileLength = static_cast<uint32_t>(ullLen);
        stInfo.ulFileOffset = static_cast<uint32_t>(ullPos);
        stInfo.ulFlashOffset = pstEntry->ulFlashOffset;
        ullPos += ullLen;
    }
    // Head area, count and table (little-endian on disk).
    std::vector<unsigned char> aucHead(static_cast<size_t>(ullTableEnd), 0);
    uint32_t ulCount32 = static_cast<uint32_t>(ullCount);
    for (int i = 0; i < 4; ++i) aucHead[UPDATE_HEAD_LEN + i] = (ulCount32 >> (8 * i)) & 0xFF;
    for (size_t i = 0; i < astTable.size(); ++i) {
        unsigned char *p = &aucHead[UPDATE_TABLE_OFFSET + i * UPDATE_FILE_INFO_LEN];
        std::memcpy(p, astTable[i].szFileName, sizeof(astTable[i].szFileName));
        const uint32_t aul[4] = {astTable[i].ulFileLength, astTable[i].ulFileOffset,
                                 astTable[i].ulFlashOffset, 0};
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 4; ++j) p[128 + 4 * k + j] = (aul[k] >> (8 * j)) & 0xFF;
        }
    }
    if (::pwrite(out.Get(), aucHead.data(), aucHead.size(), 0) !=
        static_cast<ssize_t>(aucHead.size())) {
        return Fail(pstrErr, std::string("write failed: ") + std::strerror(errno)), -1;
    }
    UPDATE_PKG_VERDICT_S stRead;
    if (UPDATE_ReadPackageOnceFd(out.Get(), UPDATE_SIG_KEYRING_S{}, &stRead) != 0)
        return Fail(pstrErr, "checksum failed"), -1;
    uint32_t ulCrc = stRead.ulCrc;
    if (stSpec.bBadCrc) ulCrc ^= 0x5A5A5A5Au;
    std::string strVersion = UPDATE_FormatVersionText(stSpec, ulCrc);
    if (strVersion.size() >= UPDATE_HEAD_VERSION_LEN) {
        return Fail(pstrErr, "version text longer than 255 characters"), -1;
    }
    char szHead[UPDATE_HEAD_LEN] = {};
    std::memcpy(szHead, strVersion.data(), strVersion.size());
    std::memcpy(szHead + UPDATE_HEAD_VERSION_LEN, stSpec.strCompatList.data(),
                stSpec.strCompatList.size());
    if (::pwrite(out.Get(), szHead, sizeof(szHead), 0) != static_cast<ssize_t>(sizeof(szHead))) {
        return Fail(pstrErr, std::string("write failed: ") + std::strerror(errno)), -1;
    }
    if (out.Close() != 0)
        return Fail(pstrErr, std::string("close failed: ") + std::strerror(errno)), -1;
    return 0;
}
