#include "install/flash_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fd.h"
#include "common/mtd_fd.h"
#include "common/log.h"
#include "common/text.h"
#include "common/types.h"
#include "common/profiles.h"
#include "package/identity.h"
#include "package/sha256.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"
#include "platform/mtd.h"
#include "platform/nvram.h"

namespace {

constexpr const char *kPkgToolHost = "/tmp/busybox";
constexpr const char *kSysToolHost = "/bin/busybox";
constexpr const char *kWholeFlash = "/dev/mtd0";
constexpr const char *kNandWrite = "/usr/sbin/nandwrite";
constexpr const char *kNandWriteMboot = "/usr/sbin/nandwrite_mboot";
constexpr const char *kUbiUpdateVol = "/usr/sbin/ubiupdatevol";
constexpr const char *kUbiVolume = "/dev/ubi0_0";
constexpr const char *kNvramDev = "/dev/hal_nvram";
constexpr int kAttempts = 10;
// The read-back compares the flash with the image in pieces of this size.
constexpr size_t kVerifyPiece = 128 * 1024;

// The range UPDATE_KeepFlashRange keeps: the device and where the kept blocks start.
struct KeptRange {
    std::string strDev;
    uint32_t ulFrom = 0;
    uint32_t ulFlashFrom = 0;
};
KeptRange g_stKept;

bool IsKeptDevice(const char *pszDev) {
    return pszDev != nullptr && !g_stKept.strDev.empty() && g_stKept.strDev == pszDev;
}

// A tool command: its words, handed to the tool one by one (a package path with blanks or shell
// characters stays one argument), and the command line shown in the log.
struct ToolCmd {
    std::vector<std::string> astrWords;
    std::string strText;
};

// The log shows the words as they are, one blank apart.
ToolCmd MakeCmd(std::vector<std::string> astrWords) {
    ToolCmd stCmd;
    stCmd.strText = FUNC_CommandText(astrWords, false);
    stCmd.astrWords = std::move(astrWords);
    return stCmd;
}

std::string Num(uint32_t ulValue) { return std::to_string(static_cast<unsigned long>(ulValue)); }

// Runs the tool with its words as the argument vector and returns its exit status. No word is
// split or cut, so the length of the package path sets no limit.
int RunTool(const ToolCmd &stCmd) { return FUNC_ExecWords(stCmd.astrWords); }

bool IsRole(unsigned uiRole, const char *pszDev) {
    return UPDATE_IsRoleDevice(g_pstPlatformInfo, uiRole, pszDev);
}

void SetSyncMmap() {
    NVRAM_ENV_S stEnv{};
    FUNC_CopyText(stEnv.szName, "sync_mmap");
    FUNC_CopyText(stEnv.szValue, "1");
    (void)SetEnvToFlash(&stEnv);
}

// What differs between the package writer and the image writer.
struct WriterKind {
    const char *pszToolHost;
    bool bRootTests;  // the kernel command line decides the special NAND paths
    bool bImage;      // NOR copies into the target device itself, not the whole flash
};

// The writer's decision for one target, taken once from the flash type, the device's role and
// the root file system: which tools run, and where the image then lies to be read back.
struct Decision {
    bool bNor = false;
    bool bConfig = false;       // the configuration partition: erased, nothing written
    bool bRuntimeOnly = false;  // NAND configuration of a plain root: only the runtime copy goes
    bool bSync = false;         // the TV configuration of a plain root sets "sync_mmap"
    const char *pszMark = nullptr;
    ToolCmd stErase;
    ToolCmd stWrite;
    std::string strReadDev;  // where the written image is read back
    uint32_t ulReadAt = 0;   // from this offset (NOR: the flash offset)
    bool bSkipBad = false;   // NAND: the image runs over the good blocks from the start
    bool bVolume = false;    // a UBI volume, read as the file it is
};

Decision Decide(const WriterKind &stKind, const char *pszDev, const char *pszFile,
                uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
                uint32_t ulFlashOffset) {
    const char *pszDevText = pszDev ? pszDev : "";
    const char *pszFileText = pszFile ? pszFile : "";
    bool bYaffs2 = false;
    bool bPlainRoot = false;
    if (stKind.bRootTests) {
        bYaffs2 = UPDATE_CmdlineHasYaffs2() == 0;
        bool bJffs2 = UPDATE_CmdlineHasJffs2() == 0;
        bool bSquashfs = UPDATE_CmdlineHasSquashfs() == 0;
        bPlainRoot = !bYaffs2 && !bJffs2 && !bSquashfs;
    }
    bool bProgramRole = IsRole(PLATFORM_PART_PROGRAM, pszDev) || IsRole(PLATFORM_PART_WEB, pszDev);
    bool bProgramClass = stKind.bRootTests ? bYaffs2 && bProgramRole : bProgramRole;
    bool bUboot = IsRole(PLATFORM_PART_UBOOT, pszDev);
    bool bTvConfig = IsRole(PLATFORM_PART_TVCONFIG, pszDev);
    bool bSpecialNand = bPlainRoot && (bUboot || bTvConfig);

    Decision stDec;
    stDec.bConfig = IsRole(PLATFORM_PART_CONFIG, pszDev);
    stDec.strReadDev = pszDevText;
    if (ulFlashType == PLATFORM_FLASH_NOR) {
        stDec.bNor = true;
        if (stDec.bConfig) {
            stDec.stErase = MakeCmd({stKind.pszToolHost, "flash_eraseall", pszDevText});
            return stDec;
        }
        const char *pszTarget = stKind.bImage ? pszDevText : kWholeFlash;
        stDec.stWrite =
            MakeCmd({stKind.pszToolHost, "flashcp", "-g", Num(ulFileOffset), "-l",
                     Num(ulFileLength), "-o", Num(ulFlashOffset), pszFileText, pszTarget});
        stDec.strReadDev = pszTarget;
        stDec.ulReadAt = ulFlashOffset;
        return stDec;
    }
    if (stDec.bConfig && bPlainRoot) {
        stDec.bRuntimeOnly = true;
        return stDec;
    }
    stDec.stErase = MakeCmd({stKind.pszToolHost, "flash_eraseall", pszDevText});
    if (stDec.bConfig) return stDec;
    stDec.bSkipBad = true;
    if (bSpecialNand && bUboot) {
        stDec.stWrite = MakeCmd(
            {kNandWriteMboot, "-g", Num(ulFileOffset), "-l", Num(ulFileLength), "-m", pszFileText});
        stDec.pszMark = "MTD_BOOTLOAD\n";
    } else if (bSpecialNand && bTvConfig) {
        stDec.stWrite = MakeCmd({kUbiUpdateVol, kUbiVolume, "--skip", Num(ulFileOffset), "-s",
                                 Num(ulFileLength), pszFileText});
        stDec.pszMark = "MTD_BOOTLOAD\n";
        stDec.strReadDev = kUbiVolume;
        stDec.bSkipBad = false;
        stDec.bVolume = true;
        stDec.bSync = true;
    } else {
        stDec.stWrite = MakeCmd({kNandWrite, bProgramClass ? "-o" : "-p", pszDevText, "-g",
                                 Num(ulFileOffset), "-l", Num(ulFileLength), "-m", pszFileText});
        if (bProgramClass && stKind.bRootTests) stDec.pszMark = "MTD_PROGRAM\n";
    }
    return stDec;
}

// Where the last read-back found the flash differing from the image or unreadable (a flash
// offset of its device), kNoBlock when it found nothing wrong there: the worn-block handling
// learns from it which erase block failed.
constexpr uint64_t kNoBlock = ~0ULL;
uint64_t g_ullVerifyFailAt = kNoBlock;

// Reads back what the tool left where the decision says the image lies and compares it with
// the image range of the file: a NAND partition from its start over the blocks the device does
// not report bad (the way the NAND tools lay an image down), a NOR device from the flash offset,
// a UBI volume from its start. With pucChecked (the SHA-256 the package check took of the
// range) the bytes read back are compared with that digest instead, and the file is not read
// again: it may answer a second read with other bytes. 0 when they agree; -1 after a message
// saying where they part.
int VerifyWritten(const Decision &stDec, const char *pszFile, uint32_t ulFileOffset,
                  uint32_t ulLength, const uint8_t *pucChecked) {
    const char *pszDev = stDec.strReadDev.c_str();
    g_ullVerifyFailAt = kNoBlock;
    UniqueFd fdImage(pucChecked ? -1 : PLATFORM_Open(pszFile, O_RDONLY | O_CLOEXEC));
    UniqueFd fdVolume(stDec.bVolume ? PLATFORM_Open(pszDev, O_RDONLY | O_CLOEXEC) : -1);
    UniqueMtdFd fdMtd(stDec.bVolume ? -1 : PLATFORM_MtdOpen(pszDev, O_RDONLY | O_CLOEXEC));
    const int iFlash = stDec.bVolume ? fdVolume.Get() : fdMtd.Get();
    if ((!pucChecked && !fdImage) || iFlash < 0) {
        UPDATE_Log("Verify flash failed, can not open %s: %s\n",
                   (pucChecked || fdImage) ? pszDev : pszFile, std::strerror(errno));
        return -1;
    }
    UPDATE_Sha256 stSha;
    if (!pucChecked && ::lseek64(fdImage.Get(), static_cast<off64_t>(ulFileOffset), SEEK_SET) < 0) {
        UPDATE_Log("Verify flash failed, can not seek %s: %s\n", pszFile, std::strerror(errno));
        return -1;
    }
    // A NAND image runs over whole erase blocks and steps over the bad ones; anything else is
    // one straight range.
    uint64_t ullBlock = kVerifyPiece;
    mtd_info_user stInfo{};
    bool bMtd = !stDec.bVolume && PLATFORM_MtdIoctl(iFlash, MEMGETINFO, &stInfo) == 0;
    if (bMtd && stInfo.erasesize != 0) ullBlock = stInfo.erasesize;

    std::unique_ptr<unsigned char[]> pucFlash(new (std::nothrow) unsigned char[kVerifyPiece]);
    std::unique_ptr<unsigned char[]> pucImage(new (std::nothrow) unsigned char[kVerifyPiece]);
    if (!pucFlash || !pucImage) {
        UPDATE_Log("Verify flash failed, no memory.\n");
        return -1;
    }
    uint64_t ullDone = 0;
    uint64_t ullAt = stDec.ulReadAt;
    while (ullDone < ulLength) {
        if (stDec.bSkipBad && bMtd && ullAt % ullBlock == 0) {
            long long llOffset = static_cast<long long>(ullAt);
            int iBad = PLATFORM_MtdIoctl(iFlash, MEMGETBADBLOCK, &llOffset);
            if (iBad < 0 && errno != EOPNOTSUPP) {
                UPDATE_Log("Verify flash failed, bad-block query of %s at 0x%llx: %s\n", pszDev,
                           static_cast<unsigned long long>(ullAt), std::strerror(errno));
                return -1;
            }
            if (iBad > 0) {
                ullAt += ullBlock;
                continue;
            }
        }
        uint64_t ullRoom = ullBlock - ullAt % ullBlock;
        size_t ulPiece = static_cast<size_t>(
            std::min<uint64_t>({ullRoom, static_cast<uint64_t>(ulLength) - ullDone, kVerifyPiece}));
        bool bRead =
            (stDec.bVolume ? ::lseek(iFlash, static_cast<off_t>(ullAt), SEEK_SET)
                           : PLATFORM_MtdLseek(iFlash, static_cast<off_t>(ullAt), SEEK_SET)) ==
                static_cast<off_t>(ullAt) &&
            (stDec.bVolume
                 ? PLATFORM_ReadExactly(PLATFORM_Read, iFlash, pucFlash.get(), ulPiece)
                 : PLATFORM_ReadExactly(PLATFORM_MtdRead, iFlash, pucFlash.get(), ulPiece));
        if (!bRead) {
            g_ullVerifyFailAt = ullAt;
            UPDATE_Log("Verify flash failed, %s ends or can not be read at 0x%llx.\n", pszDev,
                       static_cast<unsigned long long>(ullAt));
            return -1;
        }
        if (pucChecked) {
            stSha.Update(pucFlash.get(), ulPiece);
            ullDone += ulPiece;
            ullAt += ulPiece;
            continue;
        }
        if (!PLATFORM_ReadExactly(PLATFORM_Read, fdImage.Get(), pucImage.get(), ulPiece)) {
            UPDATE_Log("Verify flash failed, %s ends or can not be read at %llu.\n", pszFile,
                       static_cast<unsigned long long>(ulFileOffset + ullDone));
            return -1;
        }
        if (std::memcmp(pucFlash.get(), pucImage.get(), ulPiece) != 0) {
            size_t ulAt = 0;
            while (pucFlash[ulAt] == pucImage[ulAt]) ++ulAt;
            g_ullVerifyFailAt = ullAt + ulAt;
            UPDATE_Log(
                "Verify flash failed, mtd:%s at 0x%llx differs from byte %llu of the image.\n",
                pszDev, static_cast<unsigned long long>(ullAt + ulAt),
                static_cast<unsigned long long>(ullDone + ulAt));
            return -1;
        }
        ullDone += ulPiece;
        ullAt += ulPiece;
    }
    if (pucChecked) {
        uint8_t aucRead[UPDATE_SHA256_LEN];
        stSha.Finish(aucRead);
        if (std::memcmp(aucRead, pucChecked, UPDATE_SHA256_LEN) != 0) {
            UPDATE_Log("Verify flash failed, mtd:%s does not hold the image that was checked.\n",
                       pszDev);
            return -1;
        }
    }
    return 0;
}

// Erases the erase blocks under [ulAt, ulAt + ulLength) of a NOR device (where flashcp put an
// image that does not hold the checked bytes). 0, or -1 after a message.
int EraseNorRange(const std::string &strDev, uint32_t ulAt, uint32_t ulLength) {
    UniqueMtdFd fd(PLATFORM_MtdOpen(strDev.c_str(), O_RDWR | O_CLOEXEC));
    mtd_info_user stInfo{};
    if (!fd || PLATFORM_MtdIoctl(fd.Get(), MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        UPDATE_Log("Erase of %s failed: %s\n", strDev.c_str(), std::strerror(errno));
        return -1;
    }
    const uint64_t ullStart = ulAt - ulAt % stInfo.erasesize;
    const uint64_t ullEnd = std::min<uint64_t>((uint64_t{ulAt} + ulLength + stInfo.erasesize - 1) /
                                                   stInfo.erasesize * stInfo.erasesize,
                                               stInfo.size);
    erase_info_user stErase{static_cast<uint32_t>(ullStart),
                            static_cast<uint32_t>(ullEnd - ullStart)};
    if (ullEnd <= ullStart || PLATFORM_MtdIoctl(fd.Get(), MEMERASE, &stErase) != 0) {
        UPDATE_Log("Erase of %s at 0x%llx failed: %s\n", strDev.c_str(),
                   static_cast<unsigned long long>(ullStart), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Erases, on the device that holds a kept range, only the blocks an image of ulLength bytes takes
// from the partition's start (the NAND tools step over bad blocks, so the erase does too). 0, or
// -1 after a message when the image would reach the kept range or a request fails.
int EraseHead(const char *pszDev, uint32_t ulLength) {
    UniqueMtdFd fdDev(PLATFORM_MtdOpen(pszDev, O_RDWR | O_CLOEXEC));
    mtd_info_user stInfo{};
    if (!fdDev || PLATFORM_MtdIoctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0 ||
        stInfo.erasesize == 0) {
        UPDATE_Log("Erase flash failed, %s can not be opened: %s\n", pszDev, std::strerror(errno));
        return -1;
    }
    const uint64_t ullPage = stInfo.writesize ? stInfo.writesize : 1;
    const uint64_t ullNeed = (ulLength + ullPage - 1) / ullPage * ullPage;
    uint64_t ullGood = 0;
    uint64_t ullBlock = 0;
    for (; ullGood < ullNeed; ullBlock += stInfo.erasesize) {
        if (ullBlock + stInfo.erasesize > g_stKept.ulFrom) {
            UPDATE_Log("Erase flash failed, the image would reach the kept range at 0x%lx of %s.\n",
                       static_cast<unsigned long>(g_stKept.ulFrom), pszDev);
            return -1;
        }
        long long llOffset = static_cast<long long>(ullBlock);
        if (PLATFORM_MtdIoctl(fdDev.Get(), MEMGETBADBLOCK, &llOffset) > 0) continue;
        erase_info_user stErase{static_cast<uint32_t>(ullBlock), stInfo.erasesize};
        if (PLATFORM_MtdIoctl(fdDev.Get(), MEMERASE, &stErase) != 0) {
            UPDATE_Log("Erase flash failed, %s at 0x%llx: %s\n", pszDev,
                       static_cast<unsigned long long>(ullBlock), std::strerror(errno));
            return -1;
        }
        ullGood += stInfo.erasesize;
    }
    return 0;
}

// Where the room of a partition ends: at a kept range on its device, else at its end.
uint64_t UsableEnd(const char *pszDev, const mtd_info_user &stInfo) {
    return IsKeptDevice(pszDev) && g_stKept.ulFrom < stInfo.size ? g_stKept.ulFrom : stInfo.size;
}

// The good and bad blocks of a NAND partition below ullEnd, every block asked with MEMGETBADBLOCK
// (a driver without a bad-block table counts all good). 0, or -1 with errno and the block asked
// in *pullFailedAt.
int CountGoodBlocks(int iFd, const mtd_info_user &stInfo, uint64_t ullEnd, uint32_t *pulGood,
                    uint32_t *pulBad, uint64_t *pullFailedAt) {
    *pulGood = *pulBad = 0;
    for (uint64_t ullBlock = 0; ullBlock < ullEnd; ullBlock += stInfo.erasesize) {
        long long llOffset = static_cast<long long>(ullBlock);
        int iBad = PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llOffset);
        if (iBad < 0 && errno != EOPNOTSUPP) {
            *pullFailedAt = ullBlock;
            return -1;
        }
        if (iBad > 0) ++*pulBad;
        else ++*pulGood;
    }
    return 0;
}

// True when ulLen bytes of flash at ullAt read back as pucWant (ucFill when pucWant is null).
bool FlashHolds(int iFd, uint64_t ullAt, size_t ulLen, unsigned char ucFill,
                unsigned char *pucBuf) {
    if (PLATFORM_MtdLseek(iFd, static_cast<off_t>(ullAt), SEEK_SET) != static_cast<off_t>(ullAt) ||
        !PLATFORM_ReadExactly(PLATFORM_MtdRead, iFd, pucBuf, ulLen)) {
        return false;
    }
    for (size_t i = 0; i < ulLen; ++i) {
        if (pucBuf[i] != ucFill) return false;
    }
    return true;
}

// Worn NAND blocks: a read-back that differs (or an erase or a write that fails) in the same
// erase block on two attempts in a row has that block tested as a careful flash layer does:
// erased and read back as 0xFF, then written and read back with 0x00, 0x55 and 0xAA, each after
// an erase. A block that fails any step is marked bad (MEMSETBADBLOCK), so the erase, the NAND
// tools and the read-back of the next attempt step over it; one that passes is left as it is and
// not tested again in this write. After a mark the image must still fit the good blocks, or the
// write stops there with nothing more erased. Not used for NOR (no bad blocks), the boot-loader
// partitions (no profile's boot ROM is known to step over bad blocks: a boot loader written
// around one would not start) or the UBI volume.
class WornBlocks {
public:
    WornBlocks(const char *pszDev, uint32_t ulFileLength, bool bEnabled)
        : m_pszDev(pszDev), m_ulFileLength(ulFileLength), m_bEnabled(bEnabled) {}

    bool Enabled() const { return m_bEnabled; }

    // After a failed attempt whose first wrong byte (or unerased block) lies at ullAt (kNoBlock:
    // not known). 0: go on with the next attempt; -1: the image no longer fits, stop.
    int AfterFailure(uint64_t ullAt) {
        if (!m_bEnabled || ullAt == kNoBlock) {
            m_ullLast = kNoBlock;
            return 0;
        }
        UniqueMtdFd fdDev(PLATFORM_MtdOpen(m_pszDev, O_RDWR | O_CLOEXEC));
        mtd_info_user stInfo{};
        if (!fdDev || PLATFORM_MtdIoctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0 ||
            stInfo.erasesize == 0 || stInfo.writesize == 0 ||
            stInfo.erasesize % stInfo.writesize != 0) {
            m_ullLast = kNoBlock;
            return 0;
        }
        const uint64_t ullBlock = ullAt / stInfo.erasesize * stInfo.erasesize;
        const bool bRepeated = ullBlock == m_ullLast;
        m_ullLast = ullBlock;
        if (!bRepeated ||
            std::find(m_aullPassed.begin(), m_aullPassed.end(), ullBlock) != m_aullPassed.end()) {
            return 0;
        }
        UPDATE_Log("Block 0x%llx of %s failed two attempts: testing it.\n",
                   static_cast<unsigned long long>(ullBlock), m_pszDev);
        const char *pszStep = TestBlock(fdDev.Get(), ullBlock, stInfo);
        if (pszStep == nullptr) {
            UPDATE_Log("Block 0x%llx of %s passed its test: not marked bad.\n",
                       static_cast<unsigned long long>(ullBlock), m_pszDev);
            m_aullPassed.push_back(ullBlock);
            return 0;
        }
        long long llMark = static_cast<long long>(ullBlock);
        if (PLATFORM_MtdIoctl(fdDev.Get(), MEMSETBADBLOCK, &llMark) != 0) {
            UPDATE_Log("Block 0x%llx of %s failed its test (%s) and can not be marked bad: %s\n",
                       static_cast<unsigned long long>(ullBlock), m_pszDev, pszStep,
                       std::strerror(errno));
            return 0;
        }
        UPDATE_Log("Block 0x%llx of %s failed its test (%s): marked bad.\n",
                   static_cast<unsigned long long>(ullBlock), m_pszDev, pszStep);
        m_ullLast = kNoBlock;
        return CheckRoom(fdDev.Get(), stInfo);
    }

private:
    // Erases the block, then writes and reads back each pattern after an erase; the step that
    // failed, or null when the block held everything.
    static const char *TestBlock(int iFd, uint64_t ullBlock, const mtd_info_user &stInfo) {
        std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[stInfo.erasesize]);
        if (!pucBuf) return nullptr;  // nothing known against the block
        struct Step {
            unsigned char ucPattern;
            const char *pszErase, *pszWrite;
        };
        static const Step astSteps[] = {{0x00, "erase", "write 0x00"},
                                        {0x55, "erase after 0x00", "write 0x55"},
                                        {0xAA, "erase after 0x55", "write 0xAA"}};
        erase_info_user stErase{static_cast<uint32_t>(ullBlock), stInfo.erasesize};
        for (const Step &stStep : astSteps) {
            if (PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase) != 0 ||
                !FlashHolds(iFd, ullBlock, stInfo.erasesize, 0xFF, pucBuf.get())) {
                return stStep.pszErase;
            }
            std::memset(pucBuf.get(), stStep.ucPattern, stInfo.erasesize);
            bool bWritten = true;
            for (uint32_t ulPage = 0; ulPage < stInfo.erasesize && bWritten;
                 ulPage += stInfo.writesize) {
                bWritten = PLATFORM_MtdLseek(iFd, static_cast<off_t>(ullBlock + ulPage),
                                             SEEK_SET) == static_cast<off_t>(ullBlock + ulPage) &&
                           PLATFORM_MtdWrite(iFd, pucBuf.get() + ulPage, stInfo.writesize) ==
                               static_cast<ssize_t>(stInfo.writesize);
            }
            if (!bWritten ||
                !FlashHolds(iFd, ullBlock, stInfo.erasesize, stStep.ucPattern, pucBuf.get())) {
                return stStep.pszWrite;
            }
        }
        if (PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase) != 0 ||
            !FlashHolds(iFd, ullBlock, stInfo.erasesize, 0xFF, pucBuf.get())) {
            return "erase after 0xAA";
        }
        return nullptr;
    }

    // The room check again, over the good blocks that are left.
    int CheckRoom(int iFd, const mtd_info_user &stInfo) const {
        uint32_t ulGood = 0;
        uint32_t ulBad = 0;
        uint64_t ullFailedAt = 0;
        if (CountGoodBlocks(iFd, stInfo, UsableEnd(m_pszDev, stInfo), &ulGood, &ulBad,
                            &ullFailedAt) != 0) {
            UPDATE_Log("The bad-block query of %s at 0x%llx failed (%s); nothing more erased.\n",
                       m_pszDev, static_cast<unsigned long long>(ullFailedAt),
                       std::strerror(errno));
            return -1;
        }
        const uint64_t ullPage = stInfo.writesize;
        const uint64_t ullNeed = (m_ulFileLength + ullPage - 1) / ullPage * ullPage;
        const uint64_t ullRoom = static_cast<uint64_t>(ulGood) * stInfo.erasesize;
        if (ullNeed <= ullRoom) return 0;
        UPDATE_Log(
            "The image of %lu bytes (%llu with the last page filled) no longer fits into %s, "
            "which has %llu bytes in %lu good blocks (%lu bad); nothing more erased.\n",
            static_cast<unsigned long>(m_ulFileLength), static_cast<unsigned long long>(ullNeed),
            m_pszDev, static_cast<unsigned long long>(ullRoom), static_cast<unsigned long>(ulGood),
            static_cast<unsigned long>(ulBad));
        return -1;
    }

    const char *m_pszDev;
    uint32_t m_ulFileLength;
    bool m_bEnabled;
    uint64_t m_ullLast = kNoBlock;
    std::vector<uint64_t> m_aullPassed;
};

// After a failed erase: the first good block from the partition's start that does not read as
// erased (where the erase tool stopped), or kNoBlock.
uint64_t FirstUnerasedBlock(const char *pszDev) {
    UniqueMtdFd fdDev(PLATFORM_MtdOpen(pszDev, O_RDONLY | O_CLOEXEC));
    mtd_info_user stInfo{};
    if (!fdDev || PLATFORM_MtdIoctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0 ||
        stInfo.erasesize == 0) {
        return kNoBlock;
    }
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[stInfo.erasesize]);
    if (!pucBuf) return kNoBlock;
    for (uint64_t ullBlock = 0; ullBlock < stInfo.size; ullBlock += stInfo.erasesize) {
        long long llOffset = static_cast<long long>(ullBlock);
        if (PLATFORM_MtdIoctl(fdDev.Get(), MEMGETBADBLOCK, &llOffset) > 0) continue;
        if (!FlashHolds(fdDev.Get(), ullBlock, stInfo.erasesize, 0xFF, pucBuf.get()))
            return ullBlock;
    }
    return kNoBlock;
}

