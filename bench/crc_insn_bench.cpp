// Instruction count of the package checksum on ARM, run under qemu-arm with
// bench/insn_count_plugin.so (see bench/crc_arm_bench.sh, which runs it and prints the table).
//
// Each implementation runs over the same buffers between two marker system calls; the plugin
// writes the number of guest instructions in between. Every result is checked against the byte
// rule (zlib's crc32, another CRC, against a bit-at-a-time reference of its own), so a figure of a
// wrong result is never printed as a success.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/insn_bench.h"
#include "package/crc.h"

namespace {

uint32_t ZlibCrc(const void *p, size_t ulLen, uint32_t ulCrc) {
    return static_cast<uint32_t>(
        ::crc32(ulCrc, static_cast<const Bytef *>(p), static_cast<uInt>(ulLen)));
}

// Standard CRC-32 bit by bit (the reference for zlib's result).
uint32_t ReflectedBitwise(const unsigned char *p, size_t ulLen, uint32_t ulCrc) {
    ulCrc = ~ulCrc;
    for (size_t i = 0; i < ulLen; ++i) {
        ulCrc ^= p[i];
        for (int k = 0; k < 8; ++k) ulCrc = (ulCrc & 1u) ? (ulCrc >> 1) ^ 0xEDB88320u : ulCrc >> 1;
    }
    return ~ulCrc;
}

struct Impl {
    const char *pszName;
    uint32_t (*pfnCrc)(const void *, size_t, uint32_t);
    bool bZlib;
};

}  // namespace

int main(int argc, char **argv) {
    InsnBuffer stBuf(argc, argv);
    unsigned char *p = stBuf.Data();
    const size_t ulLen = stBuf.Len();
    std::vector<Impl> astImpls = {
        {"bytewise", UPDATE_CountCrcBytewise, false},
        {"portable", UPDATE_CountCrcPortable, false},
    };
#if UPDATE_CRC_ARM_SIMD
    const UPDATE_CRC_PATH_E ePath = UPDATE_CountCrcPath();
    if (ePath == UPDATE_CRC_PATH_E::NEON || ePath == UPDATE_CRC_PATH_E::PMULL) {
        astImpls.push_back({"neon", UPDATE_CountCrcNeon, false});
    }
    if (ePath == UPDATE_CRC_PATH_E::PMULL)
        astImpls.push_back({"pmull", UPDATE_CountCrcPmull, false});
#endif
    astImpls.push_back({"updater", UPDATE_CountCrc, false});
    astImpls.push_back({"zlib", ZlibCrc, true});
    const uint32_t ulExpected = UPDATE_CountCrcBytewise(p, ulLen, 0xFFFFFFFFu);
    const uint32_t ulExpectedZlib = ReflectedBitwise(p, ulLen, 0);
    int iFailed = 0;
    for (size_t i = 0; i < astImpls.size(); ++i) {
        const Impl &stImpl = astImpls[i];
        const uint32_t ulInit = stImpl.bZlib ? 0 : 0xFFFFFFFFu;
        Mark(kMarkBegin, 0, 0);
        uint32_t ulCrc = stImpl.pfnCrc(p, ulLen, ulInit);
        Mark(kMarkEnd, static_cast<long>(i), static_cast<long>(ulLen));
        bool bOk = ulCrc == (stImpl.bZlib ? ulExpectedZlib : ulExpected);
        std::printf("%zu %s %s\n", i, stImpl.pszName, bOk ? "ok" : "WRONG");
        std::fflush(stdout);
        if (!bOk) iFailed = 1;
    }
    return iFailed;
}
