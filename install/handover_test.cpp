#include "install/handover.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquire/progress.h"
#include "common/log.h"
#include "common/placed.h"
#include "common/profiles.h"
#include "common/relaunch.h"
#include "install/install.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/signer.h"
#include "platform/device.h"
#include "run/entry.h"
#include "platform/fault.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// The stand-in for the packaged updater: records its words, the rate file and what /tmp holds,
// removes the package copy like a successful updater does, and ends with a chosen exit code.
const char *const kUpdaterScript =
    "#!/bin/sh\n"
    "r=\"$UPDATE_DEVICE_ROOT\"\n"
    "printf '%s\\n' \"$@\" > \"$r/tmp/launch_args\"\n"
    "cat \"$r/tmp/update_rate.log\" > \"$r/tmp/launch_rate\"\n"
    "ls -a \"$r/tmp\" > \"$r/tmp/launch_ls\"\n"
    "sleep \"$(cat \"$r/tmp/launch_sleep\" 2>/dev/null || echo 0)\"\n"
    "rm -f \"$r/tmp/Program.bin\"\n"
    "exit \"$(cat \"$r/tmp/launch_exit\" 2>/dev/null || echo 0)\"\n";

class HandOverTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        stOptions.astrDirs = {"/bin", "/tmp", "/data", "/var/log"};
        return stOptions;
    }
    void SetUp() override {
        DeviceRootTest::SetUp();
        m_uiUpdaterSlot = UPDATE_UpdaterSlot(g_pstPlatformInfo);
    }
    // Empty /tmp and /data, and a fresh progress state.
    void Clean() {
        ASSERT_EQ(RunShell("rm -rf " + PLATFORM_ShellPath("/tmp") + " " +
                           PLATFORM_ShellPath("/data")),
                  0);
        PLATFORM_MkdirAll("/tmp", 0777);
        PLATFORM_MkdirAll("/data", 0755);
        UPDATE_ResetProgressState();
    }

    // Writes a package holding the stand-in updater at its slot, reads its table.
    void PutPackage(const char *pszDevPath, bool bGoodCrc = true, bool bWithUpdater = true) {
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "INNER1";
        stSpec.strSkipped = "skip";
        stSpec.strPub = "V9.9.9";
        stSpec.strCompatList = "BRD-TEST";
        stSpec.astEntry.push_back(
            RoleImage(g_pstPlatformInfo, PLATFORM_PART_KERNEL, std::string(5000, 'K')));
        if (bWithUpdater) {
            UPDATE_PKG_ENTRY_S stUpdater;
            stUpdater.ulSlot = m_uiUpdaterSlot;
            stUpdater.strName = "update";
            stUpdater.strData = kUpdaterScript;
            stSpec.astEntry.push_back(stUpdater);
        }
        stSpec.ulFileCount = m_uiUpdaterSlot + 6;
        stSpec.bBadCrc = !bGoodCrc;
        m_strPackage = WritePackage(stSpec, pszDevPath);
        ASSERT_FALSE(m_strPackage.empty());
        m_pstTable = UPDATE_ReadFileTable(pszDevPath);
        ASSERT_NE(m_pstTable, nullptr);
        ASSERT_EQ(UPDATE_ReadHeadCrc(pszDevPath, &m_ulCrc), 0);
    }
    int RunPass(const char *pszBinFile, uint16_t usForce, uint32_t ulType, const char *pszName) {
        m_stParam = UPDATE_PARAM_S{};
        m_stParam.UpdateType = static_cast<uint16_t>(ulType | UPDATE_FLAG_HANDOVER);
        m_stParam.ForceFlag = usForce;
        UPDATE_INSTALL_S stInstall{};
        stInstall.pstParam = &m_stParam;
        stInstall.ulType = ulType;
        stInstall.pszName = pszName;
        stInstall.pszBinFile = pszBinFile;
        stInstall.pstFileStruct = m_pstTable;
        stInstall.ulCrc = m_ulCrc;
        int iRet = UPDATE_InstallPass(&stInstall);
        UPDATE_FreeFileTable(m_pstTable);
        m_pstTable = nullptr;
        return iRet;
    }

    unsigned m_uiUpdaterSlot = 0;
    std::string m_strPackage;
    UPDATE_FILE_TABLE_S *m_pstTable = nullptr;
    uint32_t m_ulCrc = 0;
    UPDATE_PARAM_S m_stParam{};
};

