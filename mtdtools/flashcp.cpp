// flashcp: copies a byte range of a file into an MTD device (erase, write, verify).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtdtools/mtdtools.h"
#include "mtdtools/xfuncs.h"
#include "platform/mtd.h"

namespace {

// Size of both buffers and the largest piece moved by one read, write or compare.
constexpr size_t kChunk = 8192;

[[noreturn]] void Usage(const char *pszName) {
    FUNC_Die(FUNC_FLASHCP_USAGE, pszName ? pszName : "flashcp");
}

// One progress step, rewritten in place by the carriage return.
void Progress(const char *pszLabel, unsigned long ulCount, unsigned long ulTotal) {
    // An empty total skips the division, so 0 of 0 prints as 0%.
    auto ullPercent = static_cast<unsigned long long>(ulCount) * 100ULL;
    if (ulTotal != 0) ullPercent /= ulTotal;
    std::printf("\r%s: %lu/%lu (%u%%) ", pszLabel, ulCount, ulTotal,
                static_cast<unsigned>(ullPercent));
    std::fflush(nullptr);
}

void EndProgress() {
    std::printf("\n");
    std::fflush(nullptr);
}

// Base 0 lets the prefix choose the notation: 0x20000 is 131072, 010 is 8 and 65536 is plain
// decimal.
uint32_t Number(const char *pszText) {
    return static_cast<uint32_t>(std::strtoul(pszText, nullptr, 0));
}

}  // namespace

int FUNC_FlashcpMain(int argc, char **argv) {
    auto *pucWrite = static_cast<unsigned char *>(FUNC_Xmalloc(kChunk));
    auto *pucRead = static_cast<unsigned char *>(FUNC_Xmalloc(kChunk));
    uint32_t ulFileOffset = 0;
    uint32_t ulLength = 0;
    uint32_t ulFlashOffset = 0;

    // getopt keeps its position in a global, so it is set back to the first argument in case the
    // process has parsed options before. Clearing opterr silences getopt's own messages.
    optind = 1;
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g': ulFileOffset = Number(optarg); break;
        case 'l': ulLength = Number(optarg); break;
        case 'o': ulFlashOffset = Number(optarg); break;
        // -h, an unknown option and an option without its value (reported as ':' because of the
        // leading colon in the option string) all end here.
        default: Usage(argv[0]);
        }
    }
    // After the options, optind is the index of the first operand. A missing operand stays null
    // and FUNC_Xopen ends the process on it.
    const char *pszFile = optind < argc ? argv[optind] : nullptr;
    const char *pszDev = optind + 1 < argc ? argv[optind + 1] : nullptr;

    int iFileFd = FUNC_Xopen(pszFile, O_RDONLY);
    struct stat stFile {};
    if (fstat(iFileFd, &stFile) != 0) {
        FUNC_Die("update: can't open '%s' (error %s)\n", pszFile, std::strerror(errno));
    }
    // O_SYNC makes a write return only after the data has been handed to the device.
    int iDevFd = FUNC_Xopen(pszDev, O_RDWR | O_SYNC);

    mtd_info_user stInfo{};
    if (PLATFORM_MtdIoctl(iDevFd, MEMGETINFO, &stInfo) < 0) {
        FUNC_Die("update: %s is not a MTD flash device\n", pszDev);
    }
    if (ulLength == 0) ulLength = static_cast<uint32_t>(stFile.st_size);

    // Erase the blocks the range will occupy, starting at the flash offset.
    uint32_t ulBlocks = stInfo.erasesize ? (stInfo.erasesize + ulLength - 1) / stInfo.erasesize : 0;
    erase_info_user stErase{ulFlashOffset, stInfo.erasesize};
    // The block count is rounded up: 0x20001 bytes on 0x20000-byte blocks need 2. It comes from
    // the length alone, so the flash offset is taken as the start of a block. Counting from 1
    // makes the progress end at 2/2.
    for (uint32_t i = 1; i <= ulBlocks; ++i) {
        Progress("Erasing block", i, ulBlocks);
        // Cleared so that the error text below can't show the leftover of an earlier call.
        errno = 0;
        if (PLATFORM_MtdIoctl(iDevFd, MEMERASE, &stErase) < 0) {
            FUNC_Die("update: erase error at 0x%llx on %s (error %s)\n",
                     static_cast<unsigned long long>(stErase.start), pszDev, std::strerror(errno));
        }
        stErase.start += stInfo.erasesize;
    }
    EndProgress();

    // Pass 1 writes the range, pass 2 reads it back and compares.
    for (int iPass = 1; iPass <= 2; ++iPass) {
        // Both descriptors go back to the start of the range in each pass, since pass 1 leaves
        // them at its end.
        FUNC_Xlseek(iFileFd, ulFileOffset);
        FUNC_Xlseek(iDevFd, ulFlashOffset);
        unsigned long ulDone = 0;
        size_t ulSize = kChunk;
        while (ulDone < ulLength) {
            // The last piece shrinks to what is left: a length of 20000 moves 8192, 8192 and then
            // 3616 bytes.
            if (ulLength - ulDone <= kChunk - 1) ulSize = ulLength - ulDone;
            Progress(iPass == 1 ? "Writing kb" : "Verifying kb", ulDone / 1024, ulLength / 1024UL);
            FUNC_Xread(iFileFd, pucWrite, ulSize);
            if (iPass == 1) {
                errno = 0;
                ssize_t iWritten = FUNC_FullWrite(iDevFd, pucWrite, ulSize);
                // The signed comparison catches both a short count and the -1 of a write that
                // failed at once.
                if (iWritten != static_cast<ssize_t>(ulSize)) {
                    FUNC_Die("update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                             ulDone, pszDev, static_cast<int>(iWritten), std::strerror(errno));
                }
            } else {
                FUNC_Xread(iDevFd, pucRead, ulSize);
                // pucWrite is refilled from the file in both passes, so here it holds the expected
                // bytes and pucRead those of the device.
                if (std::memcmp(pucWrite, pucRead, ulSize) != 0) {
                    FUNC_Die("update: verification mismatch at 0x%lx\n", ulDone);
                }
            }
            ulDone += ulSize;
        }
        EndProgress();
    }
    // Reached only when both passes succeeded. The failure paths leave through FUNC_Die, which
    // ends the process, so they release nothing themselves.
    PLATFORM_MtdClose(iDevFd);
    close(iFileFd);
    std::free(pucRead);
    std::free(pucWrite);
    return 0;
}
