#include "install/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "package/identity.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/mtd.h"
#include "sim/simenv.h"
#include "sim/simlib.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// Sets what the code under test will read from a /proc file. A null text removes the file instead,
// which is how a board without a readable revision is simulated.
void PutProc(const char *pszDevPath, const char *pszText) {
    PLATFORM_MkdirAll("/proc", 0755);
    std::string strHost = PLATFORM_MapPath(pszDevPath);
    if (pszText == nullptr) {
        unlink(strHost.c_str());
        return;
    }
    // Opening the stream truncates the file, so a shorter text leaves no tail of the one from the
    // previous case.
    std::ofstream(strHost) << pszText << "\n";
}

// The first rows keep the package below the threshold, so product line and board decide. The board
// exception needs the exact name: "HXQ-T514-M27@32-C" gives 0, while one more letter, "-CX", gives
// 1. The later rows move across the threshold: B3122P14 asks for an update even with revision
// 0058, whereas from B3122P15 on 0058 gives 0 and V1.57 gives 1.
TEST(NeedUpdateEnv, ProductLineBoardImageAndBootLoaderRevision) {
    struct Case {
        const char *pszInner, *pszBoard, *pszPub, *pszUboot;
        int iRet;
        // The whole expected output, so a case returning 0 must also print nothing.
        const char *pszOut;
    } astCases[] = {
        {"XXXXK518L204D07.1", "HXQ-T514", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@32-C", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@64-C", "B3121P20", "V1.57", 0, ""},
        {"QMXTK518L204D07.1", "HXQ-T514-M27@32-CX", "B3121P20", "V1.57", 1,
         "Image need to update env\n"},
        {"WPLZK518L102D19", "HXQ-T514", "B3121P20", "0058", 1, "Image need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P14", "0058", 1, "Image need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P15", "V1.57", 1, "Local need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3123P00", "V1.57", 1, "Local need to update env\n"},
        {"QMXTK518L204D07", "HXQ-T514", "B3122P15", "0058", 0, ""},
        {"QMXTK518L204D07", "HXQ-T514", "B3123P00", nullptr, 0, ""},  // "Unknown"
    };
    // All four inputs are set again for each case, because the globals and the /proc files keep
    // their values from the case before.
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(std::string(stCase.pszPub) + " " + (stCase.pszUboot ? stCase.pszUboot : "-"));
        FUNC_CopyText(g_szLocalInnerVersion, stCase.pszInner);
        FUNC_CopyText(g_szImagePubVersion, stCase.pszPub);
        PutProc("/proc/board_type", stCase.pszBoard);
        PutProc("/proc/uboot_rev", stCase.pszUboot);
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_NeedUpdateEnv(), stCase.iRet);
        EXPECT_EQ(stCapture.Text(), stCase.pszOut);
    }
}

using Vars = std::vector<std::string>;

// Also the default erase block of EnvDev, so a 128 KiB environment covers one block and a 512 KiB
// one covers four.
constexpr uint32_t k128K = 0x20000;
constexpr uint32_t k512K = 0x80000;
// Public versions of the package that choose the environment size of the rewrite.
constexpr const char *kPub128 = "B3122P15";  // at or after the threshold
// The number before the P decides first: P20 is above P15, but 3121 is below 3122, so this package
// still selects 512 KiB.
constexpr const char *kPub512 = "B3121P20";  // before it

// The two variable sets differ on purpose. Reading the variables back from a restored copy then
// shows which twin it came from.
const Vars kMainVars = {"bootargs=console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2",
                        "bootcmd=nand read 0x82000000 0xa00000 0x800000; bootm 0x82000000",
                        "ethaddr=00:11:22:33:44:55", "serial=RA1234567"};
const Vars kBakVars = {"bootargs=console=ttyS0,115200",
                       "bootcmd=nand read 0x82000000 0xa00000 0x800000",
                       "ethaddr=00:11:22:33:44:56"};

// Copies as the boot loaders store them, checksummed by the simulator's own CRC.
const std::string kMain512 = SIM_MakeEnv(kMainVars, k512K, k512K);       // 512 KiB boot loader
// The checksum covers the first 0x20000 bytes only, while the image fills all 0x80000. These
// constants are built at start-up in the order they are written, so they must stay below the
// variable lists and above the scenarios that copy them.
const std::string kMain128In512 = SIM_MakeEnv(kMainVars, k128K, k512K);  // 128 KiB one
const std::string kBak128 = SIM_MakeEnv(kBakVars, k128K, k128K);

