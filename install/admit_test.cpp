// The admission of a pass and of a whole installation on a recorder made by the simulator: what
// the pass is about to take from the package is checked in one step before anything is erased,
// and each refusal names what it refuses.
#include "install/admit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/package_types.h"
#include "common/profiles.h"
#include "common/types.h"
#include "install/steps.h"
#include "package/crc.h"
#include "package/package.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

constexpr uint32_t kKernelRoom = 0x00800000;  // profile 0's kernel partition
constexpr uint32_t kUbootRoom = 0x000C0000;   // and its boot loader's

class AdmitOnRecorder : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        Create(0, "console=ttyS0,115200 root=/dev/mtdblock5");
    }
};

struct ADMIT_CASE_S {
    const char *pszName;
    uint32_t ulRequest;  // the request's type (the hand-over mark included)
    bool bWholeInstall;  // UPDATE_AdmitInstall over every pass; otherwise the first pass alone
    size_t ulKernel, ulProgram, ulWeb, ulUboot, ulUpdater;  // sub-image sizes, 0: absent
    bool bBadCrc;
    size_t ulCutTail;  // bytes cut off the end of the package (its checksum made to match)
    int iResult;
    const char *pszLogged;  // a message the admission logs; null: nothing it refuses
};

TEST_F(AdmitOnRecorder, WhatAPassTakesFromThePackageIsCheckedBeforeAnythingIsErased) {
    const size_t k = 1024;
    const ADMIT_CASE_S astCases[] = {
        {"whole package", UPDATE_TYPE_ALL, false, 300 * k, 200 * k, 50 * k, 0, 0, false, 0, 0,
         nullptr},
        {"a kernel one byte too large", UPDATE_TYPE_ALL, false, kKernelRoom + 1, 200 * k, 50 * k, 0,
         0, false, 0, -1, "image uImage.bin: 8388609 bytes"},
        {"a wrong checksum", UPDATE_TYPE_ALL, false, 300 * k, 200 * k, 50 * k, 0, 0, true, 0, -4,
         "update check crc failed."},
        // The pass goes on after the web step: a package without web resources leaves them.
        {"no web image", UPDATE_TYPE_ALL, false, 300 * k, 200 * k, 0, 0, 0, false, 0, 0, nullptr},
        // Without the kernel the pass would stop half done.
        {"no kernel image", UPDATE_TYPE_ALL, false, 0, 200 * k, 50 * k, 0, 0, false, 0, -1,
         "No image for /dev/mtd4, nothing erased or written."},
        {"a program past the package's end", UPDATE_TYPE_ALL, false, 300 * k, 200 * k, 0, 0, 0,
         false, 100, -1, "image Program.bin: 204800 bytes at offset"},
        // A handed-over pass takes only the packaged updater: what it writes it admits itself.
        {"handed over", UPDATE_TYPE_ALL | UPDATE_FLAG_HANDOVER, false, kKernelRoom + 1, 200 * k,
         50 * k, 0, 4 * k, false, 0, 0, nullptr},
        {"handed over, the updater past the end", UPDATE_TYPE_ALL | UPDATE_FLAG_HANDOVER, false,
         300 * k, 200 * k, 50 * k, 0, 4 * k, false, 10, -1, "image Update.bin: 4096 bytes"},
        // The whole installation: the boot-loader pass after All.bin is admitted with it.
        {"every pass", UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, true, 300 * k, 200 * k, 50 * k,
         kUbootRoom + 1, 0, false, 0, -1, "image Uboot.bin: 786433 bytes"},
        {"the first pass only", UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, false, 300 * k, 200 * k,
         50 * k, kUbootRoom + 1, 0, false, 0, 0, nullptr},
        {"every pass, all fit", UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, true, 300 * k, 200 * k, 50 * k,
         100 * k, 0, false, 0, 0, nullptr},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        UPDATE_PKG_SPEC_S stSpec = TestPackageSpec();
        // The program last, so that cutting the tail cuts into it.
        const struct {
            unsigned uiRole;
            size_t ulSize;
            char cFill;
        } astImages[] = {{PLATFORM_PART_UBOOT, stCase.ulUboot, 'U'},
                         {PLATFORM_PART_KERNEL, stCase.ulKernel, 'K'},
                         {PLATFORM_PART_WEB, stCase.ulWeb, 'W'},
                         {PLATFORM_PART_PROGRAM, stCase.ulProgram, 'P'}};
        for (const auto &stImage : astImages) {
            if (stImage.ulSize == 0) continue;
            stSpec.astEntry.push_back(RoleImage(g_pstPlatformInfo, stImage.uiRole,
                                                std::string(stImage.ulSize, stImage.cFill)));
        }
        if (stCase.ulUpdater != 0) {
            UPDATE_PKG_ENTRY_S stUpdater;
            stUpdater.ulSlot = UPDATE_UpdaterSlot(g_pstPlatformInfo);
            stUpdater.strName = "update";
            stUpdater.strData = std::string(stCase.ulUpdater, 'X');
            stSpec.astEntry.push_back(stUpdater);
        }
        stSpec.ulFileCount = UPDATE_OemSlot(g_pstPlatformInfo) + 1;
        stSpec.bBadCrc = stCase.bBadCrc;
        std::string strPkg = WritePackage(stSpec, "/tmp/Program.bin");
        ASSERT_FALSE(strPkg.empty());
        UPDATE_FILE_TABLE_S *pstTable = UPDATE_ReadFileTable("/tmp/Program.bin");
        ASSERT_NE(pstTable, nullptr);
        uint32_t ulCrc = 0;
        ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &ulCrc), 0);
        if (stCase.ulCutTail != 0) {
            // A package cut short whose checksum still matches what is left (the checksum
            // covers the body from 4096 on).
            strPkg.resize(strPkg.size() - stCase.ulCutTail);
            Write("/tmp/Program.bin", strPkg);
            ulCrc = UPDATE_CountCrc(strPkg.data() + 4096, strPkg.size() - 4096, 0xFFFFFFFFu);
        }
        Log().Since();
        UPDATE_PARAM_S stParam{};
        stParam.UpdateType = static_cast<uint16_t>(stCase.ulRequest);
        UPDATE_INSTALL_S stInstall{};
        stInstall.pstParam = &stParam;
        stInstall.pszBinFile = "/tmp/Program.bin";
        stInstall.pstFileStruct = pstTable;
        stInstall.ulCrc = ulCrc;
        UPDATE_PASS_S astPasses[UPDATE_MAX_PASSES];
        ASSERT_GE(UPDATE_ListPasses(&stParam, astPasses), 1u);
        stInstall.ulType = astPasses[0].ulType;
        stInstall.pszName = astPasses[0].pszName;
        const int iRet =
            stCase.bWholeInstall
                ? UPDATE_AdmitInstall(&stInstall)
                : UPDATE_AdmitPass(&stInstall, UPDATE_PassRunType(&stParam, stInstall.ulType));
        UPDATE_FreeFileTable(pstTable);
        const std::string strLog = Log().Since();
        EXPECT_EQ(iRet, stCase.iResult) << strLog;
        if (stCase.pszLogged) {
            EXPECT_NE(strLog.find(stCase.pszLogged), std::string::npos) << strLog;
        } else {
            EXPECT_EQ(strLog.find("nothing erased"), std::string::npos) << strLog;
        }
        // A refused checksum removes the fetched package and the progress files; nothing else
        // does.
        EXPECT_EQ(Exists("/tmp/Program.bin"), stCase.iResult != -4);
        // Nothing was erased or written: no flash tool ran.
        EXPECT_TRUE(Journal().empty()) << ::testing::PrintToString(Journal());
        RunShell("rm -f " + PLATFORM_ShellPath("/tmp/Program.bin"));
    }
}

}  // namespace
