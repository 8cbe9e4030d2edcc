// The flash writer against scripted tools inside the unit tests' device root: each tool records
// its words (one bracketed item per argument) and exits with the next status of its list.
#include "install/flash_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/profiles.h"
#include "install/debug.h"
#include "platform/device.h"
#include "platform/mtd.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

const char *const kTools[] = {"/tmp/busybox", "/bin/busybox", "/usr/sbin/nandwrite",
                              "/usr/sbin/nandwrite_mboot", "/usr/sbin/ubiupdatevol", "/usr/bin/killall",
                              "/usr/bin/tftp", "/usr/bin/ftpget"};

class FlashWriterTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        return stOptions;
    }
    void SetUp() override {
        DeviceRootTest::SetUp();
        const std::string strJournal = Host(kJournal);
        for (const char *pszTool : kTools) {
            std::string strName = std::string(pszTool).substr(std::string(pszTool).rfind('/') + 1);
            std::string strStatus = Host("/tmp/writer-status-" + strName);
            std::string strScript =
                "#!/bin/sh\n"
                "{ printf '%s' \"" + std::string(pszTool) + "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;"
                " echo; } >> '" + strJournal + "'\n"
                // The fetch tools leave an image where they were told to (tftp -l, ftpget's
                // second-last word); the NAND tools' -l is a length, not a file.
                "prev=; n=0; for a in \"$@\"; do n=$((n+1));"
                " if { [ " + std::to_string(strName == "tftp") + " = 1 ] && [ \"$prev\" = -l ]; } ||"
                " { [ " + std::to_string(strName == "ftpget") + " = 1 ] && [ $n = $(($#-1)) ]; };"
                " then printf 'IMAGE-DATA' > \"$a\"; fi; prev=$a; done\n"
                "st=0\n"
                "if [ -f '" + strStatus + "' ]; then set -- $(cat '" + strStatus + "');"
                " if [ $# -gt 0 ]; then st=$1; shift; echo \"$@\" > '" + strStatus + "'; fi; fi\n"
                "exit $st\n";
            Write(pszTool, strScript, 0755);
        }
        Write("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5\n");
    }
    void Statuses(const char *pszTool, const std::string &strList) {
        Write(std::string("/tmp/writer-status-") + pszTool, strList + "\n");
    }
    // The tools' calls, one line each.
    Lines ToolCalls() const { return Journal(kJournal); }
    void ClearToolCalls() const { PLATFORM_Unlink(kJournal); }

    static constexpr const char *kJournal = "/tmp/writer-journal.log";
};

