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

#include "install/flash_writer.h"
#include "common/profiles.h"
#include "platform/device.h"
#include "platform/mtd.h"

namespace {

std::string Slurp(const std::string &strPath) {
    std::ifstream stIn(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
}

std::string Updsim() {
    char szSelf[4096];
    ssize_t iLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (iLen <= 0) return {};
    szSelf[iLen] = '\0';
    std::string strDir(szSelf);
    return strDir.substr(0, strDir.rfind('/')) + "/sim/updsim";
}

std::string Quote(const std::string &strWord) {
    std::string strOut = "'";
    for (char c : strWord) strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return strOut + "'";
}

using Lines = std::vector<std::string>;

class WriterOnRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        m_strUpdsim = Updsim();
        if (access(m_strUpdsim.c_str(), X_OK) != 0) GTEST_SKIP() << "no simulator built beside the tests";
        m_strSavedRoot = PLATFORM_DeviceRoot();
        m_pstSaved = g_pstPlatformInfo;
        std::string strTemplate = PLATFORM_MapPath("/tmp") + "/writer-rec.XXXXXX";
        ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
        m_strBase = strTemplate;
        PLATFORM_SetSleepHook([this](unsigned long long ullMicro) { m_aullSleeps.push_back(ullMicro); });
    }
    void TearDown() override {
        PLATFORM_SetSleepHook(nullptr);
        if (!m_strSavedRoot.empty() || !m_strBase.empty()) {
            setenv("UPDATE_DEVICE_ROOT", m_strSavedRoot.c_str(), 1);
            PLATFORM_ReloadDeviceRoot();
        }
        g_pstPlatformInfo = m_pstSaved;
        if (!m_strBase.empty()) {
            std::string strCmd = "rm -rf " + Quote(m_strBase);
            EXPECT_EQ(std::system(strCmd.c_str()), 0);
        }
    }
    // Creates a recorder and makes it the device root.
    void Create(uint32_t ulProfile, const std::string &strCmdline, const std::string &strExtra = "") {
        m_strRoot = m_strBase + "/rec" + std::to_string(m_iCount++);
        std::string strCmd = Quote(m_strUpdsim) + " create " + Quote(m_strRoot) + " --profile " +
                             std::to_string(ulProfile) + " --cmdline " + Quote(strCmdline) + " " + strExtra +
                             " >/dev/null";
        ASSERT_EQ(std::system(strCmd.c_str()), 0) << strCmd;
        setenv("UPDATE_DEVICE_ROOT", m_strRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        PLATFORM_INFO_S *pstInfo = nullptr;
        ASSERT_EQ(UPDATE_GetPlatformInfoByKey(ulProfile, &pstInfo), 0);
        g_pstPlatformInfo = pstInfo;
        // The install driver keeps an updater at /tmp/busybox as the tool host.
        strCmd = "cp " + Quote(m_strRoot + "/bin/update") + " " + Quote(m_strRoot + "/tmp/busybox");
        ASSERT_EQ(std::system(strCmd.c_str()), 0);
        std::ofstream(m_strRoot + "/dev/hal_nvram");
        m_aullSleeps.clear();
    }
    std::string Package(const char *pszDevPath, size_t ulLen) {
        std::mt19937 stGen(static_cast<unsigned>(ulLen));
        std::string strData(ulLen, '\0');
        for (auto &c : strData) c = static_cast<char>(stGen());
        std::ofstream(PLATFORM_MapPath(pszDevPath), std::ios::binary) << strData;
        return strData;
    }
    Lines Journal() {
        Lines astrLines;
        std::string strText = Slurp(m_strRoot + "/sim/journal.log");
        size_t ulStart = 0;
        while (ulStart < strText.size()) {
            size_t ulEnd = strText.find('\n', ulStart);
            astrLines.push_back(strText.substr(ulStart, ulEnd - ulStart));
            ulStart = ulEnd + 1;
        }
        return astrLines;
    }
    std::string Flash(const char *pszDev) { return Slurp(m_strRoot + pszDev); }
    // An emulated whole-flash device (NOR recorders describe only their partitions).
    void MakeWholeFlash(uint32_t ulSize) {
        PLATFORM_MTD_DESC_S stDesc;
        stDesc.bNand = false;
        stDesc.ulSize = ulSize;
        stDesc.ulEraseSize = 0x10000;
        stDesc.ulWriteSize = 1;
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(m_strRoot + "/dev/mtd0", stDesc), 0);
    }