TEST_F(HandOverTest, FetchedPackageIsLinkedLaunchedAndRestored) {
    PutPackage("/tmp/Program.bin");
    EXPECT_EQ(RunPass("/tmp/Program.bin", 0, UPDATE_TYPE_ALL, "All.bin"), 0);

    EXPECT_EQ(ReadDev("/tmp/busybox"), kUpdaterScript);
    EXPECT_EQ(SplitLines(ReadDev("/tmp/launch_args")),
              (std::vector<std::string>{"update", "-local", "/tmp/", "all", "-w", "-loop"}));
    EXPECT_EQ(ReadDev("/tmp/launch_rate"), "20");
    // During the launch the link existed; afterwards the package has its name back.
    auto vecLs = SplitLines(ReadDev("/tmp/launch_ls"));
    EXPECT_NE(std::find(vecLs.begin(), vecLs.end(), "lnAll.bin"), vecLs.end());
    EXPECT_EQ(ReadDev("/tmp/Program.bin"), m_strPackage);
    EXPECT_FALSE(ExistsDev("/tmp/lnAll.bin"));
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, 0);
}

TEST_F(HandOverTest, PackageOffRamIsRelocatedAndLaunchedFromTmp) {
    PutPackage("/data/Program.bin");
    ASSERT_EQ(UPDATE_IsRamFs("/data/Program.bin"), 0) << "the unit root must not be on tmpfs";
    EXPECT_EQ(RunPass("/data/Program.bin", 0, UPDATE_TYPE_UBOOT, "Uboot.bin"), 0);

    EXPECT_EQ(SplitLines(ReadDev("/tmp/launch_args")),
              (std::vector<std::string>{"update", "-local", "/tmp", "uboot", "-w", "-loop"}));
    EXPECT_EQ(ReadDev("/tmp/Program.bin"), m_strPackage);
    EXPECT_EQ(ReadDev("/data/Program.bin"), m_strPackage);
    EXPECT_FALSE(ExistsDev("/tmp/lnUboot.bin"));
}

TEST_F(HandOverTest, LeftoverLinkNameIsLeftAloneAndNotRestored) {
    PutPackage("/tmp/Program.bin");
    WriteDev("/tmp/lnAll.bin", "leftover");
    EXPECT_EQ(RunPass("/tmp/Program.bin", 0, UPDATE_TYPE_ALL, "All.bin"), 0);
    EXPECT_TRUE(ExistsDev("/tmp/launch_args"));
    EXPECT_EQ(ReadDev("/tmp/lnAll.bin"), "leftover");
    // The stand-in removed the package and nothing gave it back.
    EXPECT_FALSE(ExistsDev("/tmp/Program.bin"));
}

TEST_F(HandOverTest, ForcedPassPassesForceAndTheLaunchResult) {
    PutPackage("/tmp/Program.bin");
    WriteDev("/tmp/launch_exit", "3");
    EXPECT_EQ(RunPass("/tmp/Program.bin", 1, UPDATE_TYPE_UBOOT, "Uboot.bin"), 3);
    EXPECT_EQ(SplitLines(ReadDev("/tmp/launch_args")),
              (std::vector<std::string>{"update", "-local", "/tmp/", "uboot", "-f", "-w",
                                        "-loop"}));
    // The link is restored after a failed launch too.
    EXPECT_EQ(ReadDev("/tmp/Program.bin"), m_strPackage);
}

// Code from a package whose checksum does not match is never extracted nor run, forced or not.
TEST_F(HandOverTest, WrongChecksumStartsNoPackagedCode) {
    for (uint16_t usForce : {0, 1}) {
        Clean();
        PutPackage("/tmp/Program.bin", false);
        EXPECT_EQ(RunPass("/tmp/Program.bin", usForce, UPDATE_TYPE_ALL, "All.bin"), -4) << usForce;
        EXPECT_FALSE(ExistsDev("/tmp/busybox")) << usForce;
        EXPECT_FALSE(ExistsDev("/tmp/launch_args")) << usForce;
        EXPECT_FALSE(ExistsDev("/tmp/Program.bin")) << usForce;
    }
}