// The bytes with the checksum word recomputed over ulSize.
std::string Stamped(std::string strImage, uint32_t ulSize) {
    // The checksum word does not cover itself: for 0x20000 the CRC runs over 0x1FFFC bytes
    // starting at offset 4. ulSize must be at least 4 and no larger than the image.
    uint32_t ulCrc = SIM_EnvCrc32(strImage.data() + 4, ulSize - 4);
    // Lowest byte first, whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) strImage[i] = static_cast<char>(ulCrc >> (8 * i));
    return strImage;
}
// Erased flash reads as all ones, so this is a partition with nothing written to it.
std::string Erased(uint32_t ulLen) { return std::string(ulLen, '\xFF'); }
std::string Flipped(std::string strImage, size_t ulAt) {
    // XOR with a single bit changes the byte whatever its value was, so the result is sure to
    // differ from the input.
    strImage[ulAt] = static_cast<char>(strImage[ulAt] ^ 0x10);
    return strImage;
}

// Equal bytes, or where the first difference is.
::testing::AssertionResult SameBytes(const std::string &strGot, const std::string &strWant) {
    if (strGot == strWant) return ::testing::AssertionSuccess();
    // The search stops at the end of the shorter string. If 0x20000 bytes match the start of
    // 0x80000, the offset reported is 0x20000. Reporting an offset also keeps half a megabyte of
    // binary out of the failure message.
    size_t i = 0;
    while (i < strGot.size() && i < strWant.size() && strGot[i] == strWant[i]) ++i;
    // std::hex comes after both sizes, so they print in decimal and only the offset is
    // hexadecimal.
    return ::testing::AssertionFailure() << "sizes " << strGot.size() << "/" << strWant.size()
                                         << ", first difference at 0x" << std::hex << i;
}

// One environment partition of the test device root.
struct EnvDev {
    // The defaults describe a 512 KiB NAND partition without defects, so a case names only the
    // fields in which it differs.
    uint32_t ulSize = k512K;
    std::string strImage;  // ulSize bytes
    bool bNand = true;
    uint32_t ulEraseSize = k128K;
    // Byte offsets, not block numbers: 0x40000 is the third block of 128 KiB.
    std::vector<uint32_t> aulBad;
    // Ranges whose cells do not take what is written. {0, 4} covers the checksum word.
    std::vector<std::pair<uint32_t, uint32_t>> astStuck;
};

class EnvCrcTest : public testsupport::DeviceRootTest {
protected:
    // Profile 0: /dev/mtd2 and /dev/mtd7 are its copies.
    testsupport::DeviceRootOptions Options() const override {
        testsupport::DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        return stOptions;
    }

    // Builds one partition from scratch, so a case inherits no bytes, counters or defects from the
    // last one.
    static void Make(const char *pszDev, const EnvDev &stDev) {
        PLATFORM_MTD_DESC_S stDesc;
        stDesc.bNand = stDev.bNand;
        stDesc.ulSize = stDev.ulSize;
        stDesc.ulEraseSize = stDev.ulEraseSize;
        // NAND is programmed in pages, here 2048 bytes, while NOR accepts single bytes.
        stDesc.ulWriteSize = stDev.bNand ? 2048 : 1;
        stDesc.aulBadBlocks = stDev.aulBad;
        stDesc.astStuck = stDev.astStuck;
        std::string strHost = PLATFORM_MapPath(pszDev);
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
        // The image must fill the partition exactly, since the later comparisons cover the whole
        // file.
        ASSERT_EQ(stDev.strImage.size(), stDev.ulSize);
        // Written straight to the host file and not through the flash emulation, so it counts as
        // no request and takes effect even over stuck cells.
        std::ofstream(strHost, std::ios::binary) << stDev.strImage;
    }
    static void Make(const EnvDev &stMain, const EnvDev &stBak) {
        Make("/dev/mtd2", stMain);
        Make("/dev/mtd7", stBak);
    }
    static std::string Read(const char *pszDev) {
        return ReadRequiredFile(PLATFORM_MapPath(pszDev));
    }
    // Reads the descriptor back from disk, where the emulation keeps its counters. That is also
    // how the parent process can learn about a device.
    static PLATFORM_MTD_DESC_S Desc(const char *pszDev) {
        PLATFORM_MTD_DESC_S stDesc;
        EXPECT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath(pszDev), &stDesc), 0);
        return stDesc;
    }
    // Erase requests since Make, not blocks: the NOR case erases two 64 KiB blocks in each copy
    // and still expects 2 for both devices together.
    static uint32_t Erases() {
        return Desc("/dev/mtd2").ulEraseCount + Desc("/dev/mtd7").ulEraseCount;
    }
    // Runs the rewrite; its result, and what it printed through *pstrOut.
    static int Run(std::string *pstrOut) {
        // The capture lasts for this call only, so output of the assertions that follow is not
        // swallowed.
        StdoutCapture stCapture;
        int iRet = UPDATE_UpdateEnvCrc();
        *pstrOut = stCapture.Text();
        return iRet;
    }
};

