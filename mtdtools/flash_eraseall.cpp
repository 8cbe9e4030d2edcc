// flash_eraseall: erases every block of an MTD device, skipping the blocks the driver reports bad.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mtdtools/mtdtools.h"
#include "mtdtools/xfuncs.h"
#include "platform/mtd.h"

namespace {

// The multiplication is done in 64 bits because a start above 42949672 times 100 no longer fits in
// 32. Start 0x2000000 of size 0x4000000 gives 50. A size of 0 is divided as 1.
void Progress(const mtd_info_user &stInfo, uint32_t ulStart) {
    auto ullPercent =
        static_cast<unsigned long long>(ulStart) * 100ULL / (stInfo.size ? stInfo.size : 1);
    std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", stInfo.erasesize / 1024, ulStart,
                static_cast<unsigned>(ullPercent));
    std::fflush(nullptr);
}

}  // namespace

int FUNC_FlashEraseallMain(int argc, char **argv) {
    const char *pszDev = argc > 1 ? argv[1] : nullptr;
    // A missing argument reaches FUNC_Xopen as null and ends the process there, so pszDev is not
    // null in the messages below.
    int iFd = FUNC_Xopen(pszDev, O_RDWR);
    if (!PLATFORM_MtdIsDevice(iFd)) FUNC_Die("update: %s: not a char device\n", pszDev);

    mtd_info_user stInfo{};
    FUNC_XioctlOrDie(iFd, MEMGETINFO, &stInfo);
    // The erase size is the step of the loop below; with 0 the start would never advance.
    if (stInfo.erasesize == 0) FUNC_Die("update: %s is not a MTD flash device\n", pszDev);
    // The length stays at one erase block for the whole run; only start moves.
    erase_info_user stErase{0, stInfo.erasesize};
    bool bCheckBad = true;
    bool bNand = stInfo.type == MTD_NANDFLASH;

    for (; stErase.start < stInfo.size; stErase.start += stInfo.erasesize) {
        if (bCheckBad) {
            // The request takes a pointer to a 64-bit offset, so the 32-bit start is copied rather
            // than passed directly.
            long long llOffset = stErase.start;
            int iRet = PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llOffset);
            if (iRet > 0) {
                std::printf("update: \nSkipping bad block at 0x%08x\n", stErase.start);
                std::fflush(stdout);
                continue;
            }
            if (iRet < 0 && errno == EOPNOTSUPP) {
                // The driver keeps no bad-block table: fine for NOR, fatal for NAND.
                bCheckBad = false;
                if (bNand) FUNC_Die("update: bad block check not available\n");
            } else if (iRet < 0) {
                FUNC_Die("update: MEMGETBADBLOCK error (error %s)\n", std::strerror(errno));
            }
        }
        Progress(stInfo, stErase.start);
        FUNC_XioctlOrDie(iFd, MEMERASE, &stErase);
        // The last block of a 4 GiB device would wrap the 32-bit start.
        if (stErase.start > UINT32_MAX - stInfo.erasesize) break;
    }
    // The loop last reports the start of a block, which is below 100%; passing the full size
    // prints the final 100%.
    Progress(stInfo, stInfo.size);
    std::printf("\n");
    std::fflush(nullptr);
    PLATFORM_MtdClose(iFd);
    return 0;
}
