// The request's admission as the one checked read: the source it names for every consumer, the
// digests it takes when /tmp has no room for a copy, and the head and table it compares with the
// ones the worker parsed before.
#include "install/admit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "acquire/http.h"
#include "acquire/landing.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "install/install.h"
#include "install/steps.h"
#include "package/package.h"
#include "package/sha256.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

struct TableDeleter {
    void operator()(UPDATE_FILE_TABLE_S *pst) const { UPDATE_FreeFileTable(pst); }
};

class AdmitTest : public RecorderTest {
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
TEST_F(AdmitTest, WithRoomTheCopyIsTheSourceOfEveryConsumer) {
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
TEST_F(AdmitTest, WithoutRoomEveryPlannedImageHasItsDigest) {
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
TEST_F(AdmitTest, AHeadOrTableOtherThanTheCheckedOneIsRefused) {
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

}  // namespace