// Each case checks the return value, the full output, every byte of both partitions and the erase
// count. The count catches what the bytes cannot: a copy that was already right but was erased and
// written again.
TEST_F(EnvCrcTest, CopiesAreReStampedRestoredOrRefused) {
    // Offset 40 lies past the checksum word and inside both environment sizes, so the copy is
    // valid under neither.
    const std::string strMainFlipped = Flipped(kMain512, 40);
    struct Case {
        const char *pszName;
        const char *pszPub;
        EnvDev stMain, stBak;
        int iRet;
        std::string strOut;
        // Bytes beyond the environment size must survive. Restoring a 128 KiB backup into a 512
        // KiB partition replaces the first 0x20000 bytes and keeps the other 0x60000.
        std::string strMainAfter, strBakAfter;
        uint32_t ulErases;  // both devices together
    } astCases[] = {
        {"over 128 KiB; a backup already stamped so is left alone",
         kPub128,
         {.strImage = kMain512},
         {.ulSize = k128K, .strImage = kBak128},
         0,
         "",
         Stamped(kMain512, k128K),
         kBak128,
         1},
        {"an erased backup is restored from the main copy",
         kPub128,
         {.strImage = kMain512},
         {.ulSize = k128K, .strImage = Erased(k128K)},
         0,
         "/dev/mtd7 holds no valid environment: restoring it from /dev/mtd2\n",
         Stamped(kMain512, k128K),
         Stamped(kMain512.substr(0, k128K), k128K),
         2},
        {"an erased main copy is restored from the backup",
         kPub128,
         {.strImage = Erased(k512K)},
         {.ulSize = k128K, .strImage = kBak128},
         0,
         "/dev/mtd2 holds no valid environment: restoring it from /dev/mtd7\n",
         kBak128 + Erased(k512K - k128K),
         kBak128,
         1},
        {"a main copy with a changed byte is restored; its bytes past the environment stay",
         kPub128,
         {.strImage = strMainFlipped},
         {.ulSize = k128K, .strImage = kBak128},
         0,
         "/dev/mtd2 holds no valid environment: restoring it from /dev/mtd7\n",
         kBak128 + strMainFlipped.substr(k128K),
         kBak128,
         1},
        {"no valid copy: nothing is written",
         kPub128,
         {.strImage = Erased(k512K)},
         {.ulSize = k128K, .strImage = Flipped(kBak128, 8)},
         0,
         "Neither /dev/mtd2 nor /dev/mtd7 holds a valid environment: both left as they are\n",
         Erased(k512K),
         Flipped(kBak128, 8),
         0},
        {"512 KiB does not fit the 128 KiB backup partition",
         kPub512,
         {.strImage = kMain512},
         {.ulSize = k128K, .strImage = kBak128},
         -1,
         "Env size 0x80000 does not fit /dev/mtd7 (0x20000 bytes): nothing changed\n",
         kMain512,
         kBak128,
         0},
        {"512 KiB does not fit a 128 KiB main partition",
         kPub512,
         {.ulSize = k128K, .strImage = kBak128},
         {.strImage = kMain512},
         -1,
         "Env size 0x80000 does not fit /dev/mtd2 (0x20000 bytes): nothing changed\n",
         kBak128,
         kMain512,
         0},
        {"over 512 KiB in two 512 KiB partitions",
         kPub512,
         {.strImage = kMain128In512},
         {.strImage = SIM_MakeEnv(kBakVars, k128K, k512K)},
         0,
         "",
         Stamped(kMain128In512, k512K),
         Stamped(SIM_MakeEnv(kBakVars, k128K, k512K), k512K),
         2},
        {"copies already stamped are not erased",
         kPub128,
         {.strImage = kMain128In512},
         {.ulSize = k128K, .strImage = kBak128},
         0,
         "",
         kMain128In512,
         kBak128,
         0},
        {"a bad block at the start of the main copy",
         kPub128,
         {.strImage = kMain512, .aulBad = {0}},
         {.ulSize = k128K, .strImage = Erased(k128K)},
         -1,
         "Bad block at 0x0 of /dev/mtd2 inside the environment: nothing changed\n",
         kMain512,
         Erased(k128K),
         0},
        {"a bad block inside a 512 KiB main copy",
         kPub512,
         {.strImage = kMain128In512, .aulBad = {0x40000}},
         {.strImage = kMain128In512},
         -1,
         "Bad block at 0x40000 of /dev/mtd2 inside the environment: nothing changed\n",
         kMain128In512,
         kMain128In512,
         0},
        {"a bad block past the environment does not matter",
         kPub128,
         {.strImage = kMain512, .aulBad = {0x40000}},
         {.ulSize = k128K, .strImage = kBak128},
         0,
         "",
         Stamped(kMain512, k128K),
         kBak128,
         1},
        {"NOR copies of 64 KiB blocks",
         kPub128,
         {.strImage = kMain512, .bNand = false, .ulEraseSize = 0x10000},
         {.ulSize = k128K, .strImage = Flipped(kBak128, 0), .bNand = false, .ulEraseSize = 0x10000},
         0,
         "/dev/mtd7 holds no valid environment: restoring it from /dev/mtd2\n",
         Stamped(kMain512, k128K),
         Stamped(kMain512.substr(0, k128K), k128K),
         2},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FUNC_CopyText(g_szImagePubVersion, stCase.pszPub);
        // Rebuilding both partitions also resets the erase counters that the last check of the
        // loop depends on.
        Make(stCase.stMain, stCase.stBak);
        std::string strOut;
        EXPECT_EQ(Run(&strOut), stCase.iRet);
        EXPECT_EQ(strOut, stCase.strOut);
        EXPECT_TRUE(SameBytes(Read("/dev/mtd2"), stCase.strMainAfter)) << "/dev/mtd2";
        EXPECT_TRUE(SameBytes(Read("/dev/mtd7"), stCase.strBakAfter)) << "/dev/mtd7";
        EXPECT_EQ(Erases(), stCase.ulErases);
    }
}