// Runs the erase command once; its result (0 on success) after the messages of a failure.
int RunErase(const ToolCmd &stErase) {
    UPDATE_Log("%s\n", stErase.strText.c_str());
    int iRet = RunTool(stErase);
    if (iRet != 0) {
        UPDATE_LogFileOnly("Erase flash failed, err=%d\n", iRet);
        UPDATE_Log("Erase flash failed.\n");
    }
    return iRet;
}

int Write(const WriterKind &stKind, const char *pszDev, const char *pszFile, uint32_t ulFlashType,
          uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset,
          const UPDATE_WRITE_CHECK_S *pstCheck = nullptr) {
    const uint8_t *pucChecked = pstCheck ? pstCheck->pucSha256 : nullptr;
    const char *pszDevText = pszDev ? pszDev : "";
    const char *pszFileText = pszFile ? pszFile : "";
    const Decision stDec =
        Decide(stKind, pszDev, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset);

    UPDATE_Log("Begin write flash, mtd:%s\n", pszDevText);

    // An image of no bytes would leave its partition erased and empty: a kernel or program
    // partition so written no longer boots. Only the configuration partition is meant to be
    // left erased.
    if (!stDec.bConfig && ulFileLength == 0) {
        UPDATE_Log("No image for %s, nothing erased or written.\n", pszDevText);
        return -1;
    }

    if (stDec.bNor) {
        // flashcp erases the range it writes, so every attempt starts from an erase.
        const ToolCmd &stCmd = stDec.bConfig ? stDec.stErase : stDec.stWrite;
        UPDATE_Log("%s\n", stCmd.strText.c_str());
        for (int iAttempt = 0; iAttempt < kAttempts; ++iAttempt) {
            int iRet = RunTool(stCmd);
            if (iRet == 0 && !stDec.bConfig &&
                VerifyWritten(stDec, pszFileText, ulFileOffset, ulFileLength, pucChecked) != 0) {
                iRet = -1;
            }
            if (iRet == 0) {
                UPDATE_Log("Write flash over.\n");
                return 0;
            }
            UPDATE_Log("NOR flash write failed[%d] error [%d]\n", iAttempt, iRet);
            if (iAttempt == kAttempts - 1) break;
            PLATFORM_Sleep(1);
        }
        UPDATE_Log("NOR flash write final failed.\n");
        // What is left there may be bytes nobody signed: a recorder with a key erases them.
        if (pucChecked && pstCheck->bEraseUnchecked &&
            EraseNorRange(stDec.strReadDev, stDec.ulReadAt, ulFileLength) == 0)
            UPDATE_Log("mtd:%s erased from 0x%lx: it held bytes that were not checked.\n",
                       stDec.strReadDev.c_str(), static_cast<unsigned long>(stDec.ulReadAt));
        return -1;
    }

    if (stDec.bRuntimeOnly) {
        // The configuration partition of a plain root is left alone; its runtime copy goes.
        std::string strRm = "rm -rf " + PLATFORM_ShellPath("/var/runtime") + "/*";
        (void)FUNC_RunShellCmd(strRm.c_str());
        UPDATE_Log("rm -rf /var/runtime/*.\n");
        return 0;
    }

    // The device that holds a kept range loses only the blocks the image takes.
    const bool bKept = IsKeptDevice(pszDev);
    if (bKept && stDec.bConfig) {
        UPDATE_Log("%s holds a kept range: not erased.\n", pszDevText);
        return -1;
    }
    auto fnErase = [&]() {
        if (!bKept) return RunErase(stDec.stErase);
        UPDATE_Log("erase %s: the blocks of %lu bytes from its start, the range from 0x%lx kept\n",
                   pszDevText, static_cast<unsigned long>(ulFileLength),
                   static_cast<unsigned long>(g_stKept.ulFrom));
        return EraseHead(pszDev, ulFileLength);
    };
    int iRet = fnErase();
    if (iRet != 0) return iRet;

    if (!stDec.bConfig) {
        if (stDec.pszMark) std::printf("%s", stDec.pszMark);
        std::fflush(stdout);
        UPDATE_Log("%s\n", stDec.stWrite.strText.c_str());
        // A NAND page is programmed once between erases: an attempt after a failed one starts
        // again from the erase of the partition.
        bool bWritten = false;
        WornBlocks stWorn(pszDevText, ulFileLength,
                          stDec.bSkipBad && !IsRole(PLATFORM_PART_UBOOT, pszDev) &&
                              !IsRole(PLATFORM_PART_SLAVE_UBOOT, pszDev));
        for (int iAttempt = 0; iAttempt < kAttempts && !bWritten; ++iAttempt) {
            if (iAttempt > 0) {
                PLATFORM_Sleep(1);
                if (fnErase() != 0) {
                    UPDATE_Log("NAND flash write failed[%d].\n", iAttempt);
                    if (stWorn.Enabled() &&
                        stWorn.AfterFailure(FirstUnerasedBlock(pszDevText)) != 0) {
                        return -1;
                    }
                    continue;
                }
            }
            const bool bToolOk = RunTool(stDec.stWrite) == 0;
            bWritten = bToolOk && VerifyWritten(stDec, pszFileText, ulFileOffset, ulFileLength,
                                                pucChecked) == 0;
            if (bWritten) break;
            // A failing tool says not where: the read-back finds the first wrong byte.
            if (!bToolOk && stWorn.Enabled())
                (void)VerifyWritten(stDec, pszFileText, ulFileOffset, ulFileLength, pucChecked);
            UPDATE_Log("NAND flash write failed[%d].\n", iAttempt);
            if (stWorn.AfterFailure(g_ullVerifyFailAt) != 0) return -1;
        }
        if (!bWritten) {
            UPDATE_Log("NAND flash write final failed.\n");
            // What is left there may be bytes nobody signed: a recorder with a key erases them.
            if (pucChecked && pstCheck->bEraseUnchecked && RunErase(stDec.stErase) == 0)
                UPDATE_Log("mtd:%s erased: it held bytes that were not checked.\n", pszDevText);
            return -1;
        }
        if (stDec.bSync && stKind.bRootTests) SetSyncMmap();
    }
    UPDATE_Log("Write flash over.\n");
    return 0;
}

}  // namespace

