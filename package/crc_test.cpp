#include "package/crc.h"
#include "package/reader.h"
#include "package/verdict.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__arm__)
#include <elf.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

const char kCheck[] = "123456789";

TEST(Crc, CheckValuesOfBothVariants) {
    EXPECT_EQ(UPDATE_CountCrc(kCheck, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CountCrcBytewise(kCheck, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    // The environment checksum is the same at every alignment of the buffer.
    alignas(16) char acBuf[32];
    for (size_t ulAlign = 0; ulAlign < 16; ++ulAlign) {
        std::memcpy(acBuf + ulAlign, kCheck, 9);
        EXPECT_EQ(FUNC_Crc32(0, acBuf + ulAlign, 9), 0xCBF43926u) << "alignment " << ulAlign;
    }
    // A previous result continues over a further buffer.
    EXPECT_EQ(FUNC_Crc32(FUNC_Crc32(0, kCheck, 4), kCheck + 4, 5), 0xCBF43926u);
    EXPECT_EQ(UPDATE_CountCrc(kCheck + 4, 5, UPDATE_CountCrc(kCheck, 4, 0xFFFFFFFFu)), 0x0376E6E7u);
}

#if defined(__arm__)
// The kernel's hardware capability words as this process received them, read from
// /proc/self/auxv rather than through the library call the checksum code uses.
struct ArmHwcaps {
    uint32_t ulHwcap = 0, ulHwcap2 = 0;
};

ArmHwcaps ReadArmHwcaps() {
    ArmHwcaps st;
    UniqueFd fd(::open("/proc/self/auxv", O_RDONLY));
    EXPECT_TRUE(fd) << "cannot read the auxiliary vector";
    Elf32_auxv_t stEntry;
    while (fd &&
           ::read(fd.Get(), &stEntry, sizeof stEntry) == static_cast<ssize_t>(sizeof stEntry)) {
        if (stEntry.a_type == AT_HWCAP) st.ulHwcap = stEntry.a_un.a_val;
        if (stEntry.a_type == AT_HWCAP2) st.ulHwcap2 = stEntry.a_un.a_val;
        if (stEntry.a_type == AT_NULL) break;
    }
    return st;
}

// Bit numbers of the kernel's ABI (arch/arm/include/uapi/asm/hwcap.h).
constexpr uint32_t kHwcapNeon = 1u << 12, kHwcap2Pmull = 1u << 1;
#endif

// The package-checksum implementations under test: the portable path, every other path this CPU
// can run, and the dispatcher.
struct CrcPath {
    const char *pszName;
    uint32_t (*pfnCrc)(const void *, size_t, uint32_t);
};

std::vector<CrcPath> PackageCrcPaths() {
    std::vector<CrcPath> astPaths = {{"portable", UPDATE_CountCrcPortable},
                                     {"dispatch", UPDATE_CountCrc}};
#if defined(__x86_64__)
    if (UPDATE_CountCrcUsesClmul()) astPaths.push_back({"clmul", UPDATE_CountCrcClmul});
#endif
#if UPDATE_CRC_ARM_SIMD
    const ArmHwcaps stCaps = ReadArmHwcaps();
    if (stCaps.ulHwcap & kHwcapNeon) astPaths.push_back({"neon", UPDATE_CountCrcNeon});
    if (stCaps.ulHwcap2 & kHwcap2Pmull) astPaths.push_back({"pmull", UPDATE_CountCrcPmull});
#endif
    return astPaths;
}

// Every path agrees with the byte rule on random data and random running values at every
// alignment 0..15 and every length 0..300 (short buffers, the aligned head and the tail of the
// carry-less-multiply path, the 16-byte steps and the 64-byte folds), and on long buffers that
// cross the block sizes of both fast paths. The environment checksum's word loop likewise.
TEST(Crc, FastPathsEqualTheByteRule) {
    std::mt19937 rng(12345);
    std::vector<unsigned char> aucData((1 << 20) + 300);
    for (auto &uc : aucData) uc = static_cast<unsigned char>(rng());
    const auto astPaths = PackageCrcPaths();
    for (size_t ulAlign = 0; ulAlign < 16; ++ulAlign) {
        for (size_t ulLen = 0; ulLen <= 300; ++ulLen) {
            uint32_t ulInit = static_cast<uint32_t>(rng());
            const unsigned char *p = aucData.data() + ulAlign;
            const uint32_t ulExpected = UPDATE_CountCrcBytewise(p, ulLen, ulInit);
            for (const auto &stPath : astPaths) {
                ASSERT_EQ(stPath.pfnCrc(p, ulLen, ulInit), ulExpected)
                    << stPath.pszName << " align " << ulAlign << " len " << ulLen;
            }
            ASSERT_EQ(FUNC_Crc32Raw(ulInit, p, ulLen), FUNC_Crc32RawBytewise(ulInit, p, ulLen))
                << "align " << ulAlign << " len " << ulLen;
        }
    }
    for (size_t ulLen :
         {size_t{4095}, size_t{4096}, size_t{16385}, size_t{32767}, size_t{32768},
          size_t{32768 + 15}, size_t{65536}, size_t{65536 + 77}, size_t{2 * 65536 + 13},
          size_t{262144}, size_t{1 << 20}, size_t{(1 << 20) + 299}}) {
        for (size_t ulAlign : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{15}}) {
            if (ulAlign + ulLen > aucData.size()) continue;
            const unsigned char *p = aucData.data() + ulAlign;
            const uint32_t ulExpected = UPDATE_CountCrcBytewise(p, ulLen, 0xFFFFFFFFu);
            for (const auto &stPath : astPaths) {
                ASSERT_EQ(stPath.pfnCrc(p, ulLen, 0xFFFFFFFFu), ulExpected)
                    << stPath.pszName << " align " << ulAlign << " len " << ulLen;
            }
            ASSERT_EQ(FUNC_Crc32Raw(0xFFFFFFFFu, p, ulLen),
                      FUNC_Crc32RawBytewise(0xFFFFFFFFu, p, ulLen));
        }
    }
}

// The running value continues across pieces on every path: a buffer cut at arbitrary points,
// including points inside and at the edges of the 16-byte steps, the 64-byte folds and the
// 32 KiB blocks, gives the checksum of the whole buffer.
TEST(Crc, RunningValueContinuesAcrossPieces) {
    std::mt19937 rng(777);
    std::vector<unsigned char> aucData(200000);
    for (auto &uc : aucData) uc = static_cast<unsigned char>(rng());
    const uint32_t ulWhole = UPDATE_CountCrcBytewise(aucData.data(), aucData.size(), 0xFFFFFFFFu);
    std::vector<std::vector<size_t>> aaulCuts = {{1},
                                                 {15, 16, 17},
                                                 {63, 64, 65, 127, 129},
                                                 {3, 70},
                                                 {32767, 32768, 32769},
                                                 {65535, 131073},
                                                 {3, 32771, 65539, 99999}};
    for (int i = 0; i < 20; ++i) {
        std::vector<size_t> aulCuts;
        for (int j = 0; j < 1 + i % 5; ++j) aulCuts.push_back(rng() % aucData.size());
        std::sort(aulCuts.begin(), aulCuts.end());
        aaulCuts.push_back(aulCuts);
    }
    for (const auto &stPath : PackageCrcPaths()) {
        ASSERT_EQ(stPath.pfnCrc(aucData.data(), aucData.size(), 0xFFFFFFFFu), ulWhole)
            << stPath.pszName;
        for (const auto &aulCuts : aaulCuts) {
            uint32_t ulCrc = 0xFFFFFFFFu;
            size_t ulPos = 0;
            for (size_t ulCut : aulCuts) {
                ulCrc = stPath.pfnCrc(aucData.data() + ulPos, ulCut - ulPos, ulCrc);
                ulPos = ulCut;
            }
            ulCrc = stPath.pfnCrc(aucData.data() + ulPos, aucData.size() - ulPos, ulCrc);
            EXPECT_EQ(ulCrc, ulWhole) << stPath.pszName << ": first cut " << aulCuts.front() << ", "
                                      << aulCuts.size() << " cuts";
        }
    }
}

// The dispatcher takes the carry-less-multiply path exactly when the CPU reports PCLMULQDQ and
// SSE4.1 (read here straight from CPUID leaf 1: ECX bit 1 and bit 19); never off x86-64.
TEST(Crc, DispatcherPicksCarryLessMultiplyWhenTheCpuHasIt) {
#if defined(__x86_64__)
    unsigned uEax = 0, uEbx = 0, uEcx = 0, uEdx = 0;
    ASSERT_TRUE(__get_cpuid(1, &uEax, &uEbx, &uEcx, &uEdx));
    const bool bCpuHasClmul = (uEcx & bit_PCLMUL) && (uEcx & bit_SSE4_1);
    EXPECT_EQ(UPDATE_CountCrcUsesClmul(), bCpuHasClmul);
    // Without the instructions the portable path is the one taken (checked above) and the
    // carry-less-multiply code cannot run here.
    if (!bCpuHasClmul) return;
    alignas(16) unsigned char aucBuf[256];
    for (size_t i = 0; i < sizeof aucBuf; ++i) aucBuf[i] = static_cast<unsigned char>(i * 37 + 11);
    EXPECT_EQ(UPDATE_CountCrcClmul(aucBuf, sizeof aucBuf, 0xFFFFFFFFu),
              UPDATE_CountCrcBytewise(aucBuf, sizeof aucBuf, 0xFFFFFFFFu));
#else
    EXPECT_FALSE(UPDATE_CountCrcUsesClmul());
#endif
}

// On 32-bit ARM the dispatcher takes vmull.p64 when the kernel reports PMULL, else vmull.p8
// when it reports NEON, else the portable path; a soft-float build always the portable path.
// A test run that is meant to cover one path (an emulated CPU model chosen for it) names that
// path in UPDATE_EXPECT_CRC_PATH, and fails on a CPU that gives another one.
TEST(Crc, DispatcherFollowsTheHardwareCapabilities) {
#if defined(__arm__)
    const ArmHwcaps stCaps = ReadArmHwcaps();
    UPDATE_CRC_PATH_E eExpected = UPDATE_CRC_PATH_E::PORTABLE;
#if UPDATE_CRC_ARM_SIMD
    if (stCaps.ulHwcap2 & kHwcap2Pmull) eExpected = UPDATE_CRC_PATH_E::PMULL;
    else if (stCaps.ulHwcap & kHwcapNeon) eExpected = UPDATE_CRC_PATH_E::NEON;
#endif
    EXPECT_STREQ(UPDATE_CountCrcPathName(UPDATE_CountCrcPath()), UPDATE_CountCrcPathName(eExpected))
        << "hwcap " << std::hex << stCaps.ulHwcap << " hwcap2 " << stCaps.ulHwcap2;
    EXPECT_FALSE(UPDATE_CountCrcUsesClmul());
#elif defined(__x86_64__)
    EXPECT_EQ(UPDATE_CountCrcPath(),
              UPDATE_CountCrcUsesClmul() ? UPDATE_CRC_PATH_E::CLMUL : UPDATE_CRC_PATH_E::PORTABLE);
#else
    EXPECT_EQ(UPDATE_CountCrcPath(), UPDATE_CRC_PATH_E::PORTABLE);
#endif
    if (const char *pszExpected = std::getenv("UPDATE_EXPECT_CRC_PATH")) {
        EXPECT_STREQ(UPDATE_CountCrcPathName(UPDATE_CountCrcPath()), pszExpected);
    }
}

TEST(Crc, ExpectedValueFromTheChecksumField) {
    struct Case {
        const char *pszField;
        uint32_t ulExpected;
    };
    const Case astCases[] = {
        {"58124007", 58124007u},
        {"4294967295", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
        {"3000000000", 0xB2D05E00u},         // no cut to the signed 32-bit range
        {"58124007abc", 58124007u},          // digits up to the first other character
        {"12345678901234567", 0x3C8ABAC0u},  // 1234567890123456: first 16 characters only
        {"  +42", 42u},
        {"\t-2", 0xFFFFFFFEu},
        {"", 0u},
        {"abc", 0u},
        {"4294967296", 0u},  // low 32 bits
        {"9999999999999999", static_cast<uint32_t>(9999999999999999ull)},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(UPDATE_ParseCrcField(stCase.pszField), stCase.ulExpected) << stCase.pszField;
    }
}

// The package checksum of the one package read (package/reader.h) and of the verdict over it.
class CrcFileTest : public testsupport::DeviceRootTest {
protected:
    // A package image: nHead bytes of head pattern, then the body.
    void WritePackage(const std::string &strBody, size_t ulHeadLen = 4096) {
        std::string strHead(ulHeadLen, 'h');
        WriteDev("/tmp/Program.bin", strHead + strBody);
    }
    uint32_t CountFile() {
        UniqueFd fd(PLATFORM_Open("/tmp/Program.bin", O_RDONLY));
        UPDATE_PKG_VERDICT_S stRead;
        EXPECT_EQ(UPDATE_ReadPackageOnceFd(fd.Get(), UPDATE_SIG_KEYRING_S{}, &stRead), 0);
        return stRead.ulCrc;
    }
    static int Check(uint32_t ulExpected, const char *pszFile = "/tmp/Program.bin") {
        return UPDATE_ReadPackageVerdict(pszFile, ulExpected, nullptr);
    }
};

TEST_F(CrcFileTest, PackageChecksumCoversTheBodyOnly) {
    WritePackage("123456789");
    EXPECT_EQ(CountFile(), 0x0376E6E7u);
    EXPECT_EQ(Check(58124007u), 0);
    // Messages of the check go to the log file only.
    std::string strOut = CaptureStdout([] { EXPECT_EQ(Check(1u), -4); });
    EXPECT_EQ(strOut.find("crc"), std::string::npos) << strOut;
    EXPECT_NE(Log().Since().find("Read head crc: 1, count file crc: 58124007.\n"),
              std::string::npos);

    // A head byte changed: same checksum; a body byte changed: another one.
    std::string strPkg = ReadDev("/tmp/Program.bin");
    strPkg[100] = 'x';
    strPkg[4095] = 'y';
    WriteDev("/tmp/Program.bin", strPkg);
    EXPECT_EQ(CountFile(), 0x0376E6E7u);
    strPkg[4096] ^= 1;
    WriteDev("/tmp/Program.bin", strPkg);
    EXPECT_NE(CountFile(), 0x0376E6E7u);

    // A body longer than the 256 KiB buffer streams in pieces with the same result.
    std::string strBig(600000, '\0');
    for (size_t i = 0; i < strBig.size(); ++i) strBig[i] = static_cast<char>(i * 7 + (i >> 9));
    WritePackage(strBig);
    EXPECT_EQ(CountFile(), UPDATE_CountCrcBytewise(strBig.data(), strBig.size(), 0xFFFFFFFFu));
}

TEST_F(CrcFileTest, ShortPackagesHaveTheInitialValue) {
    for (size_t ulLen : {size_t{0}, size_t{100}, size_t{4096}}) {
        WritePackage("", ulLen);
        EXPECT_EQ(CountFile(), 0xFFFFFFFFu) << ulLen;
        EXPECT_EQ(Check(UPDATE_ParseCrcField("4294967295")), 0);
        EXPECT_EQ(Check(UPDATE_ParseCrcField("-1")), 0);
    }
    // A version text without a checksum field expects 0 and fails any other body.
    WritePackage("123456789");
    EXPECT_EQ(Check(0u), -4);
}

TEST_F(CrcFileTest, FailuresReportOnTheirChannels) {
    // Missing package: log file only.
    std::string strOut = CaptureStdout([] { EXPECT_EQ(Check(0, "/tmp/none.bin"), -1); });
    EXPECT_EQ(strOut, "");
    EXPECT_NE(Log().Since().find("open file /tmp/none.bin failed!\n"), std::string::npos);

    // Read failure: the log file names the package and the error.
    WritePackage("123456789");
    PLATFORM_InjectFault(PLATFORM_FAULT_E::READ, 1, EIO);
    strOut = CaptureStdout([] { EXPECT_EQ(Check(58124007u), -1); });
    EXPECT_EQ(strOut.find("read package"), std::string::npos) << strOut;
    EXPECT_NE(Log().Since().find("read package /tmp/Program.bin failed: Input/output error"),
              std::string::npos);

    // A descriptor that cannot seek.
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    UniqueFd rd(aiPipe[0]), wr(aiPipe[1]);
    UPDATE_PKG_VERDICT_S stRead;
    EXPECT_EQ(UPDATE_ReadPackageOnceFd(rd.Get(), UPDATE_SIG_KEYRING_S{}, &stRead), -1);
}

}  // namespace