// The package check as the operator sees it: what it says on standard output and in the log, its
// result, and the fetched package removed after a refusal.
TEST_F(HandOverTest, PackageCheckSaysWhyItRefuses) {
    std::string strPriv, strPub, strErr;
    ASSERT_EQ(UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr), 0) << strErr;
    struct {
        const char *pszWhat;
        bool bPackage;  // a package at /tmp/Program.bin
        bool bGoodCrc;
        bool bSigned;
        bool bKey;             // the recorder has the key
        unsigned uiReadFault;  // the n-th read fails (0: none)
        int iWant;
        const char *pszOut;  // what standard output starts with ("": nothing at all)
        const char *pszLog;  // in the log file
    } astCase[] = {
        {"no package", false, true, false, false, 0, -4, "update check crc failed.\n",
         "open file /tmp/Program.bin failed!\n"},
        {"read fails", true, true, false, false, 2, -4, "update check crc failed.\n",
         "read package /tmp/Program.bin failed: Input/output error"},
        {"unsigned, key", true, true, false, true, 0, -4,
         "update check signature failed: the package is not signed.\n", "Read head crc: "},
        {"unsigned, wrong checksum, key", true, false, false, true, 0, -4,
         "update check signature failed: the package is not signed.\nupdate check crc failed.\n",
         "Read head crc: "},
        {"signed, key", true, true, true, true, 0, 0, "", "package signature good: key "},
        // The key file cannot be read: the recorder's keys are broken, and every package refused.
        {"signed, key file read fails", true, true, true, true, 1, -4,
         "update check signature failed: the recorder's package keys cannot be read "
         "(/etc/update/keys/k.pem: cannot be read: Input/output error).\n",
         // Refused at once: the package is not read.
         "package keys cannot be read"},
    };
    for (const auto &stCase : astCase) {
        TearDown();  // each case on a fresh root
        SetUp();
        std::system(("rm -rf " + PLATFORM_ShellPath("/etc/update/keys") + " " +
                     PLATFORM_ShellPath("/var/log"))
                        .c_str());
        // A first check in this process logs what the key folder says; that is not part of a case.
        {
            StdoutCapture stQuiet;
            WriteDev("/tmp/first.bin", "x");
            UPDATE_VerifyPackageCrc("/tmp/first.bin", 0);
        }
        PLATFORM_MkdirAll("/var/log", 0755);
        ASSERT_EQ(UPDATE_OpenLog("/var/log/update.log"), 0);
        if (stCase.bPackage) {
            PutPackage("/tmp/Program.bin", stCase.bGoodCrc);
            UPDATE_FreeFileTable(m_pstTable);
            m_pstTable = nullptr;
            if (stCase.bSigned) {
                ASSERT_EQ(UPDATE_SignPackage(PLATFORM_MapPath("/tmp/Program.bin").c_str(), strPriv,
                                             &strErr),
                          0)
                    << strErr;
            }
        }
        if (stCase.bKey) {
            PLATFORM_MkdirAll("/etc/update/keys", 0755);
            WriteDev("/etc/update/keys/k.pem", strPub);
        }
        if (stCase.uiReadFault)
            PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, stCase.uiReadFault, EIO);
        int iRet = 0;
        std::string strOut;
        {
            StdoutCapture stCapture;
            iRet = UPDATE_VerifyPackageCrc("/tmp/Program.bin", m_ulCrc);
            strOut = stCapture.Text();
        }
        PLATFORM_ClearFaults();
        UPDATE_CloseLog();
        const std::string strLog = ReadDev("/var/log/update.log");
        EXPECT_EQ(iRet, stCase.iWant) << stCase.pszWhat;
        EXPECT_EQ(strOut.substr(0, std::strlen(stCase.pszOut)), stCase.pszOut) << stCase.pszWhat;
        EXPECT_EQ(strOut.empty(), *stCase.pszOut == '\0') << stCase.pszWhat;
        EXPECT_NE(strLog.find(stCase.pszLog), std::string::npos)
            << stCase.pszWhat << ": " << strLog;
        // A refused package is removed; a passed one stays for the install.
        EXPECT_EQ(ExistsDev("/tmp/Program.bin"), stCase.iWant == 0 && stCase.bPackage)
            << stCase.pszWhat;
    }
    std::system(("rm -rf " + PLATFORM_ShellPath("/etc/update")).c_str());
}