int UPDATE_WriteFlash(const char *pszDev, const char *pszBinFile, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset,
                      const UPDATE_WRITE_CHECK_S *pstCheck) {
    return Write({kPkgToolHost, true, false}, pszDev, pszBinFile, ulFlashType, ulFileOffset,
                 ulFileLength, ulFlashOffset, pstCheck);
}

int UPDATE_WriteFlashImage(const char *pszDev, const char *pszImageFile, uint32_t ulFlashType,
                           uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    return Write({kSysToolHost, false, true}, pszDev, pszImageFile, ulFlashType, ulFileOffset,
                 ulFileLength, ulFlashOffset);
}

int UPDATE_CheckFlashRoom(const char *pszName, const char *pszDev, uint32_t ulFlashType,
                          bool bImageWriter, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    const char *pszNameText = pszName ? pszName : "";
    const char *pszDevText = pszDev ? pszDev : "";
    const WriterKind stKind = bImageWriter ? WriterKind{kSysToolHost, false, true}
                                           : WriterKind{kPkgToolHost, true, false};
    const Decision stDec = Decide(stKind, pszDev, "", ulFlashType, 0, ulFileLength, ulFlashOffset);
    // Nothing is written to the configuration partition; the UBI volume's room is the volume
    // layer's to know, which no MTD request tells.
    if (stDec.bConfig || stDec.bRuntimeOnly || stDec.bVolume) return 0;
    if (ulFileLength == 0) {
        UPDATE_Log("No image for %s, nothing erased or written.\n", pszDevText);
        return -1;
    }

    if (stDec.bNor && !bImageWriter) {
        // The image is copied into the whole flash at its flash offset: it has to lie inside the
        // partition of the device's role, starting on an erase block (flashcp erases from there).
        const FLASH_LAYOUT_S *pstLayout = g_pstPlatformInfo ? g_pstPlatformInfo->pstLayout
                                                            : nullptr;
        const FLASH_PART_S *pstPart = nullptr;
        for (unsigned uiRole = 0; uiRole < PLATFORM_PART_COUNT && pstLayout; ++uiRole) {
            int iRecord = UPDATE_RoleLayoutRecord(uiRole);
            if (iRecord >= 0 && IsRole(uiRole, pszDev) && pstLayout->astPart[iRecord].ulSize != 0) {
                pstPart = &pstLayout->astPart[iRecord];
                break;
            }
        }
        // A role without a record of its own is bounded by the whole flash, outside every
        // partition the layout records (below).
        const bool bOwnRecord = pstPart != nullptr;
        if (pstPart == nullptr && pstLayout) pstPart = &pstLayout->astPart[FLASH_PART_CHIP];
        if (pstPart == nullptr || pstPart->ulSize == 0) {
            UPDATE_Log("image %s: no partition of %s is known; nothing erased.\n", pszNameText,
                       pszDevText);
            return -1;
        }
        uint64_t ullStart = pstPart->ulOffset;
        uint64_t ullEnd = ullStart + pstPart->ulSize;
        if (IsKeptDevice(pszDev) && g_stKept.ulFlashFrom < ullEnd) ullEnd = g_stKept.ulFlashFrom;
        if (ulFlashOffset < ullStart ||
            ulFlashOffset + static_cast<uint64_t>(ulFileLength) > ullEnd) {
            UPDATE_Log(
                "image %s: %lu bytes at flash offset 0x%lx do not fit into %s (0x%llx to 0x%llx, "
                "%lu bytes); nothing erased.\n",
                pszNameText, static_cast<unsigned long>(ulFileLength),
                static_cast<unsigned long>(ulFlashOffset), pszDevText,
                static_cast<unsigned long long>(ullStart), static_cast<unsigned long long>(ullEnd),
                static_cast<unsigned long>(pstPart->ulSize));
            return -1;
        }
        if (pstPart->ulEraseSize != 0 && ulFlashOffset % pstPart->ulEraseSize != 0) {
            UPDATE_Log(
                "image %s: flash offset 0x%lx is not at the start of an erase block of %lu bytes; "
                "nothing erased.\n",
                pszNameText, static_cast<unsigned long>(ulFlashOffset),
                static_cast<unsigned long>(pstPart->ulEraseSize));
            return -1;
        }
        if (!bOwnRecord) {
            // Without a partition of its own the image must not reach any partition the layout
            // records (the boot loader, the environment, the kernel, ...): flashcp erases every
            // erase block the image touches, so the erased range is what counts.
            const uint64_t ullBlock = pstPart->ulEraseSize ? pstPart->ulEraseSize : 1;
            const uint64_t ullFrom = ulFlashOffset;
            const uint64_t ullTo = ullFrom + (ulFileLength + ullBlock - 1) / ullBlock * ullBlock;
            for (unsigned uiRecord = FLASH_PART_CHIP + 1; uiRecord < FLASH_PART_COUNT; ++uiRecord) {
                const FLASH_PART_S &stOther = pstLayout->astPart[uiRecord];
                const uint64_t ullOtherFrom = stOther.ulOffset;
                const uint64_t ullOtherTo = ullOtherFrom + stOther.ulSize;
                if (stOther.ulSize == 0 || ullTo <= ullOtherFrom || ullOtherTo <= ullFrom) continue;
                UPDATE_Log(
                    "image %s: %lu bytes at flash offset 0x%lx would lie over %.*s (0x%llx to "
                    "0x%llx): %s has no partition of its own; nothing erased.\n",
                    pszNameText, static_cast<unsigned long>(ulFileLength),
                    static_cast<unsigned long>(ulFlashOffset),
                    static_cast<int>(sizeof(stOther.szName)), stOther.szName,
                    static_cast<unsigned long long>(ullOtherFrom),
                    static_cast<unsigned long long>(ullOtherTo), pszDevText);
                return -1;
            }
        }
        return 0;
    }

    UniqueMtdFd fdDev(PLATFORM_MtdOpen(pszDev, O_RDONLY | O_CLOEXEC));
    mtd_info_user stInfo{};
    if (!fdDev || PLATFORM_MtdIoctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0 ||
        stInfo.erasesize == 0) {
        UPDATE_Log("image %s: %s can not be asked for its size (%s); nothing erased.\n",
                   pszNameText, pszDevText, std::strerror(errno));
        return -1;
    }
    if (stDec.bNor) {
        // The debug mode copies the image into the device itself.
        uint64_t ullEnd = ulFlashOffset + static_cast<uint64_t>(ulFileLength);
        if (ullEnd > stInfo.size || ulFlashOffset % stInfo.erasesize != 0) {
            UPDATE_Log(
                "image %s: %lu bytes at offset 0x%lx do not fit into %s of %lu bytes; nothing erased.\n",
                pszNameText, static_cast<unsigned long>(ulFileLength),
                static_cast<unsigned long>(ulFlashOffset), pszDevText,
                static_cast<unsigned long>(stInfo.size));
            return -1;
        }
        return 0;
    }

    // NAND: the tools lay the image over the good blocks from the partition's start, its last
    // page filled up; every block of the partition is asked whether it is bad.
    uint32_t ulGood = 0;
    uint32_t ulBad = 0;
    // The blocks of a kept range are no room.
    uint64_t ullFailedAt = 0;
    if (CountGoodBlocks(fdDev.Get(), stInfo, UsableEnd(pszDev, stInfo), &ulGood, &ulBad,
                        &ullFailedAt) != 0) {
        UPDATE_Log("image %s: the bad-block query of %s at 0x%llx failed (%s); nothing erased.\n",
                   pszNameText, pszDevText, static_cast<unsigned long long>(ullFailedAt),
                   std::strerror(errno));
        return -1;
    }
    const uint64_t ullPage = stInfo.writesize ? stInfo.writesize : 1;
    const uint64_t ullNeed = (ulFileLength + ullPage - 1) / ullPage * ullPage;
    const uint64_t ullRoom = static_cast<uint64_t>(ulGood) * stInfo.erasesize;
    if (ullNeed > ullRoom) {
        UPDATE_Log(
            "image %s: %lu bytes (%llu with the last page filled) do not fit into %s, which has "
            "%llu bytes in %lu good blocks (%lu bad); nothing erased.\n",
            pszNameText, static_cast<unsigned long>(ulFileLength),
            static_cast<unsigned long long>(ullNeed), pszDevText,
            static_cast<unsigned long long>(ullRoom), static_cast<unsigned long>(ulGood),
            static_cast<unsigned long>(ulBad));
        return -1;
    }
    return 0;
}

