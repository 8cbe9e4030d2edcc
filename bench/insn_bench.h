// What the instruction-count programs under qemu-arm share (crc_insn_bench.cpp,
// sha_insn_bench.cpp, tls_insn_bench.cpp, update_insn_bench.cpp): the marker system calls that
// bench/insn_count_plugin.c counts between, and the buffer every implementation of a program
// measures.
#pragma once

#include <unistd.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Must match bench/insn_count_plugin.c.
constexpr long kMarkSyscall = 0x7a51;
constexpr long kMarkBegin = 1, kMarkEnd = 2;

// kMarkBegin starts a measurement; kMarkEnd ends it, and the plugin writes "TAG BYTES
// INSTRUCTIONS" with lTag and lBytes.
inline void Mark(long lWhat, long lTag, long lBytes) {
    ::syscall(kMarkSyscall, lWhat, lTag, lBytes);
}

// The measured bytes, from the program's arguments LENGTH (default 262144, the updater's read
// size) and OFFSET (default 0): LENGTH bytes that start OFFSET bytes after a 64-byte boundary,
// of a fixed pseudo-random sequence, so every implementation and every run sees the same bytes.
class InsnBuffer {
public:
    InsnBuffer(int argc, char **argv)
        : m_ulLen(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 262144),
          m_ulOffset(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0),
          m_aucStore(m_ulLen + m_ulOffset + 64) {
        unsigned char *p = Data();
        uint32_t ulSeed = 0x12345678u;
        for (size_t i = 0; i < m_ulLen; ++i) {
            ulSeed = ulSeed * 1103515245u + 12345u;
            p[i] = static_cast<unsigned char>(ulSeed >> 24);
        }
    }
    InsnBuffer(const InsnBuffer &) = delete;
    InsnBuffer &operator=(const InsnBuffer &) = delete;

    unsigned char *Data() {
        return m_aucStore.data() +
               ((64 - reinterpret_cast<uintptr_t>(m_aucStore.data()) % 64) % 64) + m_ulOffset;
    }
    size_t Len() const { return m_ulLen; }

private:
    size_t m_ulLen;
    size_t m_ulOffset;
    std::vector<unsigned char> m_aucStore;
};
