/*
 * Exercises the boot image check, the refusals of the rescue admission and the power-safe rewrite
 * of the boot-loader environment, which carries the rescue variable. Images and environments are
 * built with the simulator's own checksum code, so the updater is compared with a second
 * implementation and not with itself. The environment tests lay both copies down as emulated
 * flash, run the updater on them and compare the resulting bytes, or the variables parsed from
 * them, with expected ones. The last test measures an undisturbed rewrite first, then replays it
 * with a cut at each counted request and runs it once more to finish.
 */
#include "install/rescue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "common/text.h"
#include "install/env.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/mtd.h"
#include "platform/mtd_emu.h"
#include "sim/simboot.h"
#include "sim/simenv.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;
using Vars = std::vector<std::string>;

// These are the two sizes an environment checksum may cover here. The smaller one is also the
// erase block of the emulated NAND, so a 512 KiB partition spans four blocks and a 128 KiB one a
// single block.
constexpr uint32_t k128K = 0x20000;
constexpr uint32_t k512K = 0x80000;

// Stores the most significant byte first, with shifts of 24, 16, 8 and 0: 0x27051956 at 0 becomes
// 27 05 19 56. The string must already hold four bytes from ulAt, since nothing is appended.
void PutBig(std::string *pstr, size_t ulAt, uint32_t ulValue) {
    for (int i = 0; i < 4; ++i) (*pstr)[ulAt + i] = static_cast<char>(ulValue >> (24 - 8 * i));
}

// A uImage of the payload, as mkimage lays it down (the simulator's CRC).
std::string BootImage(const std::string &strPayload) {
    // The header starts zeroed, which leaves its checksum field at bytes 4 to 7 zero until the
    // last step, as the format demands for the calculation.
    std::string strImage(64, '\0');
    PutBig(&strImage, 0, 0x27051956);
    PutBig(&strImage, 12, static_cast<uint32_t>(strPayload.size()));
    PutBig(&strImage, 24, SIM_EnvCrc32(strPayload.data(), strPayload.size()));
    strImage[28] = 5;
    strImage[29] = 2;
    strImage[30] = 2;
    // This must come last: the header checksum covers the size, the data checksum and the bytes
    // set above, so a later change to one of them would invalidate it.
    PutBig(&strImage, 4, SIM_EnvCrc32(strImage.data(), 64));
    return strImage + strPayload;
}

// Works on its own copy, so the caller's good image can be reused for the next case. One changed
// bit is enough to make a CRC-32 differ.
std::string Flipped(std::string str, size_t ulAt) {
    str[ulAt] = static_cast<char>(str[ulAt] ^ 0x01);
    return str;
}

