// The flash writer on a simulated recorder made by the simulator: the real applets of the
// updater (as "/tmp/busybox") and the recorder's NAND stand-ins write its emulated partitions.
// The writer only starts programs inside the device root, so this is safe to run here. The
// journal holds the stand-ins' calls; the updater's own applets show in the flash they changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "install/flash_writer.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/mtd_emu.h"
#include "platform/mtd.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class WriterOnRecorder : public RecorderTest {
protected:
    // Creates a recorder and makes it the device root.
    void Create(uint32_t ulProfile, const std::string &strCmdline,
                const std::string &strExtra = "") {
        RecorderTest::Create(ulProfile, strCmdline, strExtra);
        Write("/dev/hal_nvram", "");
    }
    std::string Package(const char *pszDevPath, size_t ulLen) {
        std::mt19937 stGen(static_cast<unsigned>(ulLen));
        std::string strData(ulLen, '\0');
        for (auto &c : strData) c = static_cast<char>(stGen());
        Write(pszDevPath, strData);
        return strData;
    }
    // An emulated whole-flash device (NOR recorders describe only their partitions).
    void MakeWholeFlash(uint32_t ulSize) {
        PLATFORM_MTD_DESC_S stDesc;
        stDesc.bNand = false;
        stDesc.ulSize = ulSize;
        stDesc.ulEraseSize = 0x10000;
        stDesc.ulWriteSize = 1;
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(Host("/dev/mtd0"), stDesc), 0);
    }
};

constexpr const char *kPlain = "console=ttyS0,115200 root=/dev/mtdblock5";
constexpr const char *kYaffs2 = "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2";

TEST_F(WriterOnRecorder, NandRowsWriteThePackageRangeIntoThePartition) {
    struct Case {
        const char *pszName;
        uint32_t ulProfile;
        const char *pszCmdline;
        const char *pszDev;      // the writer's target
        const char *pszWritten;  // where the data lands ("" for none)
        const char *pszTool;     // the write tool's journal line start
    } astCases[] = {
        {"kernel, plain root: -p", 0, kPlain, "/dev/mtd4", "/dev/mtd4",
         "/usr/sbin/nandwrite -p /dev/mtd4 "},
        {"web, yaffs2 root: -o", 0, kYaffs2, "/dev/mtd6", "/dev/mtd6",
         "/usr/sbin/nandwrite -o /dev/mtd6 "},
        {"boot loader, plain root: nandwrite_mboot", 0, kPlain, "/dev/mtd1", "/dev/mtd1",
         "/usr/sbin/nandwrite_mboot -g "},
        {"TV configuration, plain root: ubiupdatevol", 6, kPlain, "/dev/mtd9", "/dev/ubi0_0",
         "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip "},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Create(stCase.ulProfile, stCase.pszCmdline);
        std::string strPkg = Package("/tmp/Program.bin", 0x60000);
        // Old data in the partition: the erase must clear it, or the write could not land.
        std::ofstream(Host(stCase.pszDev), std::ios::binary | std::ios::in)
            << std::string(0x50000, '\0');
        ASSERT_EQ(UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", 2, 0x1000, 0x40123, 0), 0);
        Lines astrJournal = Journal();
        bool bTv = stCase.ulProfile == 6;
        ASSERT_EQ(astrJournal.size(), bTv ? 2u : 1u);
        EXPECT_EQ(astrJournal[0].rfind(stCase.pszTool, 0), 0u) << astrJournal[0];
        if (bTv) {
            EXPECT_EQ(astrJournal[1], "/dev/hal_nvram sync_mmap=1");
        }
        std::string strFlash = Flash(stCase.pszWritten);
        EXPECT_EQ(strFlash.substr(0, 0x40123), strPkg.substr(0x1000, 0x40123));
        if (std::string(stCase.pszWritten) != "/dev/ubi0_0") {
            // The last page is padded, the rest of the partition stays erased.
            EXPECT_EQ(strFlash.substr(0x40123, 0x10000), std::string(0x10000, '\xFF'));
        }
        EXPECT_EQ(Read("/dev/hal_nvram"), stCase.ulProfile == 6 ? "sync_mmap=1\n" : "");
    }
}

TEST_F(WriterOnRecorder, ConfigurationPartition) {
    // Plain root: the partition is left alone, the runtime configuration goes.
    Create(0, kPlain);
    std::ofstream(Host("/dev/mtd3"), std::ios::binary | std::ios::in) << "CONFIG";
    Write("/var/runtime/setting.cfg", "x");
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 2, 0, 16, 0), 0);
    EXPECT_EQ(Journal(), Lines{});
    EXPECT_EQ(Flash("/dev/mtd3").substr(0, 6), "CONFIG");
    struct stat stStat {};
    EXPECT_NE(stat(Host("/var/runtime/setting.cfg").c_str(), &stStat), 0);
    // Otherwise the partition is erased and left empty.
    Create(0, kYaffs2);
    std::ofstream(Host("/dev/mtd3"), std::ios::binary | std::ios::in) << "CONFIG";
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 2, 0, 16, 0), 0);
    EXPECT_EQ(Journal(), Lines{});
    std::string strFlash = Flash("/dev/mtd3");
    EXPECT_EQ(strFlash, std::string(strFlash.size(), '\xFF'));
}

