#include "package/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "common/log.h"
#include "common/types.h"
#include "package/crc.h"
#include "package/identity.h"
#include "package/sha256.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"

namespace {

// The name of the package file that the directory rule looks for.
// The format addresses everything with 32-bit offsets: a table reaching past 4 GiB cannot exist.
constexpr uint64_t kOffsetSpace = 0x100000000ull;

const UPDATE_FILE_INFO_S g_stAbsentEntry{};

}  // namespace

UPDATE_FILE_TABLE_S *UPDATE_ReadFileTable(const char *pszBinFile) {
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY));
    if (!fd) {
        UPDATE_Log("Get patifition failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    if (::lseek64(fd.Get(), UPDATE_HEAD_LEN, SEEK_SET) < 0) {
        UPDATE_Log("lseek image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    // A file that ends inside the count word fills only its low-order bytes.
    unsigned char aucCount[4] = {0, 0, 0, 0};
    ssize_t lRead = PLATFORM_ReadFull(fd.Get(), aucCount, sizeof(aucCount));
    uint32_t ulFileCount = uint32_t{aucCount[0]} | (uint32_t{aucCount[1]} << 8) |
                           (uint32_t{aucCount[2]} << 16) | (uint32_t{aucCount[3]} << 24);
    if (lRead < 0 || ulFileCount == 0) {
        UPDATE_Log("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    UPDATE_Log("sub image count %lu\n", static_cast<unsigned long>(ulFileCount));

    // The table size in 64-bit arithmetic: a count whose table cannot lie inside the 32-bit
    // offset space of the format is refused like a failed allocation. Entries past the end of the
    // file read as zero, so only those that reach into the file are held.
    uint64_t ullTableLen = uint64_t{ulFileCount} * UPDATE_FILE_INFO_LEN;
    struct stat stStat {};
    uint64_t ullHeld = ulFileCount;
    if (::fstat(fd.Get(), &stStat) == 0 && S_ISREG(stStat.st_mode)) {
        uint64_t ullFileLen = static_cast<uint64_t>(stStat.st_size);
        uint64_t ullAvail = ullFileLen > UPDATE_TABLE_OFFSET ? ullFileLen - UPDATE_TABLE_OFFSET : 0;
        uint64_t ullReach = (ullAvail + UPDATE_FILE_INFO_LEN - 1) / UPDATE_FILE_INFO_LEN;
        if (ullReach < ullHeld) ullHeld = ullReach;
    }
    if (UPDATE_TABLE_OFFSET + ullTableLen > kOffsetSpace ||
        ullHeld * UPDATE_FILE_INFO_LEN > SIZE_MAX) {
        UPDATE_Log("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    if (ullHeld == 0) ullHeld = 1;  // the file ends inside the count word: one zero entry

    auto *pstTable =
        static_cast<UPDATE_FILE_TABLE_S *>(std::calloc(1, sizeof(UPDATE_FILE_TABLE_S)));
    auto *pstFile = static_cast<UPDATE_FILE_INFO_S *>(
        std::calloc(static_cast<size_t>(ullHeld), UPDATE_FILE_INFO_LEN));
    if (pstTable == nullptr || pstFile == nullptr) {
        std::free(pstTable);
        std::free(pstFile);
        UPDATE_Log("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    pstTable->ulFileCount = static_cast<uint32_t>(ullHeld);
    pstTable->pstFile = pstFile;
    // A short read is no failure: the entries not read stay zero.
    if (PLATFORM_ReadFull(fd.Get(), pstFile, static_cast<size_t>(ullHeld) * UPDATE_FILE_INFO_LEN) <
        0) {
        UPDATE_Log("Read image file failed.\n");
        UPDATE_FreeFileTable(pstTable);
        return nullptr;
    }
    return pstTable;
}

void UPDATE_FreeFileTable(UPDATE_FILE_TABLE_S *pstTable) {
    if (pstTable == nullptr) return;
    std::free(pstTable->pstFile);
    std::free(pstTable);
}

const UPDATE_FILE_INFO_S *UPDATE_GetFileInfo(const UPDATE_FILE_TABLE_S *pstTable, uint32_t ulSlot) {
    if (pstTable == nullptr || pstTable->pstFile == nullptr || ulSlot >= pstTable->ulFileCount) {
        return &g_stAbsentEntry;
    }
    return &pstTable->pstFile[ulSlot];
}

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName, const uint8_t *pucChecked) {
    UPDATE_Sha256 stSha;
    std::unique_ptr<unsigned char[]> pBuf(new (std::nothrow) unsigned char[UPDATE_COPY_BUF_LEN]());
    if (!pBuf) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    UniqueFd inFd(PLATFORM_Open(pszBinFile, O_RDONLY));
    if (!inFd) {
        UPDATE_Log("Get Binfile: %s failed\n", pszBinFile);
        return -1;
    }
    if (::lseek64(inFd.Get(), static_cast<off64_t>(ulFileOffset), SEEK_SET) < 0) {
        UPDATE_Log("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -1;
    }
    UniqueFd outFd(PLATFORM_Open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC, 0777));
    if (!outFd) {
        UPDATE_Log("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -1;
    }
    uint64_t ullLeft = ulFileLength;
    while (ullLeft > 0) {
        size_t ulPiece = ullLeft < UPDATE_COPY_BUF_LEN ? static_cast<size_t>(ullLeft)
                                                       : UPDATE_COPY_BUF_LEN;
        ssize_t lRead = PLATFORM_Read(inFd.Get(), pBuf.get(), ulPiece);
        if (lRead < 0) {
            if (errno == EINTR) continue;
            UPDATE_Log("read bin file fail\n");
            return -1;
        }
        if (lRead == 0) break;  // the package ends early: keep what exists
        // A short write is finished here; a target that takes nothing more fails the unpack, so
        // no truncated sub-image is reported as copied.
        if (pucChecked) stSha.Update(pBuf.get(), static_cast<size_t>(lRead));
        if (!PLATFORM_WriteFull(outFd.Get(), pBuf.get(), static_cast<size_t>(lRead))) {
            UPDATE_Log("write new file fail\n");
            return -1;
        }
        ullLeft -= static_cast<uint64_t>(lRead);
    }
    inFd.Close();
    if (outFd.Close() != 0) {
        UPDATE_Log("write new file fail\n");
        return -1;
    }
    if (pucChecked) {
        // The source may have answered this read with other bytes than the checked read.
        uint8_t aucCopied[UPDATE_SHA256_LEN];
        stSha.Finish(aucCopied);
        if (std::memcmp(aucCopied, pucChecked, UPDATE_SHA256_LEN) != 0) {
            UPDATE_Log("%s: the bytes read from %s are not the ones checked; removed.\n",
                       pszUnpackFileName, pszBinFile);
            PLATFORM_Unlink(pszUnpackFileName);
            return -1;
        }
    }
    return 0;
}

int UPDATE_ReadHeadCrc(const char *pszBinFile, uint32_t *pulCrc) {
    UniqueFd fdBin(PLATFORM_Open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fdBin) return -1;
    char szVersion[UPDATE_HEAD_VERSION_LEN] = {0};
    if (PLATFORM_ReadFull(fdBin.Get(), szVersion, sizeof(szVersion)) !=
        static_cast<ssize_t>(sizeof(szVersion))) {
        return -1;
    }
    // The text's last byte is its terminator, whatever the head holds there.
    szVersion[sizeof(szVersion) - 1] = '\0';
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szVersion, &stFields);
    *pulCrc = stFields.uiFieldCount >= 4 ? UPDATE_ParseCrcField(stFields.szCrc) : 0;
    return 0;
}

int UPDATE_GetPackageDir(const char *pszBinFile, char *pszDir, size_t ulSize) {
    if (pszDir == nullptr || ulSize <= 1) return -1;
    const char *pszName = pszBinFile ? std::strstr(pszBinFile, UPDATE_PACKAGE_NAME) : nullptr;
    if (pszName == nullptr) {
        UPDATE_Log("update invalid bin file %s (no %s).\n", pszBinFile ? pszBinFile : "(null)",
                   UPDATE_PACKAGE_NAME);
        return -1;
    }
    size_t ulLen = static_cast<size_t>(pszName - pszBinFile);
    if (ulLen >= ulSize) {
        UPDATE_Log("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                   static_cast<unsigned>(ulLen), static_cast<unsigned>(ulSize - 1));
        return -1;
    }
    if (ulLen == 0) {
        std::memcpy(pszDir, ".", 2);
    } else {
        std::memcpy(pszDir, pszBinFile, ulLen);
        pszDir[ulLen] = '\0';
    }
    return 0;
}
