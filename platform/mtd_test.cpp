#include "platform/mtd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/fault.h"
#include "platform/programs.h"
#include "tests/unit/support.h"

namespace {

class MtdTest : public testsupport::DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        // Inside the test's device root, so the seam's paths name these files.
        m_strDir = Host("/tmp");
    }
    void TearDown() override {
        for (int iFd : m_aiFds) close(iFd);
        DeviceRootTest::TearDown();
    }

    std::string Make(const char *pszName, bool bNand, uint32_t ulSize, uint32_t ulErase,
                     uint32_t ulWrite, PLATFORM_MTD_DESC_S stDesc = {}) {
        stDesc.bNand = bNand;
        stDesc.ulSize = ulSize;
        stDesc.ulEraseSize = ulErase;
        stDesc.ulWriteSize = ulWrite;
        std::string strPath = m_strDir + "/" + pszName;
        EXPECT_EQ(PLATFORM_MtdCreateEmulated(strPath, stDesc), 0);
        return strPath;
    }
    int Open(const std::string &strPath) {
        int iFd = PLATFORM_MtdOpen(strPath.c_str(), O_RDWR | O_SYNC);
        EXPECT_GE(iFd, 0);
        m_aiFds.push_back(iFd);
        return iFd;
    }
    static int Erase(int iFd, uint32_t ulStart, uint32_t ulLen) {
        erase_info_user stErase{ulStart, ulLen};
        return PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase);
    }
    static std::vector<unsigned char> ReadAt(int iFd, off_t llAt, size_t ulLen) {
        std::vector<unsigned char> aucBuf(ulLen);
        EXPECT_EQ(PLATFORM_MtdLseek(iFd, llAt, SEEK_SET), llAt);
        EXPECT_EQ(PLATFORM_MtdRead(iFd, aucBuf.data(), ulLen), static_cast<ssize_t>(ulLen));
        return aucBuf;
    }
    static ssize_t WriteAt(int iFd, off_t llAt, const std::vector<unsigned char> &aucData) {
        if (PLATFORM_MtdLseek(iFd, llAt, SEEK_SET) != llAt) return -2;
        return PLATFORM_MtdWrite(iFd, aucData.data(), aucData.size());
    }

    std::string m_strDir;
    std::vector<int> m_aiFds;
};

TEST_F(MtdTest, InfoDescribesTheGeometryOfBothTypes) {
    struct Case {
        bool bNand;
        uint32_t ulSize, ulErase, ulWrite;
        unsigned char ucType;
    } astCases[] = {
        {true, 0x400000, 0x20000, 2048, MTD_NANDFLASH},
        {false, 0x200000, 0x10000, 1, MTD_NORFLASH},
    };
    for (const auto &stCase : astCases) {
        int iFd = Open(Make(stCase.bNand ? "nand" : "nor", stCase.bNand, stCase.ulSize,
                            stCase.ulErase, stCase.ulWrite));
        EXPECT_TRUE(PLATFORM_MtdIsDevice(iFd));
        mtd_info_user stInfo{};
        ASSERT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETINFO, &stInfo), 0);
        EXPECT_EQ(stInfo.type, stCase.ucType);
        EXPECT_EQ(stInfo.size, stCase.ulSize);
        EXPECT_EQ(stInfo.erasesize, stCase.ulErase);
        EXPECT_EQ(stInfo.writesize, stCase.ulWrite);
        // A fresh device reads erased.
        auto aucHead = ReadAt(iFd, 0, 16);
        EXPECT_EQ(aucHead, std::vector<unsigned char>(16, 0xFF));
    }
}

