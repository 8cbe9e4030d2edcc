// The staging path's checked source: whatever read of the package answers with other bytes,
// only the packaged updater that was checked is started.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "acquire/landing.h"
#include "common/profiles.h"
#include "common/text.h"
#include "common/types.h"
#include "package/package.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "run/runlock.h"
#include "run/staging.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class StagingSourceTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        // The run lock's descriptor stays open for the rest of the process, by design.
        stOptions.bCheckFds = false;
        return stOptions;
    }
    // A package whose packaged updater leaves its mark; the other one has the same layout.
    std::string Package(const char *pszMark) {
        UPDATE_PKG_SPEC_S stSpec;
        stSpec.strInner = "INNER1";
        stSpec.strSkipped = "skip";
        stSpec.strPub = "V9.9.9";
        stSpec.strCompatList = "BRD-TEST";
        stSpec.astEntry.push_back(
            RoleImage(g_pstPlatformInfo, PLATFORM_PART_KERNEL, std::string(300000, pszMark[0])));
        UPDATE_PKG_ENTRY_S stUpdater;
        stUpdater.ulSlot = UPDATE_UpdaterSlot(g_pstPlatformInfo);
        stUpdater.strName = "update";
        stUpdater.strData = std::string("#!/bin/sh\necho ") + pszMark +
                            " > \"$UPDATE_DEVICE_ROOT/tmp/mark\"\nexit 0\n";
        stSpec.astEntry.push_back(stUpdater);
        return WritePackage(stSpec, "/data/Program.bin");
    }
};

// The package on the medium is rewritten in place with other sub-images just before the n-th read
// of the run, for every n: a change that the check's read sees refuses the package and starts
// nothing; a change after it reaches nothing, since the updater is unpacked from the check's copy.
// The updater of the other package never runs.
TEST_F(StagingSourceTest, AReadThatAnswersOtherBytesStartsOnlyTheCheckedUpdater) {
    // The other package: the same head and table (the checksum field too), other sub-images.
    std::string strOther = Package("evil");
    const std::string strGood = Package("good");
    ASSERT_EQ(strOther.size(), strGood.size());
    strOther.replace(0, 4096, strGood, 0, 4096);
    const std::string strHost = Host("/data/Program.bin");
    unsigned uiRefused = 0;
    unsigned uiLaunched = 0;
    for (unsigned uiNth = 1;; ++uiNth) {
        SCOPED_TRACE(uiNth);
        WriteDev("/data/Program.bin", strGood);
        PLATFORM_Unlink("/tmp/mark");
        PLATFORM_Unlink("/tmp/busybox");
        PLATFORM_Unlink(UPDATE_LOCK_FILE);
        UPDATE_PARAM_S stParam{};
        stParam.TransType = UPDATE_TRANS_LOCAL;
        stParam.PathFlag = 1;
        stParam.UpdateType = UPDATE_TYPE_KERNEL;
        FUNC_CopyText(stParam.path, "/data");
        PLATFORM_InjectAction(PLATFORM_FAULT_E::READ, uiNth, [&] {
            std::fstream f(strHost, std::ios::in | std::ios::out | std::ios::binary);
            f.write(strOther.data(), static_cast<std::streamsize>(strOther.size()));
        });
        const int iRet = UPDATE_StageUpdate(&stParam, " -newword");
        const bool bReached = !PLATFORM_FaultPending(PLATFORM_FAULT_E::READ);
        PLATFORM_ClearFaults();
        UPDATE_EndRunDir(false);
        const std::string strMark = ReadDev("/tmp/mark");
        EXPECT_NE(strMark, "evil\n");
        if (iRet == 0) {
            EXPECT_EQ(strMark, "good\n");
            ++uiLaunched;
        } else {
            EXPECT_EQ(strMark, "");
            EXPECT_EQ(iRet, -4);
            ++uiRefused;
        }
        if (!bReached) break;  // the run made fewer reads: every one of them was changed once
        ASSERT_LT(uiNth, 200u);
    }
    EXPECT_GT(uiRefused, 0u) << "no change reached the check's read";
    std::printf("changes before the check refused: %u, after it without effect: %u\n", uiRefused,
                uiLaunched);
    EXPECT_GT(uiLaunched, 0u) << "no change came after the check";
}

// The run folders in /tmp, by name.
Lines RunFolders() {
    Lines astrFolders;
    if (DIR *pstDir = ::opendir(PLATFORM_MapPath("/tmp").c_str())) {
        while (const struct dirent *pstEntry = ::readdir(pstDir)) {
            if (std::string(pstEntry->d_name).rfind("update-run.", 0) == 0)
                astrFolders.emplace_back(pstEntry->d_name);
        }
        ::closedir(pstDir);
    }
    return astrFolders;
}

// A package fetched into /tmp/Program.bin and moved into the run's folder (here one a cloud
// request takes as it finds it there), with every open in that folder failing in turn: the
// table, the head's checksum field, the check, the unpack of the updater. Whatever fails, no run
// folder is left once the run has ended (the entry ends it after the staging path, a fetched
// package going back to /tmp/Program.bin), and a refused package is gone with its folder as soon
// as the staging path refuses it, as the admission's refusal takes it.
TEST_F(StagingSourceTest, EveryFailureAfterTheLandingLeavesNoRunFolder) {
    const std::string strPackage = Package("good");
    PLATFORM_Unlink("/data/Program.bin");
    int iRet = 0;
    Lines astrRightAfter;
    bool bPackageRightAfter = false;
    FaultSweep stSweep;
    stSweep.stFilter.strPath = "/tmp/update-run.";
    // The run lock's descriptor stays open for the rest of the process, by design.
    stSweep.bCheckFds = false;
    stSweep.fnPrep = [&] {
        WriteDev("/tmp/Program.bin", strPackage);
        PLATFORM_Unlink("/tmp/mark");
        PLATFORM_Unlink("/tmp/busybox");
    };
    stSweep.fnBody = [&] {
        UPDATE_PARAM_S stParam{};
        stParam.TransType = UPDATE_TRANS_CLOUD;
        stParam.UpdateType = UPDATE_TYPE_KERNEL;
        FUNC_CopyText(stParam.url, "http://127.0.0.1/Program.bin");
        CaptureStdout([&] { iRet = UPDATE_StageUpdate(&stParam, " -newword"); });
        astrRightAfter = RunFolders();
        bPackageRightAfter = ExistsDev("/tmp/Program.bin");
        // What the entry does when the staging path returns.
        UPDATE_EndRunDir(true);
    };
    unsigned uiRefused = 0;
    stSweep.fnFailed = [&](unsigned) {
        EXPECT_NE(iRet, 0);
        EXPECT_EQ(RunFolders(), Lines{});
        EXPECT_EQ(ReadDev("/tmp/mark"), "");
        if (iRet == -4) {
            ++uiRefused;
            EXPECT_EQ(astrRightAfter, Lines{});
            EXPECT_FALSE(bPackageRightAfter);
            EXPECT_FALSE(ExistsDev("/tmp/Program.bin"));
        } else {
            EXPECT_EQ(ReadDev("/tmp/Program.bin"), strPackage);
        }
    };
    stSweep.fnSucceeded = [&] {
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(ReadDev("/tmp/mark"), "good\n");
        EXPECT_EQ(RunFolders(), Lines{});
    };
    EXPECT_GE(RunFaultSweep(stSweep), 4u);
    // The head's checksum field and the check's read.
    EXPECT_EQ(uiRefused, 2u);
}

}  // namespace