// Starting points of a rewrite, for the fault and power-cut sweeps.
struct Scenario {
    const char *pszName;
    const char *pszPub;
    EnvDev stMain, stBak;
    // A restored copy takes the variables of its twin, so both lists are the same when one copy
    // starts out invalid.
    Vars astrMainVars, astrBakVars;  // what each copy must hold whenever it is valid
    const char *pszFirst;            // the copy rewritten first
    bool bCuts;                      // in the power-cut sweep too
};

// An invalid copy is rewritten first, from its valid twin. When both are valid the main copy goes
// first. pszFirst records that order for each scenario.
const Scenario kScenarios[] = {
    {"erased backup restored, then the main copy re-stamped",
     kPub128,
     {.strImage = kMain512},
     {.ulSize = k128K, .strImage = Erased(k128K)},
     kMainVars,
     kMainVars,
     "/dev/mtd7",
     true},
    {"main copy with a changed byte restored from the backup",
     kPub128,
     {.strImage = Flipped(kMain512, 4)},
     {.ulSize = k128K, .strImage = kBak128},
     kBakVars,
     kBakVars,
     "/dev/mtd2",
     true},
    {"both re-stamped over 128 KiB",
     kPub128,
     {.strImage = kMain512},
     {.strImage = kMain512},
     kMainVars,
     kMainVars,
     "/dev/mtd2",
     true},
    // Eight writes a copy, the same steps as over 128 KiB: the cut sweep leaves it out to stay
    // quick under the sanitizers.
    {"both re-stamped over 512 KiB",
     kPub512,
     {.strImage = kMain128In512},
     {.strImage = kMain128In512},
     kMainVars,
     kMainVars,
     "/dev/mtd2",
     false},
};