TEST_F(FlashWriterTest, DecisionTableRows) {
    struct Case {
        const char *pszName;
        uint32_t ulProfile;
        uint32_t ulFlashType;
        const char *pszCmdline;
        const char *pszDev;
        Lines astrJournal;
        std::string strStdoutMark;
    } astCases[] = {
        {"NOR configuration: erase only", 4, 1, "root=/dev/mtdblock5", "/dev/mtd3",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd3]"}, ""},
        {"NOR kernel: flashcp into the whole flash", 4, 1, "root=/dev/mtdblock5", "/dev/mtd4",
         {"/tmp/busybox [flashcp] [-g] [4096] [-l] [2097152] [-o] [10485760] [/tmp/Program.bin] [/dev/mtd0]"},
         ""},
        {"NAND configuration, yaffs2 root: erase only", 0, 2, "rootfstype=yaffs2", "/dev/mtd3",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd3]"}, ""},
        {"NAND boot loader, plain root: nandwrite_mboot", 0, 2, "root=/dev/mtdblock5", "/dev/mtd1",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite_mboot [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_BOOTLOAD\n"},
        {"NAND boot loader, jffs2 root: the -p form", 0, 2, "rootfstype=jffs2", "/dev/mtd1",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd1] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
        {"NAND TV configuration, plain root: ubiupdatevol", 6, 2, "root=/dev/mtdblock5", "/dev/mtd9",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd9]",
          "/usr/sbin/ubiupdatevol [/dev/ubi0_0] [--skip] [4096] [-s] [2097152] [/tmp/Program.bin]"},
         "MTD_BOOTLOAD\n"},
        {"NAND program, yaffs2 root: the -o form", 0, 2, "rootfstype=yaffs2", "/dev/mtd5",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_PROGRAM\n"},
        {"NAND web, yaffs2 root: the -o form", 0, 2, "rootfstype=yaffs2", "/dev/mtd6",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd6]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd6] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_PROGRAM\n"},
        {"NAND kernel, yaffs2 root: the -p form", 0, 2, "rootfstype=yaffs2", "/dev/mtd4",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
        {"NAND program, plain root: the -p form", 0, 2, "root=/dev/mtdblock5", "/dev/mtd5",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd5] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        SelectProfile(stCase.ulProfile);
        Write("/proc/cmdline", std::string(stCase.pszCmdline) + "\n");
        ClearToolCalls();
        PLATFORM_Unlink("/dev/hal_nvram");
        Write("/dev/hal_nvram", "");
        int iRet;
        std::string strOut;
        {
            StdoutCapture stCapture;
            iRet = UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", stCase.ulFlashType, 0x1000,
                                     0x200000, 0xA00000);
            strOut = stCapture.Text();
        }
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(ToolCalls(), stCase.astrJournal);
        std::string strBegin = std::string("Begin write flash, mtd:") + stCase.pszDev + "\n";
        EXPECT_EQ(strOut.rfind(strBegin, 0), 0u) << strOut;
        EXPECT_NE(strOut.find("Write flash over.\n"), std::string::npos);
        if (stCase.strStdoutMark.empty()) {
            EXPECT_EQ(strOut.find("MTD_"), std::string::npos) << strOut;
        } else {
            EXPECT_NE(strOut.find(stCase.strStdoutMark), std::string::npos) << strOut;
        }
        // Only the TV configuration of a plain root sets sync_mmap.
        bool bTv = std::string(stCase.pszDev) == "/dev/mtd9";
        EXPECT_EQ(Read("/dev/hal_nvram"), bTv ? "sync_mmap=1\n" : "");
    }
}

TEST_F(FlashWriterTest, NandConfigurationOfAPlainRootIsNotErased) {
    Write("/var/runtime/log/update_record.log", "old\n");
    Write("/var/runtime/keep.cfg", "x\n");
    std::string strOut;
    int iRet;
    {
        StdoutCapture stCapture;
        iRet = UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 2, 0, 100, 0);
        strOut = stCapture.Text();
    }
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(ToolCalls(), Lines{});
    EXPECT_EQ(strOut, "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\n");
    struct stat stStat {};
    EXPECT_NE(stat(PLATFORM_MapPath("/var/runtime/keep.cfg").c_str(), &stStat), 0);
    EXPECT_EQ(stat(PLATFORM_MapPath("/var/runtime").c_str(), &stStat), 0);
}

TEST_F(FlashWriterTest, AToolFailingTwiceThenSucceeding) {
    Statuses("nandwrite", "1 1 0");
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 16, 0), 0);
    Lines astrLog = Log().Messages();
    ASSERT_GE(astrLog.size(), 3u);
    Lines astrTail(astrLog.end() - 3, astrLog.end());
    EXPECT_EQ(astrTail, (Lines{"NAND flash write failed[0].", "NAND flash write failed[1].",
                               "Write flash over."}));
    EXPECT_EQ(Pauses(), (std::vector<unsigned long long>{1000000, 1000000}));
    EXPECT_EQ(ToolCalls().size(), 4u);  // one erase, three writes
}

TEST_F(FlashWriterTest, AToolAlwaysFailing) {
    struct Case {
        uint32_t ulFlashType;
        const char *pszTool;
        const char *pszDev;
        std::string strFail;  // the message before the attempt number
        std::string strFailEnd;
        std::string strFinal;
    } astCases[] = {
        {2, "nandwrite", "/dev/mtd4", "NAND flash write failed[", "].", "NAND flash write final failed."},
        {1, "busybox", "/dev/mtd4", "NOR flash write failed[", "] error [7]", "NOR flash write final failed."},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszTool);
        SelectProfile(stCase.ulFlashType == 1 ? 4 : 0);
        ClearPauses();
        Log().Restart();
        Statuses(stCase.pszTool, "7 7 7 7 7 7 7 7 7 7 7 7");
        EXPECT_EQ(UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", stCase.ulFlashType, 0, 16, 0), -1);
        Lines astrLog = Log().Messages();
        Lines astrFails;
        for (const auto &strLine : astrLog) {
            if (strLine.find("flash write") != std::string::npos) astrFails.push_back(strLine);
        }
        Lines astrExpected;
        for (int i = 0; i < 10; ++i) {
            astrExpected.push_back(stCase.strFail + std::to_string(i) + stCase.strFailEnd);
        }
        astrExpected.push_back(stCase.strFinal);
        EXPECT_EQ(astrFails, astrExpected);
        EXPECT_EQ(Pauses().size(), 9u);
        EXPECT_EQ(Log().Text().find("Write flash over."), std::string::npos);
    }
}