void UPDATE_KeepFlashRange(const char *pszDev, uint32_t ulFrom, uint32_t ulFlashFrom) {
    g_stKept.strDev = pszDev ? pszDev : "";
    g_stKept.ulFrom = ulFrom;
    g_stKept.ulFlashFrom = ulFlashFrom;
}

int UPDATE_CountMtd() {
    UniqueFile fileMtd(PLATFORM_Fopen("/proc/mtd", "r"));
    if (!fileMtd) {
        UPDATE_Log("Failed to open %s\n", std::strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    while (std::fgets(szLine, sizeof(szLine), fileMtd.Get()) != nullptr) {
        if (std::strncmp(szLine, "mtd", 3) == 0) ++iCount;
    }
    return iCount;
}

void UPDATE_KillJffs2Gc() {
    int iCount = UPDATE_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[UPDATE_CMD_LEN];
        FUNC_FormatText(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_Log("kill cmd %s\n", szCmd);
        (void)FUNC_RunShellCmd(szCmd);
    }
}

int SetEnvToFlash(NVRAM_ENV_S *pstEnv) {
    UniqueFd fdNvram(PLATFORM_Open(kNvramDev, O_RDWR));
    if (!fdNvram) {
        std::printf("open %s failed in %s at line %d\n", kNvramDev, "SetEnvToFlash", __LINE__);
        std::fflush(stdout);
        return -1;
    }
    if (pstEnv == nullptr || PLATFORM_NvramIoctl(fdNvram.Get(), PLATFORM_NVRAM_SET, pstEnv) < 0) {
        if (pstEnv == nullptr) errno = EFAULT;
        std::printf("Failed to set nvram value(%s) of %s, errno(%s)\n",
                    pstEnv ? pstEnv->szValue : "", pstEnv ? pstEnv->szName : "",
                    std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    return 0;
}
