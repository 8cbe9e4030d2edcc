// Package checksum throughput, side by side in one run: the byte-at-a-time rule, the portable
// path (interleaved slicing, the one of the ARM board), the dispatching UPDATE_CountCrc
// (carry-less multiply on an x86-64 CPU that has it), Boost.CRC and ISA-L's crc32_ieee, on a
// 64 MiB and a 256 KiB buffer. A summary of MB/s and of the ratio of each to the byte-at-a-time
// rule is printed at the end.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "package/crc.h"

namespace {

const std::vector<unsigned char> &Data(size_t ulLen) {
    static std::map<size_t, std::vector<unsigned char>> mapData;
    auto &v = mapData[ulLen];
    if (v.empty()) {
        v.resize(ulLen);
        uint32_t ulSeed = 0x12345678u;
        for (auto &uc : v) {
            ulSeed = ulSeed * 1664525u + 1013904223u;
            uc = static_cast<unsigned char>(ulSeed >> 24);
        }
    }
    return v;
}

uint32_t ByteWise(const unsigned char *p, size_t n) {
    return UPDATE_CountCrcBytewise(p, n, 0xFFFFFFFFu);
}
uint32_t Portable(const unsigned char *p, size_t n) {
    return UPDATE_CountCrcPortable(p, n, 0xFFFFFFFFu);
}
uint32_t Updater(const unsigned char *p, size_t n) { return UPDATE_CountCrc(p, n, 0xFFFFFFFFu); }
uint32_t Boost(const unsigned char *p, size_t n) {
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}
// ISA-L inverts the value on the way in and out; MPEG-2 keeps the register as it is.
uint32_t IsaL(const unsigned char *p, size_t n) { return ~crc32_ieee(0, p, n); }

template <uint32_t (*Fn)(const unsigned char *, size_t)>
void BM_Crc(benchmark::State &state) {
    const auto &v = Data(static_cast<size_t>(state.range(0)));
    uint32_t ulExpected = ByteWise(v.data(), v.size());
    for (auto _ : state) {
        uint32_t ulCrc = Fn(v.data(), v.size());
        benchmark::DoNotOptimize(ulCrc);
        if (ulCrc != ulExpected) state.SkipWithError("result differs from the byte rule");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each implementation on the two buffers, named as the ratio table looks them up.
#define CRC_BENCHMARK(FN, NAME) \
    BENCHMARK(BM_Crc<FN>)->Name(NAME)->Arg(64 << 20)->Arg(256 << 10)->Unit(benchmark::kMillisecond)
CRC_BENCHMARK(ByteWise, "bytewise");
CRC_BENCHMARK(Portable, "portable");
CRC_BENCHMARK(Updater, "updater");
CRC_BENCHMARK(Boost, "boost");
CRC_BENCHMARK(IsaL, "isal");

// Collects bytes per second per run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_mapRate[run.benchmark_name()] = it->second;
        }
    }
    void PrintRatios() const {
        std::printf("\nupdater = UPDATE_CountCrc on its %s path\n",
                    UPDATE_CountCrcUsesClmul() ? "carry-less-multiply" : "portable");
        std::printf("%-10s %-10s %12s %10s\n", "buffer", "impl", "MB/s", "x bytewise");
        for (const char *pszArg : {"67108864", "262144"}) {
            auto base = m_mapRate.find(std::string("bytewise/") + pszArg);
            for (const char *pszImpl : {"bytewise", "portable", "updater", "boost", "isal"}) {
                auto it = m_mapRate.find(std::string(pszImpl) + "/" + pszArg);
                if (it == m_mapRate.end()) continue;
                double dRatio = base != m_mapRate.end() ? it->second / base->second : 0;
                std::printf("%-10s %-10s %12.1f %10.2f\n",
                            std::strcmp(pszArg, "262144") ? "64 MiB" : "256 KiB", pszImpl,
                            it->second / 1e6, dRatio);
            }
        }
    }

private:
    std::map<std::string, double> m_mapRate;
};

}  // namespace

int main(int argc, char **argv) {
    const unsigned char acCheck[] = "123456789";
    for (auto pfn : {ByteWise, Portable, Updater, Boost, IsaL}) {
        if (pfn(acCheck, 9) != 0x0376E6E7u) {
            std::fprintf(stderr, "a checksum implementation fails the check value\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