TEST_F(FlashWriterTest, NandEraseFailureReturnsItsResultWithoutWriting) {
    Statuses("busybox", "3");
    std::string strOut;
    int iRet;
    {
        StdoutCapture stCapture;
        iRet = UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 16, 0);
        strOut = stCapture.Text();
    }
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(ToolCalls(), Lines{"/tmp/busybox [flash_eraseall] [/dev/mtd4]"});
    EXPECT_NE(strOut.find("Erase flash failed.\n"), std::string::npos);
    EXPECT_EQ(strOut.find("err=3"), std::string::npos);  // the detail goes to the file only
    EXPECT_NE(Log().Text().find("Erase flash failed, err=3"), std::string::npos);
}

TEST_F(FlashWriterTest, PackagePathsReachTheToolsAsOneArgument) {
    const char *pszPkg = "/tmp/my pkg;$(touch x)'.bin";
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pszPkg, 2, 0, 16, 0), 0);
    EXPECT_EQ(ToolCalls(), (Lines{"/tmp/busybox [flash_eraseall] [/dev/mtd4]",
                                std::string("/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [16] [-m] [") +
                                    pszPkg + "]"}));
    // A word beyond the runner's 63 characters fails every attempt rather than being cut.
    std::string strLong = "/tmp/" + std::string(64, 'p');
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", strLong.c_str(), 2, 0, 16, 0), -1);
    EXPECT_NE(Log().Text().find("Invalid argument: arg num 8 arg len 69"), std::string::npos);
}

TEST_F(FlashWriterTest, ImageWriterUsesTheSystemToolHostAndNoRootTests) {
    struct Case {
        uint32_t ulProfile, ulFlashType;
        const char *pszDev;
        Lines astrJournal;
    } astCases[] = {
        {4, 1, "/dev/mtd4",
         {"/bin/busybox [flashcp] [-g] [0] [-l] [5000] [-o] [0] [/tmp/uImage] [/dev/mtd4]"}},
        {0, 2, "/dev/mtd5",
         {"/bin/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [5000] [-m] [/tmp/uImage]"}},
        {0, 2, "/dev/mtd1",
         {"/bin/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd1] [-g] [0] [-l] [5000] [-m] [/tmp/uImage]"}},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszDev);
        SelectProfile(stCase.ulProfile);
        ClearToolCalls();
        std::string strOut;
        {
            StdoutCapture stCapture;
            EXPECT_EQ(UPDATE_WriteFlashImage(stCase.pszDev, "/tmp/uImage", stCase.ulFlashType, 0, 5000, 0), 0);
            strOut = stCapture.Text();
        }
        EXPECT_EQ(ToolCalls(), stCase.astrJournal);
        EXPECT_EQ(strOut.find("MTD_"), std::string::npos);
    }
}

TEST_F(FlashWriterTest, CountMtdAndKillJffs2Gc) {
    Write("/proc/mtd",
        "dev:    size   erasesize  name\n"
        "mtd0: 000c0000 00020000 \"uboot\"\n"
        "mtd1: 00080000 00020000 \"env\"\n"
        "mtd2: 00800000 00020000 \"config\"\n");
    EXPECT_EQ(UPDATE_CountMtd(), 3);
    std::string strOut;
    {
        StdoutCapture stCapture;
        UPDATE_KillJffs2Gc();
        strOut = stCapture.Text();
    }
    EXPECT_EQ(strOut, "kill cmd killall -9 jffs2_gcd_mtd0\nkill cmd killall -9 jffs2_gcd_mtd1\n"
                      "kill cmd killall -9 jffs2_gcd_mtd2\n");
    EXPECT_EQ(ToolCalls(), (Lines{"/usr/bin/killall [-9] [jffs2_gcd_mtd0]", "/usr/bin/killall [-9] [jffs2_gcd_mtd1]",
                                "/usr/bin/killall [-9] [jffs2_gcd_mtd2]"}));
    PLATFORM_Unlink("/proc/mtd");
    {
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_CountMtd(), 0);
        strOut = stCapture.Text();
    }
    EXPECT_EQ(strOut, "Failed to open No such file or directory\n");
}