// Each broken image has to be refused for its own reason, so the text is compared as well as the
// result. The order of the checks matters too: flipping byte 0 spoils both the magic and the
// header checksum, and the missing magic is what must be reported.
TEST(RescueBootImage, HeaderAndDataChecksumsAreCheckedByTheUpdaterAndTheModelAlike) {
    const std::string strGood = BootImage(std::string(5000, 'k') + "rescue");
    std::string strLong = strGood;
    // The header now claims 6000 bytes while only 5006 follow it. Its checksum is then made valid
    // again, because otherwise the check would stop at a header mismatch and never reach the size.
    PutBig(&strLong, 12, 6000);
    PutBig(&strLong, 4, 0);
    {
        std::string strHeader = strLong.substr(0, 64);
        // Computed over a copy whose checksum field was zeroed just before; with the old checksum
        // still in place the result would be wrong.
        PutBig(&strLong, 4, SIM_EnvCrc32(strHeader.data(), 64));
    }
    struct Case {
        const char *pszName;
        std::string strImage;
        size_t ulLen;  // bytes of the range given
        // An empty reason marks a valid image; the expected return value and the model's expected
        // verdict both follow from it.
        const char *pszWhy;
    } astCases[] = {
        {"valid", strGood, strGood.size(), ""},
        {"valid with room after it", strGood + std::string(100, '\xFF'), strGood.size() + 100, ""},
        {"a data byte flipped", Flipped(strGood, 64 + 4000), strGood.size(),
         "data checksum mismatch"},
        {"a header byte flipped", Flipped(strGood, 40), strGood.size(), "header checksum mismatch"},
        {"no magic", Flipped(strGood, 0), strGood.size(), "no image header"},
        {"data longer than the range", strLong, strLong.size(), "data of 6000 bytes do not fit"},
        {"shorter than a header", strGood.substr(0, 63), 63, "shorter than an image header"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        // Zeroed so that a valid image, for which no reason is expected, compares equal to the
        // empty string.
        char szWhy[128] = {0};
        const auto *pucImage = reinterpret_cast<const unsigned char *>(stCase.strImage.data());
        EXPECT_EQ(UPDATE_CheckBootImage(pucImage, stCase.ulLen, szWhy, sizeof(szWhy)),
                  stCase.pszWhy[0] ? -1 : 0);
        EXPECT_STREQ(szWhy, stCase.pszWhy);
        // The boot-loader model finds the same images valid and the same ones broken.
        EXPECT_EQ(SIM_CheckBootImage(stCase.strImage.substr(0, stCase.ulLen), 0).empty(),
                  stCase.pszWhy[0] == '\0');
    }
}

class RescueAdmitTest : public DeviceRootTest {};

// The scheme needs two environment copies: the admission refuses it first on every profile that
// lays out fewer, naming the one copy, and lets every other profile's set-up on to its range and
// image checks (which fail here, the recorder having no flash).
TEST_F(RescueAdmitTest, AProfileWithOneEnvironmentCopyIsRefusedBeforeAnythingElse) {
    // The admission looks at the selected profile's layout, so the table pairs each profile key
    // with the one device that must be named, or with null where the admission has to get past
    // this check.
    const struct Case {
        uint32_t ulKey;
        const char *pszOnlyCopy;  // nullptr: the profile has two copies
    } astCases[] = {{0, nullptr},     {1, nullptr},     {2, nullptr},
                    {3, nullptr},     {4, "/dev/mtd2"}, {5, "/dev/bootlogo_zh"},
                    {6, "/dev/mtd7"}, {7, nullptr},     {8, nullptr}};
    for (const auto &stCase : astCases) {
        SCOPED_TRACE("profile " + std::to_string(stCase.ulKey));
        SelectProfile(stCase.ulKey);
        // Filled by hand instead of being read from a set-up file, so the admission is tested
        // alone. The range is 1 MiB long and starts 1 MiB into the partition.
        UPDATE_RESCUE_S stRescue{};
        stRescue.bPresent = true;
        FUNC_CopyText(stRescue.szDev, "/dev/mtd4");
        stRescue.ulOffset = 0x100000;
        stRescue.ulSize = 0x100000;
        FUNC_CopyText(stRescue.szVariable, "upd_state");
        FUNC_CopyText(stRescue.szValue, "progress");
        stRescue.uiRole = PLATFORM_PART_KERNEL;
        UPDATE_PARAM_S stParam{};
        stParam.UpdateType = UPDATE_TYPE_KERNEL;
        // Drops what was logged so far, so that the text fetched after the call belongs to this
        // profile alone.
        Log().Since();
        // Both kinds of profile end in -1, so the result can not tell them apart; the log checks
        // below do.
        EXPECT_EQ(UPDATE_AdmitRescue(&stRescue, &stParam), -1);
        const std::string strLog = Log().Since();
        // Built for every profile but compared only for those with one copy. The null test is
        // still needed, because appending a null pointer to a string is undefined.
        const std::string strRefusal =
            std::string("rescue set-up: this recorder has one boot-loader environment copy (") +
            (stCase.pszOnlyCopy ? stCase.pszOnlyCopy : "") +
            "); a power cut while upd_state is written to it would leave the boot loader no valid "
            "environment: the rescue scheme needs two copies; nothing written.";
        if (stCase.pszOnlyCopy != nullptr) {
            EXPECT_TRUE(Log().Logged(strRefusal)) << strLog;
            // Refused before the rescue image is looked at.
            EXPECT_EQ(strLog.find("rescue image"), std::string::npos) << strLog;
        } else {
            EXPECT_EQ(strLog.find("environment copy"), std::string::npos) << strLog;
            EXPECT_NE(strLog.find("rescue image"), std::string::npos) << strLog;
        }
    }
}

// Both environment copies of profile 0 (/dev/mtd2, /dev/mtd7) as emulated NAND partitions.
class RescueEnvTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        stOptions.strLog.clear();
        return stOptions;
    }
    // Lays a partition down afresh, which lets a loop call it again to return to a known state.
    // The image may be shorter than the partition but not longer, since the padding length is an
    // unsigned difference. A failed assertion in here leaves only this helper, not the calling
    // test.
    static void Make(const char *pszDev, uint32_t ulSize, const std::string &strImage,
                     bool bNor = false) {
        PLATFORM_MTD_DESC_S stDesc;
        stDesc.bNand = !bNor;
        stDesc.ulSize = ulSize;
        // NOR gets 64 KiB blocks and single-byte writes, NAND 128 KiB blocks and 2048-byte pages.
        stDesc.ulEraseSize = bNor ? 0x10000 : k128K;
        stDesc.ulWriteSize = bNor ? 1 : 2048;
        std::string strHost = PLATFORM_MapPath(pszDev);
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
        // The rest is filled with 0xFF, the state of erased flash.
        std::string strFull = strImage + std::string(ulSize - strImage.size(), '\xFF');
        // Goes straight to the host file and not through the emulated device, so laying down the
        // image adds nothing to the erase and write counts the tests read later.
        std::ofstream(strHost, std::ios::binary) << strFull;
    }
    static std::string ReadDev(const char *pszDev) {
        return ReadRequiredFile(PLATFORM_MapPath(pszDev));
    }
    static uint32_t Erases(const char *pszDev) {
        PLATFORM_MTD_DESC_S stDesc;
        EXPECT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath(pszDev), &stDesc), 0);
        return stDesc.ulEraseCount;
    }
};

