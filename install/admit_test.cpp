// The admission on a recorder made by the simulator: what a pass and a whole installation refuse,
// and the request's admission as the one checked read: the source it names for every consumer, the
// digests it takes when /tmp has no room for a copy, and the head and table it compares with the
// ones the worker parsed before.
#include "install/admit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "acquire/http.h"
#include "acquire/landing.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "common/types.h"
#include "install/install.h"
#include "install/steps.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/sha256.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

struct TableDeleter {
    void operator()(UPDATE_FILE_TABLE_S *pst) const { UPDATE_FreeFileTable(pst); }
};

// A recorder made by the simulator (profile 0) for each test.
class AdmitOnRecorder : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        Create(0, "console=ttyS0,115200 root=/dev/mtdblock5");
    }
    void TearDown() override {
        UPDATE_EndRunDir(false);
        UPDATE_SetTmpRoomForTest(-1);
        RecorderTest::TearDown();
    }
    std::string Package(size_t ulKernel, char cData) {
        UPDATE_PKG_SPEC_S stSpec = TestPackageSpec();
        stSpec.astEntry = {
            RoleImage(g_pstPlatformInfo, PLATFORM_PART_KERNEL, std::string(ulKernel, cData)),
            RoleImage(g_pstPlatformInfo, PLATFORM_PART_PROGRAM, std::string(90000, 'p'))};
        return WritePackage(stSpec, "/data/Program.bin");
    }
    // The worker's view of the package at /data/Program.bin: its head and table as read now.
    void ReadAsTheWorker() {
        m_pstTable.reset(UPDATE_ReadFileTable("/data/Program.bin"));
        ASSERT_NE(m_pstTable, nullptr);
        m_strHead = ReadDev("/data/Program.bin").substr(0, UPDATE_TABLE_OFFSET - 4);
        ASSERT_EQ(UPDATE_ReadHeadCrc("/data/Program.bin", &m_stInstall.ulCrc), 0);
        m_stParam.UpdateType = UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM;
        m_stInstall.pstParam = &m_stParam;
        m_stInstall.pszBinFile = "/data/Program.bin";
        m_stInstall.pstFileStruct = m_pstTable.get();
        m_stInstall.pszVersion = m_strHead.data();
        m_stInstall.pszCompat = m_strHead.data() + UPDATE_HEAD_VERSION_LEN;
        m_stInstall.pstChecked = &m_stChecked;
    }
    static std::string Sha(const std::string &str) {
        UPDATE_Sha256 stSha;
        stSha.Update(str.data(), str.size());
        uint8_t auc[UPDATE_SHA256_LEN];
        stSha.Finish(auc);
        return UPDATE_HexText(auc, sizeof auc);
    }
    UPDATE_PARAM_S m_stParam{};
    UPDATE_CHECKED_S m_stChecked;
    UPDATE_INSTALL_S m_stInstall{};
    std::unique_ptr<UPDATE_FILE_TABLE_S, TableDeleter> m_pstTable;
    std::string m_strHead;
};

// With room, the one read copies the package into the run's folder, and every consumer is given
// the copy; each pass's admission then checks its images without reading the package again.
TEST_F(AdmitOnRecorder, WithRoomTheCopyIsTheSourceOfEveryConsumer) {
    const std::string strPkg = Package(200000, 'k');
    ReadAsTheWorker();
    ASSERT_EQ(UPDATE_AdmitInstall(&m_stInstall), 0);
    EXPECT_TRUE(m_stChecked.bChecked);
    EXPECT_FALSE(m_stChecked.bDigests);
    EXPECT_EQ(std::string(m_stInstall.pszBinFile), std::string(UPDATE_RunDir()) + "/Program.bin");
    EXPECT_EQ(ReadDev(m_stInstall.pszBinFile), strPkg);
    EXPECT_EQ(UPDATE_CheckedDigest(&m_stInstall, UPDATE_GetFileInfo(m_pstTable.get(), 3)), nullptr);
    // The medium changes now: the passes go on from the copy, and read no package again.
    Package(200000, 'X');
    Log().Since();
    EXPECT_EQ(UPDATE_AdmitPass(&m_stInstall, UPDATE_TYPE_KERNEL), 0);
    EXPECT_EQ(Log().Since().find("Read head crc"), std::string::npos);
}

// Without room, the package stays where it is and the read takes the digest of every image the
// passes take; a range no pass takes has no digest a read could match.
TEST_F(AdmitOnRecorder, WithoutRoomEveryPlannedImageHasItsDigest) {
    const std::string strPkg = Package(200000, 'k');
    UPDATE_SetTmpRoomForTest(0);
    ReadAsTheWorker();
    ASSERT_EQ(UPDATE_AdmitInstall(&m_stInstall), 0);
    EXPECT_TRUE(m_stChecked.bDigests);
    EXPECT_STREQ(m_stInstall.pszBinFile, "/data/Program.bin");
    UPDATE_PLAN_ITEM_S astItems[UPDATE_PLAN_MAX_ITEMS];
    const size_t ulItems = UPDATE_PlanPass(&m_stInstall, m_stParam.UpdateType, astItems);
    ASSERT_EQ(ulItems, 2u);
    for (size_t i = 0; i < ulItems; ++i) {
        const UPDATE_FILE_INFO_S *pst = astItems[i].pstEntry;
        const uint8_t *puc = UPDATE_CheckedDigest(&m_stInstall, pst);
        ASSERT_NE(puc, nullptr) << astItems[i].pszName;
        EXPECT_EQ(UPDATE_HexText(puc, UPDATE_SHA256_LEN),
                  Sha(strPkg.substr(pst->ulFileOffset, pst->ulFileLength)))
            << astItems[i].pszName;
    }
    const UPDATE_FILE_INFO_S stOther{};
    EXPECT_EQ(UPDATE_HexText(UPDATE_CheckedDigest(&m_stInstall, &stOther), UPDATE_SHA256_LEN),
              std::string(64, '0'));
}

// A source that answered the worker's reads of the head and table with other bytes than the
// check's read is refused before any erase: a table entry, the version text.
TEST_F(AdmitOnRecorder, AHeadOrTableOtherThanTheCheckedOneIsRefused) {
    // Both lie outside the checksum: only the comparison sees them.
    const size_t ulKernelFlashOffset = UPDATE_TABLE_OFFSET + 3 * UPDATE_FILE_INFO_LEN +
                                       offsetof(UPDATE_FILE_INFO_S, ulFlashOffset);
    struct Case {
        const char *pszWhat;
        size_t ulAt;  // the byte changed
    } astCases[] = {{"the kernel's flash offset", ulKernelFlashOffset}, {"the version text", 1}};
    for (const Case &stCase : astCases) {
        SCOPED_TRACE(stCase.pszWhat);
        std::string strOther = Package(200000, 'k');
        m_stChecked = UPDATE_CHECKED_S{};
        ReadAsTheWorker();
        strOther[stCase.ulAt] ^= 0x10;
        WriteDev("/data/Program.bin", strOther);
        Log().Since();
        EXPECT_EQ(UPDATE_AdmitInstall(&m_stInstall), -4);
        EXPECT_NE(Log().Since().find(
                      "the package's head or table differs from the one read before"),
                  std::string::npos);
        EXPECT_FALSE(m_stChecked.bChecked);
    }
}

// ---- a table of packages and requests -----------------------------------------------------------

constexpr uint32_t kKernelRoom = 0x00800000;  // profile 0's kernel partition
constexpr uint32_t kUbootRoom = 0x000C0000;   // and its boot loader's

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