TEST_F(HandOverTest, RequestWithOnlyTheHandOverBitRunsNoPass) {
    PutPackage("/tmp/Program.bin");
    UPDATE_PARAM_S stParam{};
    stParam.UpdateType = UPDATE_FLAG_HANDOVER;
    UPDATE_INSTALL_S stInstall{};
    stInstall.pstParam = &stParam;
    stInstall.pszBinFile = "/tmp/Program.bin";
    stInstall.pstFileStruct = m_pstTable;
    stInstall.ulCrc = m_ulCrc;
    EXPECT_EQ(UPDATE_InstallAll(&stInstall), 0);
    UPDATE_FreeFileTable(m_pstTable);
    m_pstTable = nullptr;
    EXPECT_FALSE(ExistsDev("/tmp/busybox"));
    EXPECT_FALSE(ExistsDev("/tmp/launch_args"));
}

// The launching watch keeps waiting while the launched updater runs, however long it takes.
TEST_F(HandOverTest, WatchCountsNoStallDuringTheLaunch) {
    PutPackage("/tmp/Program.bin");
    // Once the launched updater has started (its first act is to write its arguments down),
    // each poll of the watch takes a millisecond: 601 polls pass long before it ends. Before
    // that a poll takes 20 ms, so that however slow the machine, the way to the launch does not
    // take 601 polls.
    WriteDev("/tmp/launch_sleep", "2");
    static std::string s_strLaunched;
    s_strLaunched = PLATFORM_MapPath("/tmp/launch_args");
    PLATFORM_SetSleepHook([](unsigned long long) {
        ::usleep(::access(s_strLaunched.c_str(), F_OK) == 0 ? 1000 : 20000);
    });
    int iPass = -100;
    std::thread thWorker([&] {
        iPass = RunPass("/tmp/Program.bin", 0, UPDATE_TYPE_ALL, "All.bin");
        UPDATE_SetUpdateRate(100);
    });
    int iWatch = UPDATE_Watch();
    thWorker.join();
    EXPECT_EQ(iPass, 0);
    EXPECT_EQ(iWatch, 0);
}