TEST_F(MtdTest, PlainFileWithoutDescriptionIsNoMtdDevice) {
    std::string strPath = m_strDir + "/plain";
    std::ofstream(strPath) << "data";
    int iFd = Open(strPath);
    EXPECT_FALSE(PLATFORM_MtdIsDevice(iFd));
    mtd_info_user stInfo{};
    errno = 0;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETINFO, &stInfo), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A character device that is no flash is a device for the check, and the kernel refuses
    // the request.
    // The device root gets a null device node of its own (1:3) for this.
    PLATFORM_MkdirAll("/dev", 0755);
    mknod(PLATFORM_MapPath("/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
    int iNull = PLATFORM_MtdOpen("/dev/null", O_RDWR);
    ASSERT_GE(iNull, 0);
    m_aiFds.push_back(iNull);
    EXPECT_TRUE(PLATFORM_MtdIsDevice(iNull));
    EXPECT_EQ(PLATFORM_MtdIoctl(iNull, MEMGETINFO, &stInfo), -1);
}

TEST_F(MtdTest, EraseRefusesUnalignedAndOutOfRangeRequests) {
    int iFd = Open(Make("nor", false, 0x40000, 0x10000, 1));
    struct Case {
        uint32_t ulStart, ulLen;
        int iErrno;
    } astCases[] = {
        {0x1000, 0x10000, EINVAL},   // start inside a block
        {0x10000, 0x8000, EINVAL},   // length not a whole block
        {0x40000, 0x10000, EINVAL},  // starts at the end
        {0x30000, 0x20000, EINVAL},  // runs past the end
        {0x30000, 0x10000, 0},       // the last block
        {0x0, 0x40000, 0},           // everything
    };
    for (const auto &stCase : astCases) {
        errno = 0;
        int iRet = Erase(iFd, stCase.ulStart, stCase.ulLen);
        EXPECT_EQ(iRet, stCase.iErrno ? -1 : 0) << std::hex << stCase.ulStart;
        EXPECT_EQ(errno, stCase.iErrno) << std::hex << stCase.ulStart;
    }
}

TEST_F(MtdTest, WritesOnlyClearBitsAndEraseSetsBlocksToFF) {
    int iFd = Open(Make("nor", false, 0x20000, 0x10000, 1));
    ASSERT_EQ(WriteAt(iFd, 0x100, {0xF0, 0x3C}), 2);
    ASSERT_EQ(WriteAt(iFd, 0x100, {0x0F, 0xFF}), 2);
    EXPECT_EQ(ReadAt(iFd, 0x100, 2), (std::vector<unsigned char>{0x00, 0x3C}));
    // The write leaves the position behind the data.
    EXPECT_EQ(PLATFORM_MtdLseek(iFd, 0, SEEK_CUR), 0x102);
    ASSERT_EQ(WriteAt(iFd, 0x10000, {0x00}), 1);
    ASSERT_EQ(Erase(iFd, 0, 0x10000), 0);
    EXPECT_EQ(ReadAt(iFd, 0x100, 2), (std::vector<unsigned char>{0xFF, 0xFF}));
    // The second block is untouched by an erase of the first.
    EXPECT_EQ(ReadAt(iFd, 0x10000, 1), (std::vector<unsigned char>{0x00}));
}

TEST_F(MtdTest, WritesStayInsideTheDevice) {
    int iFd = Open(Make("nor", false, 0x10000, 0x10000, 1));
    // A write running past the end is cut at the end; a write at the end has no room.
    EXPECT_EQ(WriteAt(iFd, 0xFFFE, {1, 2, 3, 4}), 2);
    errno = 0;
    EXPECT_EQ(WriteAt(iFd, 0x10000, {1}), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(PLATFORM_MtdLseek(iFd, 0x10001, SEEK_SET), -1);
    struct stat stStat {};
    ASSERT_EQ(fstat(iFd, &stStat), 0);
    EXPECT_EQ(stStat.st_size, 0x10000);
    // Reads end at the device's end.
    unsigned char aucBuf[8];
    ASSERT_EQ(PLATFORM_MtdLseek(iFd, 0xFFFC, SEEK_SET), 0xFFFC);
    EXPECT_EQ(PLATFORM_MtdRead(iFd, aucBuf, sizeof(aucBuf)), 4);
}

TEST_F(MtdTest, NandBadBlocksAnswerOneAndRefuseEraseAndWrite) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.aulBadBlocks = {0x40000};
    int iFd = Open(Make("nand", true, 0x100000, 0x20000, 2048, stDesc));
    struct Case {
        long long llOffset;
        int iRet;
    } astCases[] = {{0x20000, 0}, {0x40000, 1}, {0x40800, 1}, {0x60000, 0}};
    for (const auto &stCase : astCases) {
        long long llOffset = stCase.llOffset;
        EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llOffset), stCase.iRet)
            << stCase.llOffset;
    }
    long long llPast = 0x100000;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llPast), -1);
    EXPECT_EQ(errno, EINVAL);
    // Erasing across the bad block erases the blocks before it and stops with EIO.
    ASSERT_EQ(WriteAt(iFd, 0x20000, {0x00}), 1);
    errno = 0;
    EXPECT_EQ(Erase(iFd, 0x20000, 0x40000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadAt(iFd, 0x20000, 1), (std::vector<unsigned char>{0xFF}));
    errno = 0;
    EXPECT_EQ(WriteAt(iFd, 0x40000, std::vector<unsigned char>(2048, 0)), -1);
    EXPECT_EQ(errno, EIO);
    // A write that runs into the bad block is refused as a whole.
    EXPECT_EQ(WriteAt(iFd, 0x3F800, std::vector<unsigned char>(4096, 0)), -1);
    EXPECT_EQ(ReadAt(iFd, 0x3F800, 1), (std::vector<unsigned char>{0xFF}));
    // NAND pages are written from their start.
    errno = 0;
    EXPECT_EQ(WriteAt(iFd, 0x100, {0}), -1);
    EXPECT_EQ(errno, EINVAL);
    // A block marked bad stays bad.
    long long llMark = 0x60000;
    ASSERT_EQ(PLATFORM_MtdIoctl(iFd, MEMSETBADBLOCK, &llMark), 0);
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llMark), 1);
}

