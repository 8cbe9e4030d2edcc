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
#include "install/install.h"
#include "common/profiles.h"
#include "package/package.h"
#include "platform/device.h"

namespace {

std::string Slurp(const std::string &strPath) {
    std::ifstream stIn(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
}

std::string BuildDir() {
    char szSelf[4096];
    ssize_t iLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (iLen <= 0) return {};
    szSelf[iLen] = '\0';
    std::string strDir(szSelf);
    return strDir.substr(0, strDir.rfind('/'));
}

std::string Quote(const std::string &strWord) {
    std::string strOut = "'";
    for (char c : strWord) strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return strOut + "'";
}

class InstallOnRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string strBuild = BuildDir();
        m_strUpdsim = strBuild + "/sim/updsim";
        m_strUpdpkg = strBuild + "/tools/updpkg";
        if (access(m_strUpdsim.c_str(), X_OK) != 0 || access(m_strUpdpkg.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulator or package tool built beside the tests";
        }
        m_strSavedRoot = PLATFORM_DeviceRoot();
        m_pstSaved = g_pstPlatformInfo;
        std::string strTemplate = PLATFORM_MapPath("/tmp") + "/install-rec.XXXXXX";
        ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
        m_strBase = strTemplate;
        m_bArmed = true;
        // The writer's pauses between attempts are not waited for.
        PLATFORM_SetSleepHook([](unsigned long long) {});
    }
    void TearDown() override {
        if (!m_bArmed) return;
        PLATFORM_SetSleepHook(nullptr);
        setenv("UPDATE_DEVICE_ROOT", m_strSavedRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        g_pstPlatformInfo = m_pstSaved;
        EXPECT_EQ(std::system(("rm -rf " + Quote(m_strBase)).c_str()), 0);
    }
    void Create(const std::string &strCmdline) {
        m_strRoot = m_strBase + "/rec";
        std::string strCmd = Quote(m_strUpdsim) + " create " + Quote(m_strRoot) +
                             " --profile 0 --cmdline " + Quote(strCmdline) + " >/dev/null";
        ASSERT_EQ(std::system(strCmd.c_str()), 0) << strCmd;
        setenv("UPDATE_DEVICE_ROOT", m_strRoot.c_str(), 1);
        PLATFORM_ReloadDeviceRoot();
        PLATFORM_INFO_S *pstInfo = nullptr;
        ASSERT_EQ(UPDATE_GetPlatformInfoByKey(0, &pstInfo), 0);
        g_pstPlatformInfo = pstInfo;
        // The tool host of the flash writer, as an earlier step of the run leaves it.
        strCmd = "cp " + Quote(m_strRoot + "/bin/update") + " " + Quote(m_strRoot + "/tmp/busybox");
        ASSERT_EQ(std::system(strCmd.c_str()), 0);
        UPDATE_ResetProgressState();
    }
    // A package of the given role images (host files written from the texts).
    void Package(const std::vector<std::pair<std::string, std::string>> &vecImages) {
        std::string strCmd = Quote(m_strUpdpkg) + " build -o " + Quote(m_strRoot + "/tmp/Program.bin") +
                             " --profile 0 --compat BRD-A100 --inner IN2 --skip x --pub R1010P02";
        for (const auto &[strRole, strData] : vecImages) {
            std::string strFile = m_strBase + "/image-" + strRole;
            std::ofstream(strFile, std::ios::binary) << strData;
            strCmd += " --role " + strRole + "=" + Quote(strFile);
        }
        ASSERT_EQ(std::system((strCmd + " >/dev/null").c_str()), 0) << strCmd;
    }
    std::vector<std::string> Journal() {
        std::vector<std::string> vec;
        std::string strText = Slurp(m_strRoot + "/sim/journal.log");
        for (size_t ulStart = 0; ulStart < strText.size();) {
            size_t ulEnd = strText.find('\n', ulStart);
            vec.push_back(strText.substr(ulStart, ulEnd - ulStart));
            ulStart = ulEnd + 1;
        }
        return vec;
    }

    std::string m_strUpdsim, m_strUpdpkg, m_strSavedRoot, m_strBase, m_strRoot;
    PLATFORM_INFO_S *m_pstSaved = nullptr;
    bool m_bArmed = false;
};

// Web resources, boot loader and configuration in one pass: the web write fails every attempt,
// the boot loader and the configuration are still written, and the pass runs to its end; the web
// image is recorded as not written, with the writer's result.
TEST_F(InstallOnRecorder, FailingWebWriteLetsTheBootLoaderAndConfigurationStepsRun) {
    Create("console=ttyS0,115200 root=/dev/mtdblock5");
    const std::string strUboot(70000, '\x5a');
    Package({{"web", std::string(50000, 'W')}, {"uboot", strUboot}});
    // Every call of the NAND tool fails; the boot loader goes through its own tool here.
    std::ofstream(m_strRoot + "/sim/status/nandwrite") << "1\n";
    std::ofstream(m_strRoot + "/var/runtime/setting.cfg") << "x";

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
    EXPECT_EQ(Slurp(m_strRoot + "/dev/mtd1").substr(0, strUboot.size()), strUboot);
    // The configuration step ran: on a plain root it removes the runtime configuration.
    EXPECT_NE(access((m_strRoot + "/var/runtime/setting.cfg").c_str(), F_OK), 0);
    // Every progress value of the pass was published, up to the slave steps' 95.
    EXPECT_EQ(UPDATE_GetUpdateState().uiRate, 95u);
    EXPECT_EQ(UPDATE_GetUpdateState().iErrCode, 0);
    EXPECT_EQ(stInstall.ulNotWritten, static_cast<uint32_t>(UPDATE_TYPE_ACTIVEX));
    EXPECT_EQ(stInstall.iNotWrittenRet, -1);
}

}  // namespace