const Vars kVars = {"bootcmd=run upd_boot", "ethaddr=00:11:22:33:44:55"};

// SIM_MakeEnv takes the size the checksum covers and then the length of the image, so (k128K,
// k512K) is a 128 KiB environment at the start of a 512 KiB partition. The rewrite must keep that
// covered size, even where the partition has room for more.
TEST_F(RescueEnvTest, VariablesAreSetAndRemovedInBothCopiesAtTheSizeEachHeld) {
    struct Case {
        const char *pszName;
        std::string strMain, strBak;
        std::vector<UPDATE_ENV_VAR_S> astVars;
        int iRet;
        std::string strMainAfter, strBakAfter;
        // A 512 KiB copy spans four blocks and is still expected to count 1, as one call erases
        // the whole range.
        uint32_t ulMainErases, ulBakErases;  // erase calls
    } astCases[] = {
        {"set in both, each at its own size",
         SIM_MakeEnv(kVars, k512K, k512K),
         SIM_MakeEnv(kVars, k128K, k128K),
         {{"upd_state", "progress"}},
         0,
         SIM_MakeEnv({kVars[0], kVars[1], "upd_state=progress"}, k512K, k512K),
         SIM_MakeEnv({kVars[0], kVars[1], "upd_state=progress"}, k128K, k128K),
         1,
         1},
        {"a changed value keeps its place, a removed one goes",
         SIM_MakeEnv({"upd_state=x", kVars[0], "upd_state_req=-local /d all"}, k128K, k512K),
         SIM_MakeEnv({"upd_state=x", kVars[0], "upd_state_req=-local /d all"}, k128K, k128K),
         {{"upd_state", "progress"}, {"upd_state_req", nullptr}},
         0,
         SIM_MakeEnv({"upd_state=progress", kVars[0]}, k128K, k512K),
         SIM_MakeEnv({"upd_state=progress", kVars[0]}, k128K, k128K),
         1,
         1},
        {"a copy that already holds its new bytes is not erased",
         SIM_MakeEnv(kVars, k128K, k512K),
         SIM_MakeEnv(kVars, k128K, k128K),
         {{"upd_state", nullptr}},
         0,
         SIM_MakeEnv(kVars, k128K, k512K),
         SIM_MakeEnv(kVars, k128K, k128K),
         0,
         0},
        {"an erased main copy is restored from the backup with the variable",
         std::string(k512K, '\xFF'),
         SIM_MakeEnv(kVars, k128K, k128K),
         {{"upd_state", "progress"}},
         0,
         SIM_MakeEnv({kVars[0], kVars[1], "upd_state=progress"}, k128K, k128K) +
             std::string(k512K - k128K, '\xFF'),
         SIM_MakeEnv({kVars[0], kVars[1], "upd_state=progress"}, k128K, k128K),
         1,
         1},
        {"no valid copy: nothing is written, the variable can not be set",
         std::string(k512K, '\xFF'),
         std::string(k128K, '\0'),
         {{"upd_state", "progress"}},
         -1,
         std::string(k512K, '\xFF'),
         std::string(k128K, '\0'),
         0,
         0},
        {"entries that do not fit: nothing is written",
         SIM_MakeEnv(kVars, k512K, k512K),
         SIM_MakeEnv(kVars, k128K, k128K),
         {{"big", nullptr}},  // value set below
         -1,
         SIM_MakeEnv(kVars, k512K, k512K),
         SIM_MakeEnv(kVars, k128K, k128K),
         0,
         0},
    };
    // The value alone is 131072 characters, as long as the whole backup, so checksum, name and
    // terminator no longer fit there. It would fit the 512 KiB main copy, which must stay
    // untouched all the same: both copies have to be checked before the first is written.
    const std::string strBig(k128K, 'v');
    // The index follows the table order, so a case inserted before the last one must move it. Only
    // a pointer is stored, so strBig has to outlive the loop.
    astCases[5].astVars[0].pszValue = strBig.c_str();
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Make("/dev/mtd2", k512K, stCase.strMain);
        Make("/dev/mtd7", k128K, stCase.strBak);
        int iRet = 0;
        {
            StdoutCapture stCapture;
            iRet = UPDATE_SetEnvVars(stCase.astVars.data(), stCase.astVars.size());
        }
        EXPECT_EQ(iRet, stCase.iRet);
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 512 KiB of raw bytes.
        EXPECT_TRUE(ReadDev("/dev/mtd2") == stCase.strMainAfter);
        EXPECT_TRUE(ReadDev("/dev/mtd7") == stCase.strBakAfter);
        EXPECT_EQ(Erases("/dev/mtd2"), stCase.ulMainErases);
        EXPECT_EQ(Erases("/dev/mtd7"), stCase.ulBakErases);
    }
}

