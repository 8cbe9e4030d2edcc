// The install driver's pass body on a recorder made by the simulator: the recorder's NAND
// stand-ins write its emulated partitions, and a stand-in told to fail makes a write fail. Only
// programs inside the device root are started, so this is safe to run here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "acquire/progress.h"
#include "common/profiles.h"
#include "install/install.h"
#include "package/package.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

class InstallOnRecorder : public RecorderTest {};

// Web resources, boot loader and configuration in one pass: the web write fails every attempt,
// the boot loader and the configuration are still written, and the pass runs to its end; the web
// image is recorded as not written, with the writer's result.
TEST_F(InstallOnRecorder, FailingWebWriteLetsTheBootLoaderAndConfigurationStepsRun) {
    Create(0, "console=ttyS0,115200 root=/dev/mtdblock5");
    const std::string strUboot(70000, '\x5a');
    UPDATE_PKG_SPEC_S stSpec = TestPackageSpec();
    stSpec.astEntry = {RoleImage(g_pstPlatformInfo, PLATFORM_PART_WEB, std::string(50000, 'W')),
                       RoleImage(g_pstPlatformInfo, PLATFORM_PART_UBOOT, strUboot)};
    ASSERT_FALSE(WritePackage(stSpec, "/tmp/Program.bin").empty());
    // Every call of the NAND tool fails; the boot loader goes through its own tool here.
    Write("/sim/status/nandwrite", "1\n");
    Write("/var/runtime/setting.cfg", "x");

    UPDATE_PARAM_S stParam{};
    stParam.UpdateType = UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG;
    stParam.ForceFlag = 1;
    UPDATE_FILE_TABLE_S *pstTable = UPDATE_ReadFileTable("/tmp/Program.bin");
    ASSERT_NE(pstTable, nullptr);
    UPDATE_INSTALL_S stInstall{};
    stInstall.pstParam = &stParam;
    stInstall.ulType = stParam.UpdateType;
    stInstall.pszName = "Activex.bin";
    stInstall.pszBinFile = "/tmp/Program.bin";
    stInstall.pstFileStruct = pstTable;
    ASSERT_EQ(UPDATE_ReadHeadCrc("/tmp/Program.bin", &stInstall.ulCrc), 0);
    UPDATE_LINK_S stLink{};
    const int iRet = UPDATE_InstallImages(&stInstall, &stLink);
    UPDATE_FreeFileTable(pstTable);

    EXPECT_EQ(iRet, 0);
    std::vector<std::string> vecNand;
    for (const auto &strLine : Journal()) {
        if (strLine.rfind("/usr/sbin/nandwrite", 0) == 0) vecNand.push_back(strLine.substr(0, 30));
    }
    ASSERT_EQ(vecNand.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(vecNand[i], "/usr/sbin/nandwrite -p /dev/mt") << i;
    EXPECT_EQ(vecNand[10].rfind("/usr/sbin/nandwrite_mboot ", 0), 0u) << vecNand[10];
    EXPECT_EQ(Flash("/dev/mtd1").substr(0, strUboot.size()), strUboot);
    // The configuration step ran: on a plain root it removes the runtime configuration.
    EXPECT_FALSE(Exists("/var/runtime/setting.cfg"));
    // Every progress value of the pass was published, up to the slave steps' 95.
    EXPECT_EQ(UPDATE_GetUpdateState().uiRate, 95u);
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, 0);
    EXPECT_EQ(stInstall.ulNotWritten, static_cast<uint32_t>(UPDATE_TYPE_ACTIVEX));
    EXPECT_EQ(stInstall.iNotWrittenRet, -1);
}

}  // namespace