TEST_F(FlashWriterTest, SetEnvToFlashThroughTheNvramDriver) {
    NVRAM_ENV_S stEnv {};
    std::snprintf(stEnv.szName, sizeof(stEnv.szName), "sync_mmap");
    std::snprintf(stEnv.szValue, sizeof(stEnv.szValue), "1");
    std::string strOut;
    {
        StdoutCapture stCapture;
        EXPECT_EQ(SetEnvToFlash(&stEnv), -1);
        strOut = stCapture.Text();
    }
    EXPECT_EQ(strOut.rfind("open /dev/hal_nvram failed in SetEnvToFlash at line ", 0), 0u) << strOut;
    Write("/dev/hal_nvram", "");
    EXPECT_EQ(SetEnvToFlash(&stEnv), 0);
    EXPECT_EQ(Read("/dev/hal_nvram"), "sync_mmap=1\n");
}

// ---- the single-image debug mode and the unlock --------------------------------------------------

UPDATE_PARAM_S DebugRequest(uint16_t usType, uint16_t usTrans, uint16_t usPathFlag, const char *pszPath) {
    UPDATE_PARAM_S stParam {};
    stParam.UpdateType = usType;
    stParam.TransType = usTrans;
    stParam.PathFlag = usPathFlag;
    stParam.DebugFlag = 1;
    std::snprintf(stParam.remote, sizeof(stParam.remote), "10.1.2.3");
    std::snprintf(stParam.user, sizeof(stParam.user), "admin");
    std::snprintf(stParam.password, sizeof(stParam.password), "s3cret pw");
    std::snprintf(stParam.path, sizeof(stParam.path), "%s", pszPath);
    return stParam;
}

TEST_F(FlashWriterTest, DebugModeFetchesAndWritesOneImage) {
    const std::string strTmp = PLATFORM_MapPath("/tmp");
    Write("/data/imgs/program.img", "PROGRAM-IMAGE");
    struct Case {
        const char *pszName;
        UPDATE_PARAM_S stParam;
        int iRet;
        Lines astrJournal;
    } astCases[] = {
        {"uImage by TFTP without a path", DebugRequest(0x0001, 0, 0, ""), 0,
         {"/usr/bin/tftp [-g] [-r] [uImage] [-l] [" + strTmp + "/uImage] [10.1.2.3] [-b] [8192]",
          "/bin/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [10] [-m] [/tmp/uImage]"}},
        {"all writes only the kernel", DebugRequest(0x00a3, 0, 0, ""), 0,
         {"/usr/bin/tftp [-g] [-r] [uImage] [-l] [" + strTmp + "/uImage] [10.1.2.3] [-b] [8192]",
          "/bin/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [10] [-m] [/tmp/uImage]"}},
        {"web image by FTP from a server path", DebugRequest(0x0020, 1, 1, "fw dir"), 0,
         {"/usr/bin/ftpget [-u] [admin] [-p] [s3cret pw] [10.1.2.3] [" + strTmp +
              "/activex.img] [fw dir/activex.img]",
          "/bin/busybox [flash_eraseall] [/dev/mtd6]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd6] [-g] [0] [-l] [10] [-m] [/tmp/activex.img]"}},
        {"a local directory needs no fetch", DebugRequest(0x0002, 3, 1, "/data/imgs"), 0,
         {"/bin/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [13] [-m] [/data/imgs/program.img]"}},
        {"config is refused before any fetch", DebugRequest(0x0008, 0, 0, ""), -1, {}},
        {"a slave image on a platform without slaves", DebugRequest(0x0100, 0, 0, ""), -1, {}},
        {"a missing local image is never written", DebugRequest(0x0004, 3, 1, "/data/none"), -1, {}},
    };
    for (auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        ClearToolCalls();
        Log().Restart();
        ClearPauses();
        std::string strOut;
        int iRet;
        {
            StdoutCapture stCapture;
            iRet = UPDATE_DebugUpdate(&stCase.stParam);
            strOut = stCapture.Text();
        }
        EXPECT_EQ(iRet, stCase.iRet);
        Lines astrJournal;
        for (const auto &strLine : ToolCalls()) {
            if (strLine.find("killall") == std::string::npos) astrJournal.push_back(strLine);
        }
        EXPECT_EQ(astrJournal, stCase.astrJournal);
        std::string strLog = Log().Text();
        if (stCase.stParam.UpdateType == 0x0008 || stCase.stParam.UpdateType == 0x0100) {
            EXPECT_EQ(strOut, "not support this type, please check you param!\n");
        }
        if (stCase.stParam.TransType != 3 && iRet == 0) {
            EXPECT_NE(strLog.find("loadinging....\n"), std::string::npos);
            EXPECT_NE(strLog.find("loading done!\n"), std::string::npos);
            // The log never shows the password.
            EXPECT_EQ(strLog.find("s3cret"), std::string::npos);
            EXPECT_EQ(strOut.find("loading"), std::string::npos);
        }
        if (std::string(stCase.stParam.path) == "/data/none") {
            EXPECT_NE(strOut.find("can not get the size of image file /data/none/u-boot.bin"), std::string::npos)
                << strOut;
        }
    }
}