TEST_F(MtdTest, NorHasNoBadBlockTable) {
    int iFd = Open(Make("nor", false, 0x20000, 0x10000, 1));
    long long llOffset = 0;
    errno = 0;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llOffset), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(MtdTest, LockedRangesRefuseUntilUnlocked) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.astLocked = {{0x10000, 0x20000}};
    std::string strPath = Make("nor", false, 0x40000, 0x10000, 1, stDesc);
    int iFd = Open(strPath);
    errno = 0;
    EXPECT_EQ(Erase(iFd, 0x10000, 0x10000), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(WriteAt(iFd, 0x2FFFF, {0}), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(WriteAt(iFd, 0x30000, {0}), 1);  // behind the range
    erase_info_user stRange{0x10000, 0x10000};
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMISLOCKED, &stRange), 1);
    ASSERT_EQ(PLATFORM_MtdIoctl(iFd, MEMUNLOCK, &stRange), 0);
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMISLOCKED, &stRange), 0);
    EXPECT_EQ(Erase(iFd, 0x10000, 0x10000), 0);
    // Only the unlocked part was released, and the state outlives the descriptor.
    EXPECT_EQ(Erase(iFd, 0x20000, 0x10000), -1);
    PLATFORM_MTD_DESC_S stRead;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strPath, &stRead), 0);
    ASSERT_EQ(stRead.astLocked.size(), 1u);
    EXPECT_EQ(stRead.astLocked[0], (std::pair<uint32_t, uint32_t>{0x20000, 0x10000}));
    erase_info_user stAll{0, 0x40000};
    ASSERT_EQ(PLATFORM_MtdIoctl(iFd, MEMUNLOCK, &stAll), 0);
    EXPECT_EQ(Erase(iFd, 0, 0x40000), 0);
    erase_info_user stPast{0x30000, 0x20000};
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMUNLOCK, &stPast), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MtdTest, TheNthEraseAndWriteFailAndAreCountedInTheDescription) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.ulFailErase = 2;
    stDesc.ulFailWrite = 3;
    std::string strPath = Make("nor", false, 0x20000, 0x10000, 1, stDesc);
    int iFd = Open(strPath);
    EXPECT_EQ(Erase(iFd, 0, 0x10000), 0);
    errno = 0;
    EXPECT_EQ(Erase(iFd, 0, 0x10000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Erase(iFd, 0, 0x10000), 0);
    EXPECT_EQ(WriteAt(iFd, 0, {0}), 1);
    EXPECT_EQ(WriteAt(iFd, 1, {0}), 1);
    EXPECT_EQ(WriteAt(iFd, 2, {0}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadAt(iFd, 2, 1), (std::vector<unsigned char>{0xFF}));
    // The counters belong to the device, so a second descriptor goes on counting.
    PLATFORM_MTD_DESC_S stRead;
    ASSERT_EQ(PLATFORM_MtdReadDesc(strPath, &stRead), 0);
    EXPECT_EQ(stRead.ulEraseCount, 3u);
    EXPECT_EQ(stRead.ulWriteCount, 3u);
}

// A power cut asked for in the description stops the process that made the counted request,
// leaves the flash as the request left it (whole or half done) and is armed only once.
TEST_F(MtdTest, ACutStopsTheProcessAtTheCountedRequestOnce) {
    struct Case {
        const char *pszName;
        bool bWithin;
        uint32_t ulNth;  // request to cut: 1 erase, 2 and 3 writes
        size_t ulFF;     // erased bytes at the start of block 0 after the cut
        size_t ulZero;   // programmed bytes at the start of block 0 after the cut
    } astCases[] = {
        {"after the erase", false, 1, 0x10000, 0},
        {"halfway through the erase", true, 1, 0x8000, 0},
        {"after the first write", false, 2, 0x10000 - 0x4000, 0x4000},
        {"halfway through the first write", true, 2, 0x10000 - 0x2000, 0x2000},
        {"after the second write", false, 3, 0x10000 - 0x8000, 0x8000},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        std::string strPath = Make("cut", true, 0x20000, 0x10000, 2048);
        {
            // Block 0 starts out programmed (0x00) so that a half erase shows.
            int iFd = Open(strPath);
            ASSERT_EQ(WriteAt(iFd, 0, std::vector<unsigned char>(0x10000, 0)), 0x10000);
        }
        PLATFORM_MTD_DESC_S stBefore;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strPath, &stBefore), 0);
        // Armed after the preparing write, which the description counts too.
        stBefore.ulCutAfter = stCase.bWithin ? 0 : stCase.ulNth + 1;
        stBefore.ulCutWithin = stCase.bWithin ? stCase.ulNth + 1 : 0;
        ASSERT_EQ(PLATFORM_MtdWriteDesc(strPath, stBefore), 0);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int iFd = PLATFORM_MtdOpen(strPath.c_str(), O_RDWR);
            erase_info_user stErase{0, 0x10000};
            std::vector<unsigned char> aucZero(0x4000, 0);
            bool bOk = iFd >= 0 && PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase) == 0 &&
                       PLATFORM_MtdLseek(iFd, 0, SEEK_SET) == 0 &&
                       PLATFORM_MtdWrite(iFd, aucZero.data(), aucZero.size()) == 0x4000 &&
                       PLATFORM_MtdWrite(iFd, aucZero.data(), aucZero.size()) == 0x4000;
            _exit(bOk ? 0 : 1);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
        EXPECT_EQ(WTERMSIG(iStatus), SIGKILL);

        int iFd = Open(strPath);
        std::vector<unsigned char> aucWant(0x10000, 0xFF);
        std::fill(aucWant.begin(), aucWant.begin() + stCase.ulZero, 0);
        // A half erase left the second half of block 0 programmed.
        std::fill(aucWant.begin() + stCase.ulFF + stCase.ulZero, aucWant.end(), 0);
        EXPECT_EQ(ReadAt(iFd, 0, 0x10000), aucWant);
        PLATFORM_MTD_DESC_S stAfter;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strPath, &stAfter), 0);
        EXPECT_EQ(stAfter.ulCutAfter, 0u);
        EXPECT_EQ(stAfter.ulCutWithin, 0u);
        EXPECT_EQ(stAfter.ulEraseCount + stAfter.ulWriteCount, stCase.ulNth + 1);
        // Disarmed: the same requests now go through.
        EXPECT_EQ(Erase(iFd, 0, 0x10000), 0);
        EXPECT_EQ(WriteAt(iFd, 0, std::vector<unsigned char>(0x4000, 0)), 0x4000);
        close(iFd);
        m_aiFds.pop_back();
    }
}