TEST_F(WriterOnRecorder, BadBlocksAreSkippedAndAFailedWriteIsRetried) {
    Create(0, kPlain, "--badblock mtd4:0x20000 --fail-write mtd4:3");
    std::string strPkg = Package("/tmp/Program.bin", 0x50000);
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 0x50000, 0), 0);
    // The third page write failed the first attempt; the second attempt wrote everything.
    Lines astrJournal = Journal();
    ASSERT_EQ(astrJournal.size(), 2u);
    EXPECT_EQ(astrJournal[0], astrJournal[1]);
    EXPECT_EQ(Pauses(), (std::vector<unsigned long long>{1000000}));
    std::string strFlash = Flash("/dev/mtd4");
    EXPECT_EQ(strFlash.substr(0, 0x20000), strPkg.substr(0, 0x20000));
    EXPECT_EQ(strFlash.substr(0x20000, 0x20000), std::string(0x20000, '\xFF'));  // the bad block
    EXPECT_EQ(strFlash.substr(0x40000, 0x30000), strPkg.substr(0x20000, 0x30000));
}

// A block whose erase keeps failing: the first attempt's write fails (the tool writes nothing),
// then block 3 holds old data and refuses every erase (a lock stands in for a worn block), so
// the erase tool stops there on two retries in a row. The writer finds the block the erase left
// behind, tests it (its erase fails), marks it bad, and the next attempt erases and writes
// around it.
TEST_F(WriterOnRecorder, ABlockThatNoLongerErasesIsMarkedBadAndWrittenAround) {
    Create(0, kPlain);
    Write("/sim/status/nandwrite", "1 n\n");
    std::string strPkg = Package("/tmp/Program.bin", 0x90000);
    const std::string strHost = Host("/dev/mtd4");
    PLATFORM_InjectAction(PLATFORM_FAULT_E::SPAWN, 3, [&] {
        std::fstream stFlash(strHost, std::ios::in | std::ios::out | std::ios::binary);
        stFlash.seekp(3 * 0x20000);
        stFlash << std::string(0x20000, '\x5A');
        stFlash.close();
        PLATFORM_MTD_DESC_S stDesc;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strHost, &stDesc), 0);
        stDesc.astLocked = {{3 * 0x20000, 0x20000}};
        ASSERT_EQ(PLATFORM_MtdWriteDesc(strHost, stDesc), 0);
    });
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 0x90000, 0), 0);
    LogCapture &stLog = Log();
    EXPECT_TRUE(stLog.Logged("Block 0x60000 of /dev/mtd4 failed two attempts: testing it."));
    EXPECT_TRUE(stLog.Logged("Block 0x60000 of /dev/mtd4 failed its test (erase): marked bad."));
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strHost, &stDesc), 0);
    EXPECT_EQ(stDesc.aulBadBlocks, (std::vector<uint32_t>{0x60000}));
    // The image over the good blocks: blocks 0 to 2, then 4 to 6.
    std::string strFlash = Flash("/dev/mtd4");
    EXPECT_EQ(strFlash.substr(0, 0x60000), strPkg.substr(0, 0x60000));
    EXPECT_EQ(strFlash.substr(0x80000, 0x30000), strPkg.substr(0x60000, 0x30000));
    // Erase, failed write; erase failing at block 3, twice; the test; erase and write.
    EXPECT_EQ(Pauses().size(), 3u);
}

TEST_F(WriterOnRecorder, ARangeOutsideThePackageOrThePartitionWritesNothing) {
    Create(0, kPlain);
    Package("/tmp/Program.bin", 0x3000);
    struct Case {
        uint32_t ulOffset, ulLength;
    } astCases[] = {{0x4000, 0x100}, {0x2000, 0x2000}};
    for (const auto &stCase : astCases) {
        ClearPauses();
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, stCase.ulOffset,
                                    stCase.ulLength, 0),
                  -1);
        EXPECT_EQ(Pauses().size(), 9u);
        std::string strFlash = Flash("/dev/mtd4");
        EXPECT_EQ(strFlash, std::string(strFlash.size(), '\xFF'));
    }
    // An image larger than the partition's good blocks.
    Create(0, kPlain, "--badblock mtd7:0");
    Package("/tmp/Program.bin", 0x30000);
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd7", "/tmp/Program.bin", 2, 0, 0x20001, 0), -1);
    std::string strBak = Flash("/dev/mtd7");
    EXPECT_EQ(strBak, std::string(strBak.size(), '\xFF'));
}

TEST_F(WriterOnRecorder, AnOddPackagePathIsOneArgument) {
    Create(0, kPlain);
    const char *pszPkg = "/tmp/new pkg;$(reboot)'x.bin";
    std::string strPkg = Package(pszPkg, 0x3000);
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd4", pszPkg, 2, 0x100, 0x2000, 0), 0);
    Lines astrJournal = Journal();
    ASSERT_EQ(astrJournal.size(), 1u);
    EXPECT_EQ(
        astrJournal[0],
        "/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l 8192 -m \"/tmp/new pkg;$(reboot)'x.bin\"");
    EXPECT_EQ(Flash("/dev/mtd4").substr(0, 0x2000), strPkg.substr(0x100, 0x2000));
}

TEST_F(WriterOnRecorder, NorCopiesIntoTheWholeFlashAndErasesTheConfiguration) {
    Create(4, kPlain);
    MakeWholeFlash(0x800000);
    std::string strPkg = Package("/tmp/Program.bin", 0x30000);
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 1, 0x1000, 0x20000, 0x100000), 0);
    EXPECT_EQ(Journal(), Lines{});
    std::string strFlash = Flash("/dev/mtd0");
    EXPECT_EQ(strFlash.substr(0x100000, 0x20000), strPkg.substr(0x1000, 0x20000));
    EXPECT_EQ(strFlash.substr(0, 0x100000), std::string(0x100000, '\xFF'));

    std::ofstream(Host("/dev/mtd3"), std::ios::binary | std::ios::in) << "CONFIG";
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 1, 0, 16, 0), 0);
    std::string strConfig = Flash("/dev/mtd3");
    EXPECT_EQ(strConfig, std::string(strConfig.size(), '\xFF'));
}

}  // namespace