// The file-system calls of the hand-over that fail: a link that cannot be made launches
// nothing; a package that cannot get its name back after the launch stays under the link's name
// (never lost) and the log says so.
TEST_F(HandOverTest, ALinkOrARenameThatFailsIsReportedAndLosesNoPackage) {
    const struct {
        const char *pszName;
        PLATFORM_FAULT_E enKind;
        int iResult;
        bool bLaunched;
        const char *pszLogged;
        const char *pszPackageAt;
        const char *pszGone;
    } astCases[] = {
        {"link", PLATFORM_FAULT_E::LINK, -1, false,
         "failed to create hard link /tmp//lnAll.bin for /tmp//Program.bin, error Read-only file "
         "system",
         "/tmp/Program.bin", "/tmp/lnAll.bin"},
        {"rename", PLATFORM_FAULT_E::RENAME, 0, true,
         "failed to rename /tmp//lnAll.bin to /tmp//Program.bin, error: Read-only file system",
         "/tmp/lnAll.bin", "/tmp/Program.bin"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Clean();
        PutPackage("/tmp/Program.bin");
        Log().Restart();
        // Only the calls on the link's name: the progress files are renamed into place too.
        PLATFORM_InjectFault(stCase.enKind, 1, EROFS, {{}, "lnAll.bin"});
        EXPECT_EQ(RunPass("/tmp/Program.bin", 0, UPDATE_TYPE_ALL, "All.bin"), stCase.iResult);
        EXPECT_FALSE(PLATFORM_FaultPending(stCase.enKind));
        EXPECT_EQ(ExistsDev("/tmp/launch_args"), stCase.bLaunched);
        EXPECT_TRUE(Log().Logged(stCase.pszLogged)) << Log().Text();
        EXPECT_EQ(ReadDev(stCase.pszPackageAt), m_strPackage);
        EXPECT_FALSE(ExistsDev(stCase.pszGone));
    }
}

TEST(LaunchTest, ValuesWithBlanksQuotesAndSemicolonsStayOneWord) {
    PLATFORM_MkdirAll("/tmp", 0777);
    WriteDev("/tmp/busybox", kUpdaterScript, 0600);  // made executable by the launch
    UPDATE_NotePlaced("/tmp/busybox");               // as the extraction of the updater does
    std::remove(PLATFORM_MapPath("/tmp/launch_exit").c_str());
    const std::string strDir = "/data/a b'c\";d $(touch x)`id`";
    EXPECT_EQ(UPDATE_LaunchUpdate(strDir.c_str(), "all  -f -w x;y 'q'"), 0);
    EXPECT_EQ(SplitLines(ReadDev("/tmp/launch_args")),
              (std::vector<std::string>{"update", "-local", strDir, "all", "-f", "-w", "x;y", "'q'",
                                        "-loop"}));
    struct stat st {};
    ASSERT_EQ(PLATFORM_Stat("/tmp/busybox", &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
}

// Only the updater this run extracted is started: a file it did not place, or one changed after it
// was placed, is not run.
TEST(LaunchTest, AnUpdaterThisRunDidNotPlaceIsNotRun) {
    PLATFORM_MkdirAll("/tmp", 0777);
    for (bool bPlacedThenChanged : {false, true}) {
        std::remove(PLATFORM_MapPath("/tmp/launch_args").c_str());
        UPDATE_RemoveLeftover("/tmp/busybox");
        WriteDev("/tmp/busybox", kUpdaterScript, 0755);
        if (bPlacedThenChanged) {
            UPDATE_NotePlaced("/tmp/busybox");
            WriteDev("/tmp/busybox", std::string(kUpdaterScript) + "# changed\n", 0755);
        }
        EXPECT_NE(UPDATE_LaunchUpdate("/tmp/", "all  -w"), 0) << bPlacedThenChanged;
        EXPECT_FALSE(ExistsDev("/tmp/launch_args")) << "the stranger ran";
    }
    UPDATE_RemoveLeftover("/tmp/busybox");
}

TEST(LaunchTest, MissingUpdaterFailsTheLaunch) {
    PLATFORM_MkdirAll("/tmp", 0777);
    std::remove(PLATFORM_MapPath("/tmp/busybox").c_str());
    EXPECT_NE(UPDATE_LaunchUpdate("/tmp/", "all  -w"), 0);
}

TEST(RamFsTest, TypeNumbersAndFailures) {
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);  // whatever file system holds it
    WriteDev("/tmp/ramfs_probe", "x");
    // The unit root lies on this machine's disk, not on a RAM file system.
    struct statfs stFs {};
    ASSERT_EQ(PLATFORM_Statfs("/tmp/ramfs_probe", &stFs), 0);
    const bool bRam = (static_cast<unsigned long>(stFs.f_type) & 0xFFFFFFFFUL) ==
                      UPDATE_TMPFS_MAGIC;
    EXPECT_EQ(UPDATE_IsRamFs("/tmp/ramfs_probe"), bRam ? 1 : 0);
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/ramfs_probe"), bRam ? 0 : 1);
    // A file the query cannot reach counts as not on RAM: the package is relocated.
    EXPECT_EQ(UPDATE_IsRamFs("/nonexistent/Program.bin"), 0);
    EXPECT_EQ(UPDATE_NeedRelocate("/nonexistent/Program.bin"), 1);
}

TEST(HardLinkTest, CreatesALinkOrReportsWhyNot) {
    PLATFORM_MkdirAll("/tmp", 0777);
    WriteDev("/tmp/Program.bin", "package");
    std::remove(PLATFORM_MapPath("/tmp/lnX.bin").c_str());
    UPDATE_LINK_S stLink{};
    std::snprintf(stLink.szLinkPath, sizeof(stLink.szLinkPath), "/tmp//lnX.bin");
    std::snprintf(stLink.szTargetPath, sizeof(stLink.szTargetPath), "/tmp//Program.bin");
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), 0);
    struct stat stA {
    }, stB{};
    ASSERT_EQ(PLATFORM_Stat("/tmp/lnX.bin", &stA), 0);
    ASSERT_EQ(PLATFORM_Stat("/tmp/Program.bin", &stB), 0);
    EXPECT_EQ(stA.st_ino, stB.st_ino);
    // The name exists now: a second link fails.
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), -1);
    std::snprintf(stLink.szTargetPath, sizeof(stLink.szTargetPath), "/tmp/none/Program.bin");
    std::snprintf(stLink.szLinkPath, sizeof(stLink.szLinkPath), "/tmp/lnY.bin");
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), -1);
}

}  // namespace