TEST_F(MtdTest, InjectedFaultsFailTheSeamCall) {
    int iFd = Open(Make("nor", false, 0x20000, 0x10000, 1));
    PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_ERASE, 1, EIO);
    EXPECT_EQ(Erase(iFd, 0, 0x10000), -1);
    EXPECT_EQ(errno, EIO);
    PLATFORM_InjectFault(PLATFORM_FAULT_E::MTD_WRITE, 2, ENOSPC);
    EXPECT_EQ(WriteAt(iFd, 0, {0}), 1);
    EXPECT_EQ(WriteAt(iFd, 1, {0}), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(MtdTest, DescriptionKeepsUnknownKeys) {
    std::string strPath = Make("nor", false, 0x20000, 0x10000, 1);
    { std::ofstream(PLATFORM_MtdDescPath(strPath), std::ios::app) << "label=boot\n"; }
    int iFd = Open(strPath);
    EXPECT_EQ(Erase(iFd, 0, 0x10000), 0);
    std::string strText = testsupport::ReadFile(PLATFORM_MtdDescPath(strPath));
    EXPECT_NE(strText.find("label=boot\n"), std::string::npos);
    EXPECT_NE(strText.find("erase_count=1\n"), std::string::npos);
    EXPECT_EQ(PLATFORM_MtdDescPath("/x/dev/mtd3"), "/x/dev/.mtd3.flash");
}

// ---- one device, several processes -------------------------------------------------------------

// A NAND device of eight blocks that several processes use one after the other.
class MtdShareTest : public MtdTest {
protected:
    void MakeShared(const PLATFORM_MTD_DESC_S &stDesc) {
        m_strDev = Make("mtd4", true, 0x100000, 0x20000, 2048, stDesc);
    }
    // An own descriptor, closed by the test itself.
    int OpenOwn() const { return PLATFORM_MtdOpen(m_strDev.c_str(), O_RDWR); }
    static ssize_t WritePage(int iFd, uint32_t ulAt) {
        std::vector<unsigned char> aucPage(2048, 0x5A);
        if (PLATFORM_MtdLseek(iFd, ulAt, SEEK_SET) != static_cast<off_t>(ulAt)) return -2;
        return PLATFORM_MtdWrite(iFd, aucPage.data(), aucPage.size());
    }
    // Runs fnChild in a forked process and returns its exit status (fnChild ends it).
    static int InChild(const std::function<void()> &fnChild) {
        pid_t pid = fork();
        if (pid == 0) {
            fnChild();
            _exit(99);
        }
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    PLATFORM_MTD_DESC_S Desc() const {
        PLATFORM_MTD_DESC_S stDesc;
        EXPECT_EQ(PLATFORM_MtdReadDesc(m_strDev, &stDesc), 0);
        return stDesc;
    }
    std::string m_strDev;
};

TEST_F(MtdShareTest, TheNthWriteFailsWhicheverProcessMakesIt) {
    // The updater's tools run one after the other on a device: the count goes on across them.
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.ulFailWrite = 4;
    MakeShared(stDesc);
    int iFd = OpenOwn();
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(WritePage(iFd, 0), 2048);  // 1st
    EXPECT_EQ(InChild([&] {
                  int iChild = OpenOwn();
                  bool bOk = WritePage(iChild, 0x800) == 2048 && WritePage(iChild, 0x1000) == 2048;
                  PLATFORM_MtdClose(iChild);
                  _exit(bOk ? 0 : 1);
              }),
              0);  // 2nd and 3rd
    errno = 0;
    EXPECT_EQ(WritePage(iFd, 0x1800), -1);  // 4th
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(WritePage(iFd, 0x1800), 2048);  // 5th
    PLATFORM_MtdClose(iFd);
    EXPECT_EQ(Desc().ulWriteCount, 5u);
}

TEST_F(MtdShareTest, WriteCountsReachTheFileHoweverAToolEnds) {
    struct Case {
        const char *pszName;
        std::function<void(int)> fnEnd;
    } astCases[] = {
        {"closed",
         [](int iFd) {
             PLATFORM_MtdClose(iFd);
             _exit(0);
         }},
        {"exit without close", [](int) { std::exit(0); }},
        {"sync, then _exit",
         [](int) {
             PLATFORM_MtdSync();
             _exit(0);
         }},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        MakeShared({});
        EXPECT_EQ(InChild([&] {
                      int iFd = OpenOwn();
                      for (uint32_t i = 0; i < 6; ++i) {
                          if (WritePage(iFd, i * 2048) != 2048) _exit(1);
                      }
                      stCase.fnEnd(iFd);
                  }),
                  0);
        EXPECT_EQ(Desc().ulWriteCount, 6u);
        EXPECT_EQ(Desc().ulEraseCount, 0u);
    }
}

TEST_F(MtdShareTest, AProgramStartedMeanwhileSeesTheCountsAndItsChangesAreSeenAfter) {
    MakeShared({});
    int iFd = OpenOwn();
    ASSERT_GE(iFd, 0);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(WritePage(iFd, i * 2048), 2048);
    // The shell copies the description while this process still has the device open.
    std::string strCopy = m_strDir + "/copy";
    std::string strCmd = "cat " + PLATFORM_MtdDescPath(m_strDev) + " > " + strCopy;
    ASSERT_EQ(PLATFORM_System(strCmd.c_str()), 0);
    EXPECT_NE(testsupport::ReadFile(strCopy).find("\nwrite_count=3\n"), std::string::npos)
        << testsupport::ReadFile(strCopy);

    // A child marks the third block bad; this descriptor, open all along, then sees the mark.
    long long llBlock = 0x40000;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llBlock), 0);
    EXPECT_EQ(InChild([&] {
                  int iChild = OpenOwn();
                  long long llMark = 0x40000;
                  int iRet = PLATFORM_MtdIoctl(iChild, MEMSETBADBLOCK, &llMark);
                  PLATFORM_MtdClose(iChild);
                  _exit(iRet == 0 ? 0 : 1);
              }),
              0);
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMGETBADBLOCK, &llBlock), 1);
    errno = 0;
    EXPECT_EQ(WritePage(iFd, 0x40000), -1);
    EXPECT_EQ(errno, EIO);
    PLATFORM_MtdClose(iFd);
    PLATFORM_MTD_DESC_S stDesc = Desc();
    EXPECT_EQ(stDesc.aulBadBlocks, (std::vector<uint32_t>{0x40000}));
    EXPECT_EQ(stDesc.ulWriteCount, 4u);
}