class EnvSweepTest : public EnvCrcTest {
protected:
    // The reference a disturbed run is measured against, both for its final bytes and for how many
    // requests there are to disturb.
    struct Clean {
        std::string strMain, strBak;  // the partitions after an undisturbed rewrite
        // Counted for each device, because a power cut is set in one device's descriptor.
        uint32_t ulMainOps = 0, ulBakOps = 0;
        // Counted over both devices, because an injected fault names a kind of request and a
        // number but no device.
        uint32_t ulErases = 0, ulWrites = 0;
    };
    // An undisturbed rewrite of the scenario: what it leaves and how many requests it makes.
    static Clean RunClean(const Scenario &stScene) {
        Clean stClean;
        FUNC_CopyText(g_szImagePubVersion, stScene.pszPub);
        Make(stScene.stMain, stScene.stBak);
        std::string strOut;
        EXPECT_EQ(Run(&strOut), 0) << strOut;
        stClean.strMain = Read("/dev/mtd2");
        stClean.strBak = Read("/dev/mtd7");
        PLATFORM_MTD_DESC_S stMain = Desc("/dev/mtd2");
        PLATFORM_MTD_DESC_S stBak = Desc("/dev/mtd7");
        // Reads are left out: they change nothing on the flash, so a cut there leaves no new state
        // to check.
        stClean.ulMainOps = stMain.ulEraseCount + stMain.ulWriteCount;
        stClean.ulBakOps = stBak.ulEraseCount + stBak.ulWriteCount;
        stClean.ulErases = stMain.ulEraseCount + stBak.ulEraseCount;
        stClean.ulWrites = stMain.ulWriteCount + stBak.ulWriteCount;
        return stClean;
    }
    // What the boot loader would find now: at least one valid copy, each valid copy with the
    // variables it must hold, and at most one copy neither as it was nor as it ends up.
    static void CheckBootable(const Scenario &stScene, const Clean &stClean) {
        std::string strMain = Read("/dev/mtd2");
        std::string strBak = Read("/dev/mtd7");
        SIM_ENV_S stMainEnv = SIM_ReadEnv(strMain);
        SIM_ENV_S stBakEnv = SIM_ReadEnv(strBak);
        // An empty size list means that no checksum matched, so the copy is unusable to a boot
        // loader.
        EXPECT_TRUE(!stMainEnv.aulValidSizes.empty() || !stBakEnv.aulValidSizes.empty())
            << "no valid copy";
        if (!stMainEnv.aulValidSizes.empty()) {
            EXPECT_EQ(stMainEnv.astrVars, stScene.astrMainVars);
        }
        if (!stBakEnv.aulValidSizes.empty()) {
            EXPECT_EQ(stBakEnv.astrVars, stScene.astrBakVars);
        }
        // A copy is in between when it matches neither its first nor its final bytes, as when it
        // is erased but not yet written. One such copy is expected during a rewrite; two would
        // mean that both were opened up at the same time.
        bool bMainBetween = strMain != stScene.stMain.strImage && strMain != stClean.strMain;
        bool bBakBetween = strBak != stScene.stBak.strImage && strBak != stClean.strBak;
        EXPECT_FALSE(bMainBetween && bBakBetween) << "both copies changed at once";
    }
    // A second run with nothing in the way ends as an undisturbed one.
    static void CheckRerun(const Clean &stClean) {
        // A fault still armed would break the second run as well and hide whether the first one
        // left a state it can finish from.
        PLATFORM_ClearFaults();
        std::string strOut;
        EXPECT_EQ(Run(&strOut), 0) << strOut;
        EXPECT_TRUE(SameBytes(Read("/dev/mtd2"), stClean.strMain))
            << "/dev/mtd2 after the second run";
        EXPECT_TRUE(SameBytes(Read("/dev/mtd7"), stClean.strBak))
            << "/dev/mtd7 after the second run";
    }
};

// An armed fault strikes one request only, so the write-back that follows succeeds. With two
// erases, number 1 hits the copy rewritten first and leaves both as they were; number 2 hits the
// second copy when the first is already final.
TEST_F(EnvSweepTest, EveryFailingEraseAndWriteIsReportedAndWrittenBack) {
    for (const auto &stScene : kScenarios) {
        SCOPED_TRACE(stScene.pszName);
        Clean stClean = RunClean(stScene);
        // With no erases the loops below would run zero times and the test would pass without
        // checking anything.
        ASSERT_GT(stClean.ulErases, 0u);
        struct Kind {
            PLATFORM_FAULT_E enKind;
            uint32_t ulCount;
            // Compared with the text as it is printed, spelling included. The erase message is
            // matched only up to its first number.
            const char *pszMessage;
        } astKinds[] = {{PLATFORM_FAULT_E::MTD_ERASE, stClean.ulErases,
                         "Failed to erase flash stFhEraseInfo (0x0, "},
                        {PLATFORM_FAULT_E::MTD_WRITE, stClean.ulWrites, "Failed to wirte bakenv"}};
        for (const auto &stKind : astKinds) {
            for (unsigned uiNth = 1; uiNth <= stKind.ulCount; ++uiNth) {
                SCOPED_TRACE(std::string(stKind.pszMessage) + " at request " +
                             std::to_string(uiNth));
                // The fault is armed after the partitions are rebuilt, so that the count starts
                // with the run under test.
                Make(stScene.stMain, stScene.stBak);
                PLATFORM_InjectFault(stKind.enKind, uiNth, EIO);
                std::string strOut;
                // A successful write-back is still a failed update, so the caller has to see -1.
                EXPECT_EQ(Run(&strOut), -1);
                EXPECT_NE(strOut.find(stKind.pszMessage), std::string::npos) << strOut;
                EXPECT_NE(strOut.find(" written back as it was read\n"), std::string::npos)
                    << strOut;
                // Written back whole: each copy as it was or as it ends up.
                std::string strMain = Read("/dev/mtd2");
                std::string strBak = Read("/dev/mtd7");
                EXPECT_TRUE(strMain == stScene.stMain.strImage || strMain == stClean.strMain);
                EXPECT_TRUE(strBak == stScene.stBak.strImage || strBak == stClean.strBak);
                CheckBootable(stScene, stClean);
                CheckRerun(stClean);
            }
        }
    }
}