// The main copy is written first and the backup second. When the second write fails, the error
// must be returned, yet the finished main copy is not rolled back and the backup gets its old
// content again.
TEST_F(RescueEnvTest, AFailedWriteOfTheSecondCopyLeavesTheFirstSetAndTheSecondAsItWas) {
    Make("/dev/mtd2", k512K, SIM_MakeEnv(kVars, k128K, k512K));
    Make("/dev/mtd7", k128K, SIM_MakeEnv(kVars, k128K, k128K));
    PLATFORM_MTD_DESC_S stDesc;
    ASSERT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath("/dev/mtd7"), &stDesc), 0);
    // Set after Make, which creates the descriptor anew. The expected write-back goes to the same
    // partition and has to succeed, so the injected failure must not be a lasting one.
    stDesc.ulFailWrite = 1;
    ASSERT_EQ(PLATFORM_MtdWriteDesc(PLATFORM_MapPath("/dev/mtd7"), stDesc), 0);
    const UPDATE_ENV_VAR_S astVars[] = {{"upd_state", "progress"}};
    int iRet = 0;
    std::string strOut;
    {
        StdoutCapture stCapture;
        iRet = UPDATE_SetEnvVars(astVars, 1);
        // Fetched while the capture still exists; the block ends it before the checks run.
        strOut = stCapture.Text();
    }
    EXPECT_NE(iRet, 0);
    EXPECT_TRUE(ReadDev("/dev/mtd2") ==
                SIM_MakeEnv({kVars[0], kVars[1], "upd_state=progress"}, k128K, k512K));
    EXPECT_TRUE(ReadDev("/dev/mtd7") == SIM_MakeEnv(kVars, k128K, k128K));
    EXPECT_NE(strOut.find("/dev/mtd7 written back as it was read"), std::string::npos) << strOut;
}