TEST_F(MtdShareTest, TheNthRequestIsCutWhicheverDescriptorMakesIt) {
    // Two descriptors on one device keep separate records: the cut must still come at the
    // device's N-th request, and the calls counted on another device must survive the kill.
    struct Case {
        const char *pszName;
        bool bWithin;
        size_t ulProgrammed;  // bytes of the cut write that reach the flash
    } astCases[] = {
        {"after", false, 2048},
        {"within", true, 1024},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        PLATFORM_MTD_DESC_S stDesc;
        (stCase.bWithin ? stDesc.ulCutWithin : stDesc.ulCutAfter) = 4;
        MakeShared(stDesc);
        std::string strOther = Make("mtd5", true, 0x100000, 0x20000, 2048);
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int iA = OpenOwn();
            int iB = OpenOwn();
            int iOther = PLATFORM_MtdOpen(strOther.c_str(), O_RDWR);
            bool bOk = WritePage(iA, 0) == 2048 && WritePage(iB, 0x800) == 2048 &&
                       WritePage(iA, 0x1000) == 2048 && WritePage(iOther, 0) == 2048 &&
                       WritePage(iOther, 0x800) == 2048;
            if (!bOk) _exit(1);
            WritePage(iB, 0x1800);  // the device's 4th request
            _exit(0);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL) << "status " << iStatus;

        PLATFORM_MTD_DESC_S stAfter = Desc();
        EXPECT_EQ(stAfter.ulWriteCount, 4u);
        EXPECT_EQ(stAfter.ulCutAfter, 0u);
        EXPECT_EQ(stAfter.ulCutWithin, 0u);
        PLATFORM_MTD_DESC_S stOther;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strOther, &stOther), 0);
        EXPECT_EQ(stOther.ulWriteCount, 2u);
        int iFd = Open(m_strDev);
        std::vector<unsigned char> aucWant(2048, 0xFF);
        std::fill(aucWant.begin(), aucWant.begin() + stCase.ulProgrammed, 0x5A);
        EXPECT_EQ(ReadAt(iFd, 0x1800, 2048), aucWant);
        EXPECT_EQ(ReadAt(iFd, 0x1000, 2048), std::vector<unsigned char>(2048, 0x5A));
    }
}

TEST_F(MtdShareTest, ADescriptionRewrittenHereAppliesToOpenDescriptors) {
    MakeShared({});
    int iFd = OpenOwn();
    ASSERT_GE(iFd, 0);
    erase_info_user stErase{0, 0x20000};
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase), 0);
    ASSERT_EQ(WritePage(iFd, 0), 2048);
    PLATFORM_MTD_DESC_S stDesc = Desc();
    EXPECT_EQ(stDesc.ulEraseCount, 1u);
    EXPECT_EQ(stDesc.ulWriteCount, 1u);
    stDesc.ulFailErase = 2;
    stDesc.aulBadBlocks = {0x20000};
    ASSERT_EQ(PLATFORM_MtdWriteDesc(m_strDev, stDesc), 0);
    errno = 0;
    EXPECT_EQ(PLATFORM_MtdIoctl(iFd, MEMERASE, &stErase), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(WritePage(iFd, 0x20000), -1);
    PLATFORM_MtdClose(iFd);
    stDesc = Desc();
    EXPECT_EQ(stDesc.ulEraseCount, 2u);
    EXPECT_EQ(stDesc.ulWriteCount, 2u);
}

}  // namespace