    std::string m_strUpdsim, m_strSavedRoot, m_strBase, m_strRoot;
    int m_iCount = 0;
    PLATFORM_INFO_S *m_pstSaved = nullptr;
    std::vector<unsigned long long> m_aullSleeps;
};

constexpr const char *kPlain = "console=ttyS0,115200 root=/dev/mtdblock5";
constexpr const char *kYaffs2 = "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2";

TEST_F(WriterOnRecorder, NandRowsWriteThePackageRangeIntoThePartition) {
    struct Case {
        const char *pszName;
        uint32_t ulProfile;
        const char *pszCmdline;
        const char *pszDev;       // the writer's target
        const char *pszWritten;   // where the data lands ("" for none)
        const char *pszTool;      // the write tool's journal line start
    } astCases[] = {
        {"kernel, plain root: -p", 0, kPlain, "/dev/mtd4", "/dev/mtd4", "/usr/sbin/nandwrite -p /dev/mtd4 "},
        {"web, yaffs2 root: -o", 0, kYaffs2, "/dev/mtd6", "/dev/mtd6", "/usr/sbin/nandwrite -o /dev/mtd6 "},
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
        std::ofstream(m_strRoot + stCase.pszDev, std::ios::binary | std::ios::in) << std::string(0x50000, '\0');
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
        EXPECT_EQ(Slurp(m_strRoot + "/dev/hal_nvram"), stCase.ulProfile == 6 ? "sync_mmap=1\n" : "");
    }
}

TEST_F(WriterOnRecorder, ConfigurationPartition) {
    // Plain root: the partition is left alone, the runtime configuration goes.
    Create(0, kPlain);
    std::ofstream(m_strRoot + "/dev/mtd3", std::ios::binary | std::ios::in) << "CONFIG";
    std::ofstream(m_strRoot + "/var/runtime/setting.cfg") << "x";
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 2, 0, 16, 0), 0);
    EXPECT_EQ(Journal(), Lines{});
    EXPECT_EQ(Flash("/dev/mtd3").substr(0, 6), "CONFIG");
    struct stat stStat {};
    EXPECT_NE(stat((m_strRoot + "/var/runtime/setting.cfg").c_str(), &stStat), 0);
    // Otherwise the partition is erased and left empty.
    Create(0, kYaffs2);
    std::ofstream(m_strRoot + "/dev/mtd3", std::ios::binary | std::ios::in) << "CONFIG";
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
    EXPECT_EQ(m_aullSleeps, (std::vector<unsigned long long>{1000000}));
    std::string strFlash = Flash("/dev/mtd4");
    EXPECT_EQ(strFlash.substr(0, 0x20000), strPkg.substr(0, 0x20000));
    EXPECT_EQ(strFlash.substr(0x20000, 0x20000), std::string(0x20000, '\xFF'));  // the bad block
    EXPECT_EQ(strFlash.substr(0x40000, 0x30000), strPkg.substr(0x20000, 0x30000));
}

TEST_F(WriterOnRecorder, ARangeOutsideThePackageOrThePartitionWritesNothing) {
    Create(0, kPlain);
    Package("/tmp/Program.bin", 0x3000);
    struct Case {
        uint32_t ulOffset, ulLength;
    } astCases[] = {{0x4000, 0x100}, {0x2000, 0x2000}};
    for (const auto &stCase : astCases) {
        m_aullSleeps.clear();
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, stCase.ulOffset, stCase.ulLength, 0), -1);
        EXPECT_EQ(m_aullSleeps.size(), 9u);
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
    EXPECT_EQ(astrJournal[0], "/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l 8192 -m \"/tmp/new pkg;$(reboot)'x.bin\"");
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

    std::ofstream(m_strRoot + "/dev/mtd3", std::ios::binary | std::ios::in) << "CONFIG";
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 1, 0, 16, 0), 0);
    std::string strConfig = Flash("/dev/mtd3");
    EXPECT_EQ(strConfig, std::string(strConfig.size(), '\xFF'));
}

}  // namespace