TEST_F(FlashWriterTest, DebugModeFetchAttempts) {
    UPDATE_PARAM_S stParam = DebugRequest(0x0001, 0, 0, "");
    Statuses("tftp", "1 1 0");
    EXPECT_EQ(UPDATE_DebugUpdate(&stParam), 0);
    EXPECT_EQ(Pauses(), (std::vector<unsigned long long>{1000000, 1000000}));
    EXPECT_NE(Log().Text().find("loading done!"), std::string::npos);

    ClearToolCalls();
    ClearPauses();
    Statuses("tftp", "1 1 1");
    std::string strOut;
    {
        StdoutCapture stCapture;
        EXPECT_EQ(UPDATE_DebugUpdate(&stParam), -1);
        strOut = stCapture.Text();
    }
    EXPECT_NE(strOut.find("load image file failed! please try again!\n"), std::string::npos);
    size_t ulFetches = 0;
    for (const auto &strLine : ToolCalls()) {
        EXPECT_EQ(strLine.find("flash_eraseall"), std::string::npos);
        ulFetches += strLine.rfind("/usr/bin/tftp", 0) == 0;
    }
    EXPECT_EQ(ulFetches, 3u);
}

TEST_F(FlashWriterTest, UnlockOnNorOnly) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.bNand = false;
    stDesc.ulSize = 0x80000;
    stDesc.ulEraseSize = 0x10000;
    stDesc.astLocked = {{0, 0x80000}};
    std::string strHost = PLATFORM_MapPath("/dev/mtd0");
    PLATFORM_MkdirAll("/dev", 0755);
    ASSERT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
    struct Case {
        uint32_t ulProfile;
        std::string strOut;
        size_t ulLockedAfter;
    } astCases[] = {{0, "", 1}, {4, "unlock flash success!\n", 0}};
    for (const auto &stCase : astCases) {
        SelectProfile(stCase.ulProfile);
        StdoutCapture stCapture;
        UPDATE_UnlockFlash();
        EXPECT_EQ(stCapture.Text(), stCase.strOut);
        PLATFORM_MTD_DESC_S stAfter;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strHost, &stAfter), 0);
        EXPECT_EQ(stAfter.astLocked.size(), stCase.ulLockedAfter);
    }
    unlink(strHost.c_str());
    unlink(PLATFORM_MtdDescPath(strHost).c_str());
    StdoutCapture stCapture;
    UPDATE_UnlockFlash();
    EXPECT_EQ(stCapture.Text(), "failed to open /dev/mtd0, error No such file or directory!\n");
}

}  // namespace