// The run happens in a child process that the emulation kills at the chosen request. The
// partitions are host files, so they keep the state at that moment for the parent to inspect.
TEST_F(EnvSweepTest, APowerCutAtAnyRequestLeavesABootableCopyAndASecondRunFinishes) {
    for (const auto &stScene : kScenarios) {
        if (!stScene.bCuts) continue;
        SCOPED_TRACE(stScene.pszName);
        Clean stClean = RunClean(stScene);
        for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            // A copy that needs no rewrite has zero requests. The backup in the second scenario is
            // such a copy, and its loop does only the single uncut pass.
            uint32_t ulOps = std::string(pszDev) == "/dev/mtd2" ? stClean.ulMainOps
                                                                : stClean.ulBakOps;
            const char *pszOther = std::string(pszDev) == "/dev/mtd2" ? "/dev/mtd7" : "/dev/mtd2";
            for (bool bWithin : {false, true}) {
                // One past the last request: the run is not cut at all.
                for (uint32_t ulNth = 1; ulNth <= ulOps + 1; ++ulNth) {
                    SCOPED_TRACE(std::string(pszDev) +
                                 (bWithin ? " cut within request " : " cut after request ") +
                                 std::to_string(ulNth));
                    Make(stScene.stMain, stScene.stBak);
                    // The cut goes into the descriptor that Make has just created; setting it
                    // earlier would lose it. The conditional picks the field to assign, and the
                    // other keeps its value.
                    PLATFORM_MTD_DESC_S stDesc = Desc(pszDev);
                    (bWithin ? stDesc.ulCutWithin : stDesc.ulCutAfter) = ulNth;
                    ASSERT_EQ(PLATFORM_MtdWriteDesc(PLATFORM_MapPath(pszDev), stDesc), 0);
                    // Text still buffered at the fork would be inherited by the child as well.
                    std::fflush(stdout);
                    pid_t pid = fork();
                    ASSERT_GE(pid, 0);
                    if (pid == 0) {
                        int iNull = open("/dev/null", O_WRONLY);
                        dup2(iNull, STDOUT_FILENO);
                        // _exit leaves without running the parent's exit handlers or the rest of
                        // the test in the child. The mask turns -1 into 255, so a failed run
                        // cannot be taken for 0.
                        _exit(UPDATE_UpdateEnvCrc() & 0xFF);
                    }
                    int iStatus = 0;
                    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
                    // If the undisturbed run made three requests, ulNth goes from 1 to 4 and pass
                    // 4 must end normally. This shows that the sweep reached the last request.
                    if (ulNth > ulOps) {
                        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
                            << "status " << iStatus;
                        continue;
                    }
                    // Anything but SIGKILL means the cut did not happen where it was set, and the
                    // checks below would then judge the wrong state.
                    ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL)
                        << "status " << iStatus;
                    CheckBootable(stScene, stClean);
                    // The copy rewritten first is finished before the other is touched.
                    if (std::string(pszDev) != stScene.pszFirst) {
                        const std::string &strDone =
                            std::string(pszOther) == "/dev/mtd2" ? stClean.strMain : stClean.strBak;
                        EXPECT_TRUE(SameBytes(Read(pszOther), strDone))
                            << pszOther << " not finished first";
                    }
                    CheckRerun(stClean);
                }
            }
        }
    }
}