// The result is 1 when the variable is found, 0 when the copy in use lacks it and -1 when neither
// copy is valid. The two copies hold different values, which shows the one that was read. A valid
// main copy settles the answer: the backup's value is not used to fill in a variable missing from
// it.
TEST_F(RescueEnvTest, AVariableIsReadAsTheBootLoaderReadsIt) {
    struct Case {
        const char *pszName;
        std::string strMain, strBak;
        int iRet;
        const char *pszValue;
    } astCases[] = {
        {"from the main copy", SIM_MakeEnv({"upd_state=main"}, k512K, k512K),
         SIM_MakeEnv({"upd_state=bak"}, k128K, k128K), 1, "main"},
        {"from the backup when the main copy is invalid", std::string(k512K, '\xFF'),
         SIM_MakeEnv({"upd_state=bak"}, k128K, k128K), 1, "bak"},
        {"a valid main copy without it", SIM_MakeEnv(kVars, k128K, k512K),
         SIM_MakeEnv({"upd_state=bak"}, k128K, k128K), 0, ""},
        {"no valid copy", std::string(k512K, '\xFF'), std::string(k128K, '\xFF'), -1, ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Make("/dev/mtd2", k512K, stCase.strMain);
        Make("/dev/mtd7", k128K, stCase.strBak);
        char szValue[64] = {0};
        EXPECT_EQ(UPDATE_GetEnvVar("upd_state", szValue, sizeof(szValue)), stCase.iRet);
        EXPECT_STREQ(szValue, stCase.pszValue);
    }
}

// The variables of a copy whose checksum holds over 128 KiB, 512 KiB or its whole (smaller) size;
// false when none does.
bool CopyVars(const std::string &strImage, Vars *pvecVars) {
    SIM_ENV_S stEnv = SIM_ReadEnv(strImage);
    if (!stEnv.aulValidSizes.empty()) {
        *pvecVars = stEnv.astrVars;
        return true;
    }
    // From 128 KiB upwards the simulator's reader has already tried the sizes it knows, so its
    // failure is final. The fallback below serves the 64 KiB copies of the NOR scene.
    if (strImage.size() >= k128K) return false;
    // A copy smaller than both sizes: its checksum over the whole partition.
    uint32_t ulStored = 0;
    // The stored checksum is little-endian, so the loop starts at the highest byte: 78 56 34 12
    // gives 0x12345678. The cast keeps a byte of 0x80 or more from being sign-extended over the
    // other bits.
    for (int i = 3; i >= 0; --i) ulStored = ulStored << 8 | static_cast<unsigned char>(strImage[i]);
    if (SIM_EnvCrc32(strImage.data() + 4, strImage.size() - 4) != ulStored) return false;
    pvecVars->clear();
    // Entries follow the four checksum bytes, each ended by a zero byte, and an empty entry ends
    // the list. With "a=1" at 4 its zero is at 7 and the next entry starts at 8; a zero found
    // there stops the loop.
    for (size_t ulAt = 4; ulAt < strImage.size() && strImage[ulAt] != '\0';) {
        size_t ulEnd = strImage.find('\0', ulAt);
        pvecVars->push_back(strImage.substr(ulAt, ulEnd - ulAt));
        ulAt = ulEnd + 1;
    }
    return true;
}

// Each cut is tried on fresh flash in a child process. The parent then inspects what survived and
// completes the rewrite, as a later run of the updater would.
TEST_F(RescueEnvTest, APowerCutAtAnyRequestLeavesACopyWithTheOldOrTheNewVariables) {
    const Vars kNew = {kVars[0], kVars[1], "upd_state=progress"};
    struct Scene {
        const char *pszName;
        uint32_t ulMainSize, ulBakSize;
        bool bNor;
        std::string strMain, strBak;
    } astScenes[] = {
        {"NAND, a 512 KiB main copy and a 128 KiB backup", k512K, k128K, false,
         SIM_MakeEnv(kVars, k512K, k512K), SIM_MakeEnv(kVars, k128K, k128K)},
        {"NAND, an erased main copy restored from the backup", k512K, k128K, false,
         std::string(k512K, '\xFF'), SIM_MakeEnv(kVars, k128K, k128K)},
        {"NOR, copies of one 64 KiB block each", 0x10000, 0x10000, true,
         SIM_MakeEnv(kVars, 0x10000, 0x10000), SIM_MakeEnv(kVars, 0x10000, 0x10000)},
    };
    const UPDATE_ENV_VAR_S astVars[] = {{"upd_state", "progress"}};
    for (const auto &stScene : astScenes) {
        SCOPED_TRACE(stScene.pszName);
        // Also renews the descriptors, so the counts and the cut setting of one round do not leak
        // into the next.
        auto fnMake = [&]() {
            Make("/dev/mtd2", stScene.ulMainSize, stScene.strMain, stScene.bNor);
            Make("/dev/mtd7", stScene.ulBakSize, stScene.strBak, stScene.bNor);
        };
        // The undisturbed rewrite: what each copy ends as, and how many requests each takes.
        fnMake();
        {
            StdoutCapture stCapture;
            ASSERT_EQ(UPDATE_SetEnvVars(astVars, 1), 0);
        }
        // These bytes are the yardstick for a finished copy in every round below, so they are
        // first checked to hold the new variables.
        const std::string strMainDone = ReadDev("/dev/mtd2");
        const std::string strBakDone = ReadDev("/dev/mtd7");
        Vars vecCheck;
        ASSERT_TRUE(CopyVars(strMainDone, &vecCheck));
        ASSERT_EQ(vecCheck, kNew);
        ASSERT_TRUE(CopyVars(strBakDone, &vecCheck));
        ASSERT_EQ(vecCheck, kNew);
        for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            PLATFORM_MTD_DESC_S stDone;
            ASSERT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath(pszDev), &stDone), 0);
            // Erases and writes are numbered together: one erase and two writes, say, would give
            // cuts at 1, 2 and 3. The counts belong to the undisturbed run alone, because fnMake
            // ran just before it.
            const uint32_t ulOps = stDone.ulEraseCount + stDone.ulWriteCount;
            // Without a single request the loops below would run no round, and the test would pass
            // without having tried anything.
            ASSERT_GT(ulOps, 0u);
            // The first pass cuts once the chosen request is done, the second in the middle of it,
            // which can leave a block half erased or half written.
            for (bool bWithin : {false, true}) {
                for (uint32_t ulNth = 1; ulNth <= ulOps; ++ulNth) {
                    SCOPED_TRACE(std::string(pszDev) + (bWithin ? " cut within " : " cut after ") +
                                 std::to_string(ulNth));
                    fnMake();
                    PLATFORM_MTD_DESC_S stDesc;
                    ASSERT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath(pszDev), &stDesc), 0);
                    (bWithin ? stDesc.ulCutWithin : stDesc.ulCutAfter) = ulNth;
                    ASSERT_EQ(PLATFORM_MtdWriteDesc(PLATFORM_MapPath(pszDev), stDesc), 0);
                    // Empties the buffer before the fork, so the child does not inherit pending
                    // output.
                    std::fflush(stdout);
                    // The emulated cut kills the process that meets it, so the rewrite runs in a
                    // child. The flash lives in host files, which the parent can read afterwards.
                    pid_t pid = fork();
                    ASSERT_GE(pid, 0);
                    if (pid == 0) {
                        int iNull = open("/dev/null", O_WRONLY);
                        dup2(iNull, STDOUT_FILENO);
                        // Reached only if the cut never came, in which case the signal check in
                        // the parent fails. _exit skips the exit handlers and the fixture's
                        // teardown, which belong to the parent.
                        _exit(UPDATE_SetEnvVars(astVars, 1) & 0xFF);
                    }
                    int iStatus = 0;
                    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
                    ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL)
                        << "status " << iStatus;
                    // At least one copy valid; every valid copy holds the old variables or the
                    // new ones; at most one copy is neither as it was nor as it ends.
                    const std::string strMain = ReadDev("/dev/mtd2");
                    const std::string strBak = ReadDev("/dev/mtd7");
                    Vars vecMain, vecBak;
                    const bool bMain = CopyVars(strMain, &vecMain);
                    const bool bBak = CopyVars(strBak, &vecBak);
                    EXPECT_TRUE(bMain || bBak) << "no valid copy";
                    EXPECT_TRUE(!bMain || vecMain == kVars || vecMain == kNew);
                    EXPECT_TRUE(!bBak || vecBak == kVars || vecBak == kNew);
                    // Shows that one copy is finished before the other is begun: a cut in the main
                    // copy finds the backup as it was, and a cut in the backup finds the main copy
                    // done.
                    EXPECT_FALSE(strMain != stScene.strMain && strMain != strMainDone &&
                                 strBak != stScene.strBak && strBak != strBakDone)
                        << "both copies in between";
                    // The next run finishes: both copies valid with the new variables (a copy
                    // the cut left torn is restored from its twin, at the twin's size when its
                    // partition holds that).
                    int iRet = 0;
                    {
                        StdoutCapture stCapture;
                        // Runs in the test process itself, on the flash as the cut left it, so a
                        // cut that struck again here would end the whole test program.
                        iRet = UPDATE_SetEnvVars(astVars, 1);
                    }
                    EXPECT_EQ(iRet, 0);
                    EXPECT_TRUE(CopyVars(ReadDev("/dev/mtd2"), &vecMain) && vecMain == kNew);
                    EXPECT_TRUE(CopyVars(ReadDev("/dev/mtd7"), &vecBak) && vecBak == kNew);
                    // A copy the cut did not touch, or finished, is as an undisturbed run
                    // leaves it.
                    if (strMain == strMainDone || strMain == stScene.strMain) {
                        EXPECT_TRUE(ReadDev("/dev/mtd2") == strMainDone);
                    }
                }
            }
        }
    }
}

}  // namespace
