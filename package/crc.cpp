#include "package/crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/fd.h"
#include "common/log.h"
#include "common/package_types.h"
#include "platform/device.h"
#include "platform/fault.h"

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr uint32_t kPolyReflected = 0xEDB88320u;
constexpr size_t kSlices = 8;

using Table = std::array<uint32_t, 256>;
using SliceTables = std::array<Table, kSlices>;

// MSB-first tables: aulMsb[0] is the byte step; aulMsb[k][b] is the contribution of byte b
// followed by k zero bytes.
constexpr SliceTables MakeMsbTables() {
    SliceTables tables{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        tables[0][b] = c;
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = tables[k - 1][b];
            tables[k][b] = (c << 8) ^ tables[0][c >> 24];
        }
    }
    return tables;
}

// LSB-first (reflected) tables for the standard CRC-32, built the same way.
constexpr std::array<Table, 4> MakeLsbTables() {
    std::array<Table, 4> tables{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ kPolyReflected : c >> 1;
        tables[0][b] = c;
    }
    for (size_t k = 1; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = tables[k - 1][b];
            tables[k][b] = (c >> 8) ^ tables[0][c & 0xFF];
        }
    }
    return tables;
}

constexpr SliceTables g_aulMsb = MakeMsbTables();
constexpr std::array<Table, 4> g_aulLsb = MakeLsbTables();

inline uint32_t Load32Be(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t Load32Le(const unsigned char *p) {
    uint32_t ul;
    std::memcpy(&ul, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    ul = __builtin_bswap32(ul);
#endif
    return ul;
}

inline uint32_t MsbByte(uint32_t ulCrc, unsigned char b) {
    return (ulCrc << 8) ^ g_aulMsb[0][((ulCrc >> 24) ^ b) & 0xFF];
}

// Eight bytes folded into the register at once (slicing by eight).
inline uint32_t MsbSlice8(uint32_t ulCrc, const unsigned char *p) {
    uint32_t c = ulCrc ^ Load32Be(p);
    return g_aulMsb[7][c >> 24] ^ g_aulMsb[6][(c >> 16) & 0xFF] ^ g_aulMsb[5][(c >> 8) & 0xFF] ^
           g_aulMsb[4][c & 0xFF] ^ g_aulMsb[3][p[4]] ^ g_aulMsb[2][p[5]] ^ g_aulMsb[1][p[6]] ^
           g_aulMsb[0][p[7]];
}

uint32_t MsbSerial(uint32_t ulCrc, const unsigned char *p, size_t ulLen) {
    while (ulLen >= 8) {
        ulCrc = MsbSlice8(ulCrc, p);
        p += 8;
        ulLen -= 8;
    }
    while (ulLen--) ulCrc = MsbByte(ulCrc, *p++);
    return ulCrc;
}

}  // namespace

uint32_t UPDATE_CountCrcBytewise(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulCrc = MsbByte(ulCrc, p[i]);
    return ulCrc;
}

uint32_t UPDATE_CountCrc(const void *pBuf, size_t ulLen, uint32_t ulCrc) {
    return MsbSerial(ulCrc, static_cast<const unsigned char *>(pBuf), ulLen);
}

uint32_t FUNC_Crc32RawBytewise(uint32_t ulReg, const void *pBuf, size_t ulLen) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    for (size_t i = 0; i < ulLen; ++i) ulReg = g_aulLsb[0][(ulReg ^ p[i]) & 0xFF] ^ (ulReg >> 8);
    return ulReg;
}

uint32_t FUNC_Crc32Raw(uint32_t ulReg, const void *pBuf, size_t ulLen) {
    const auto *p = static_cast<const unsigned char *>(pBuf);
    // Single bytes up to a 4-byte boundary, then whole words, then the tail.
    while (ulLen && (reinterpret_cast<uintptr_t>(p) & 3u)) {
        ulReg = g_aulLsb[0][(ulReg ^ *p++) & 0xFF] ^ (ulReg >> 8);
        --ulLen;
    }
    while (ulLen >= 4) {
        uint32_t c = ulReg ^ Load32Le(p);
        ulReg = g_aulLsb[3][c & 0xFF] ^ g_aulLsb[2][(c >> 8) & 0xFF] ^
                g_aulLsb[1][(c >> 16) & 0xFF] ^ g_aulLsb[0][c >> 24];
        p += 4;
        ulLen -= 4;
    }
    while (ulLen--) ulReg = g_aulLsb[0][(ulReg ^ *p++) & 0xFF] ^ (ulReg >> 8);
    return ulReg;
}

uint32_t FUNC_Crc32(uint32_t ulInit, const void *pBuf, size_t ulLen) {
    return ~FUNC_Crc32Raw(~ulInit, pBuf, ulLen);
}

int UPDATE_CountFileCrc(int iFd, uint32_t *pulCrc) {
    constexpr size_t kBufLen = 256 * 1024;
    std::unique_ptr<unsigned char[]> pBuf(new (std::nothrow) unsigned char[kBufLen]());
    if (!pBuf) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    if (::lseek(iFd, UPDATE_CRC_START, SEEK_SET) == static_cast<off_t>(-1)) {
        std::printf("lseek packet file failed!\n");
        std::fflush(stdout);
        return -1;
    }
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (;;) {
        ssize_t lRead = PLATFORM_Read(iFd, pBuf.get(), kBufLen);
        if (lRead < 0) {
            if (errno == EINTR) continue;
            std::printf("read head file failed!\n");
            std::fflush(stdout);
            return -1;
        }
        if (lRead == 0) break;
        ulCrc = UPDATE_CountCrc(pBuf.get(), static_cast<size_t>(lRead), ulCrc);
    }
    if (pulCrc) *pulCrc = ulCrc;
    return 0;
}

int UPDATE_CheckFileCrc(uint32_t ulExpected, const char *pszBinFile) {
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY));
    if (!fd) {
        UPDATE_LogFileOnly("open file %s failed!\n", pszBinFile);
        return -1;
    }
    uint32_t ulCrc = 0;
    if (UPDATE_CountFileCrc(fd.Get(), &ulCrc) != 0) {
        fd.Close();
        UPDATE_LogFileOnly("Count crc failed!\n");
        return -1;
    }
    fd.Close();
    UPDATE_LogFileOnly("Read head crc: %u, count file crc: %u.\n", ulExpected, ulCrc);
    return ulExpected == ulCrc ? 0 : -1;
}

uint32_t UPDATE_ParseCrcField(const char *pszField) {
    if (pszField == nullptr) return 0;
    char szField[17];
    size_t ulLen = strnlen(pszField, 16);
    std::memcpy(szField, pszField, ulLen);
    szField[ulLen] = '\0';
    // strtoll skips white space, takes a sign and saturates at the 64-bit limits.
    int iSavedErrno = errno;
    long long llValue = std::strtoll(szField, nullptr, 10);
    errno = iSavedErrno;
    return static_cast<uint32_t>(static_cast<unsigned long long>(llValue));
}