// The one outcome in which a copy is lost: the rewrite fails and so does the attempt to undo it.
// What must hold then is that the twin was either not touched yet or already finished.
TEST_F(EnvCrcTest, AFailedWriteBackStillLeavesTheTwin) {
    struct Case {
        const char *pszName;
        const char *pszPub;
        EnvDev stMain, stBak;
        std::function<void()> fnArm;
        std::vector<std::string> astrOut;  // lines the run prints, among others
        // The size shows which of the two it was: 512 KiB for a backup not touched yet, 128 KiB
        // for one restored before the main copy was attempted.
        uint32_t ulBakSize;                // the backup stays valid over this size
        Vars astrBakVars;                  // and with these variables
    } astCases[] = {
        {"a write fails, then the write-back's erase",
         kPub128,
         {.strImage = kMain512},
         {.strImage = kMain512},
         [] {
             // The first erase and the first write succeed, so the main copy is partly written
             // when write 2 fails. Erase 2 is the one that starts the write-back, and its failure
             // leaves the main copy invalid.
             PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_WRITE, 2, EIO);
             PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_ERASE, 2, EIO);
         },
         {"Failed to wirte bakenv", "Failed to write back /dev/mtd2\n"},
         k512K,
         kMainVars},
        {"worn cells under the main copy's checksum word",
         kPub128,
         {.strImage = kMain512, .astStuck = {{0, 4}}},
         {.ulSize = k128K, .strImage = Erased(k128K)},
         [] {},
         {"/dev/mtd2 read back differs from what was written\n",
          "Failed to write back /dev/mtd2\n"},
         k128K,
         kMainVars},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FUNC_CopyText(g_szImagePubVersion, stCase.pszPub);
        Make(stCase.stMain, stCase.stBak);
        // Armed after Make and just before the run, so the counts refer to requests of the
        // rewrite.
        stCase.fnArm();
        std::string strOut;
        EXPECT_EQ(Run(&strOut), -1);
        for (const auto &strLine : stCase.astrOut)
            EXPECT_NE(strOut.find(strLine), std::string::npos) << strOut;
        EXPECT_TRUE(SIM_ReadEnv(Read("/dev/mtd2")).aulValidSizes.empty());
        SIM_ENV_S stBak = SIM_ReadEnv(Read("/dev/mtd7"));
        // Exactly one size may match, which also proves that the backup was not stamped a second
        // time.
        EXPECT_EQ(stBak.aulValidSizes, (std::vector<uint32_t>{stCase.ulBakSize}));
        EXPECT_EQ(stBak.astrVars, stCase.astrBakVars);
    }
}

// Each of these failures comes before the first erase, so the devices that still exist must keep
// their bytes.
TEST_F(EnvCrcTest, OpenInfoAndReadFailuresChangeNothing) {
    struct Case {
        const char *pszName;
        // Breaks one thing after the partitions are in place. Removing the descriptor alone leaves
        // a file that opens but gives no flash information. Reads 1 and 2 are the main copy and
        // the backup, in that order.
        std::function<void()> fnBreak;
        const char *pszOut;
    } astCases[] = {
        {"no backup device", [] { unlink(PLATFORM_MapPath("/dev/mtd7").c_str()); },
         "Failed to open /dev/mtd7\n"},
        {"no main device", [] { unlink(PLATFORM_MapPath("/dev/mtd2").c_str()); },
         "Failed to open /dev/mtd2\n"},
        {"a main device that is no flash device",
         [] { unlink(PLATFORM_MtdDescPath(PLATFORM_MapPath("/dev/mtd2")).c_str()); },
         "Failed to get flash info of /dev/mtd2\n"},
        {"the main read fails", [] { PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 1, EIO); },
         "Env Failed to read flash\n"},
        {"the backup read fails", [] { PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 2, EIO); },
         "BakEnv Failed to read flash\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FUNC_CopyText(g_szImagePubVersion, kPub128);
        // Left alone, this start would have both copies rewritten, so a run that carried on after
        // the failure would show in the bytes.
        Make({.strImage = kMain512}, {.ulSize = k128K, .strImage = Erased(k128K)});
        stCase.fnBreak();
        std::string strOut;
        EXPECT_EQ(Run(&strOut), -1);
        EXPECT_EQ(strOut, stCase.pszOut);
        PLATFORM_ClearFaults();
        // Two of the cases delete a device, so only a file that is still there can be compared.
        if (access(PLATFORM_MapPath("/dev/mtd2").c_str(), F_OK) == 0) {
            EXPECT_EQ(Read("/dev/mtd2"), kMain512);
        }
        if (access(PLATFORM_MapPath("/dev/mtd7").c_str(), F_OK) == 0) {
            EXPECT_EQ(Read("/dev/mtd7"), Erased(k128K));
        }
    }
}

// The copies each profile lays out: the environment role's device and the backup environment's,
// each only with its layout record and on a device no partition of its own shares.
struct ProfileCopies {
    uint32_t ulKey;
    std::vector<std::string> astrCopies;
};
const ProfileCopies kProfileCopies[] = {
    {0, {"/dev/mtd2", "/dev/mtd7"}},
    {1, {"/dev/mtd2", "/dev/mtd6"}},
    {2, {"/dev/mtd2", "/dev/mtd7"}},
    {3, {"/dev/mtd2", "/dev/mtd8"}},
    {4, {"/dev/mtd2"}},         // layout 4 has no backup record; /dev/mtd7 is the web partition
    {5, {"/dev/bootlogo_zh"}},  // no backup environment
    {6, {"/dev/mtd7"}},         // no environment role
    {7, {"/dev/mtd2", "/dev/mtd8"}},
    {8, {"/dev/mtd2", "/dev/mtd7"}},
};

TEST(EnvCopyDevices, EachProfileNamesOnlyItsLaidOutEnvironments) {
    for (const auto &stCase : kProfileCopies) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulKey));
        PLATFORM_INFO_S *pstInfo = nullptr;
        ASSERT_EQ(UPDATE_GetPlatformInfoByKey(stCase.ulKey, &pstInfo), 0);
        const char *apszDev[2];
        std::vector<std::string> astrGot;
        int iCount = UPDATE_EnvCopyDevices(pstInfo, apszDev);
        for (const char *pszDev : apszDev) {
            if (pszDev != nullptr) astrGot.emplace_back(pszDev);
        }
        EXPECT_EQ(astrGot, stCase.astrCopies);
        EXPECT_EQ(iCount, static_cast<int>(stCase.astrCopies.size()));
    }
    const char *apszDev[2];
    EXPECT_EQ(UPDATE_EnvCopyDevices(nullptr, apszDev), 0);
}

// Every partition of a profile's recorder holds a valid environment of its own (its own
// variables, checksum over 512 KiB), so a copy taken from the wrong partition would show; a run
// over 128 KiB must change exactly the profile's environment copies and nothing else, also when
// one of them is erased and restored from its twin.
class EnvProfileTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.strLog.clear();
        return stOptions;
    }
};

TEST_F(EnvProfileTest, OnlyTheProfilesEnvironmentCopiesAreWritten) {
    enum Start { ALL_VALID, FIRST_ERASED, SECOND_ERASED };
    for (const auto &stCase : kProfileCopies) {
        for (Start eStart : {ALL_VALID, FIRST_ERASED, SECOND_ERASED}) {
            SCOPED_TRACE("profile " + std::to_string(stCase.ulKey) + ", start " +
                         std::to_string(eStart));
            SelectProfile(stCase.ulKey);
            SIM_LAYOUT_S stLayout;
            ASSERT_EQ(SIM_GetLayout(stCase.ulKey, &stLayout), 0);
            std::map<std::string, std::string> mapBefore;
            for (const auto &stDev : stLayout.astDevice) {
                PLATFORM_MTD_DESC_S stDesc;
                stDesc.bNand = stLayout.ulFlashType != PLATFORM_FLASH_NOR;
                stDesc.ulSize = k512K;
                stDesc.ulEraseSize = stDev.ulEraseSize;
                stDesc.ulWriteSize = stDesc.bNand ? 2048 : 1;
                std::string strHost = Host(stDev.strDevPath);
                ASSERT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
                mapBefore[stDev.strDevPath] =
                    SIM_MakeEnv({"partition=" + stDev.strDevPath}, k512K, k512K);
            }
            const auto &astrCopies = stCase.astrCopies;
            size_t ulErased = eStart == FIRST_ERASED ? 0 : eStart == SECOND_ERASED ? 1 : 2;
            if (ulErased < astrCopies.size()) mapBefore[astrCopies[ulErased]] = Erased(k512K);
            for (const auto &[strDev, strImage] : mapBefore) Write(strDev, strImage);

            FUNC_CopyText(g_szImagePubVersion, kPub128);
            StdoutCapture stCapture;
            int iRet = UPDATE_UpdateEnvCrc();
            std::string strOut = stCapture.Text();
            EXPECT_EQ(iRet, 0) << strOut;

            // What each copy must hold afterwards.
            std::map<std::string, std::string> mapWant = mapBefore;
            if (astrCopies.size() == 2) {
                for (size_t i = 0; i < 2; ++i) {
                    const std::string &strFrom = mapBefore[astrCopies[i == ulErased ? 1 - i : i]];
                    mapWant[astrCopies[i]] = Stamped(strFrom.substr(0, k128K), k128K) +
                                             mapBefore[astrCopies[i]].substr(k128K);
                }
            } else if (ulErased != 0) {
                // The one copy, valid: re-stamped. An erased one is left as it is.
                const std::string &strOld = mapBefore[astrCopies[0]];
                mapWant[astrCopies[0]] = Stamped(strOld, k128K);
            } else {
                EXPECT_EQ(strOut, astrCopies[0] + " holds no valid environment: left as it is\n");
            }
            for (const auto &[strDev, strWant] : mapWant) {
                EXPECT_TRUE(SameBytes(Read(strDev), strWant)) << strDev;
                PLATFORM_MTD_DESC_S stDesc;
                ASSERT_EQ(PLATFORM_MtdReadDesc(Host(strDev), &stDesc), 0);
                bool bCopy = std::find(astrCopies.begin(), astrCopies.end(), strDev) !=
                             astrCopies.end();
                if (!bCopy) {
                    EXPECT_EQ(stDesc.ulEraseCount, 0u) << strDev << " was erased";
                }
            }
        }
    }
}

}  // namespace
