// Instruction count of SHA-256 on ARM, run under qemu-arm with bench/insn_count_plugin.so (see
// bench/sha_arm_bench.sh, which runs it and prints the table).
//
// Each implementation hashes the same buffer between two marker system calls; the plugin writes
// the number of guest instructions in between: every path of UPDATE_Sha256 this CPU runs, the
// path a new hash takes ("updater"), mbedTLS's one-call hash and OpenSSL's (Debian's armhf
// libcrypto, loaded with dlopen so that it picks its own path for the CPU as it does in
// `openssl dgst`). Every digest is compared with mbedTLS's, so a figure of a wrong result is never
// printed as a success.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/insn_bench.h"
#include "package/sha256.h"

int main(int argc, char **argv) {
    InsnBuffer stBuf(argc, argv);
    unsigned char *p = stBuf.Data();
    const size_t ulLen = stBuf.Len();
    uint8_t aucWant[32];
    mbedtls_sha256_ret(p, ulLen, aucWant, 0);
    int iFailed = 0;
    long lTag = 0;
    auto Report = [&](const char *pszName, const uint8_t *pucHash) {
        bool bOk = std::memcmp(pucHash, aucWant, 32) == 0;
        std::printf("%ld %s %s\n", lTag, pszName, bOk ? "ok" : "WRONG");
        std::fflush(stdout);
        if (!bOk) iFailed = 1;
        ++lTag;
    };
    for (auto ePath : {UPDATE_SHA_PATH_E::PORTABLE, UPDATE_SHA_PATH_E::ARMV4,
                       UPDATE_SHA_PATH_E::NEON, UPDATE_SHA_PATH_E::ARMV8}) {
        if (!UPDATE_Sha256::Runs(ePath)) continue;
        uint8_t aucHash[32];
        Mark(kMarkBegin, 0, 0);
        {
            UPDATE_Sha256 sha;
            sha.UsePath(ePath);
            sha.Update(p, ulLen);
            sha.Finish(aucHash);
        }
        Mark(kMarkEnd, lTag, static_cast<long>(ulLen));
        Report(UPDATE_Sha256::PathName(ePath), aucHash);
    }
    {
        uint8_t aucHash[32];
        Mark(kMarkBegin, 0, 0);
        {
            UPDATE_Sha256 sha;
            sha.Update(p, ulLen);
            sha.Finish(aucHash);
        }
        Mark(kMarkEnd, lTag, static_cast<long>(ulLen));
        Report("updater", aucHash);
    }
    {
        uint8_t aucHash[32];
        Mark(kMarkBegin, 0, 0);
        mbedtls_sha256_ret(p, ulLen, aucHash, 0);
        Mark(kMarkEnd, lTag, static_cast<long>(ulLen));
        Report("mbedtls", aucHash);
    }
    // OpenSSL's SHA256(): its CPU detection runs when the library is loaded, before the mark.
    if (void *pLib = ::dlopen("libcrypto.so.3", RTLD_NOW)) {
        using Sha256Fn = unsigned char *(*)(const unsigned char *, size_t, unsigned char *);
        auto pfn = reinterpret_cast<Sha256Fn>(::dlsym(pLib, "SHA256"));
        if (pfn) {
            uint8_t aucHash[32];
            pfn(p, 64, aucHash);  // first call: lazy set-up outside the measurement
            Mark(kMarkBegin, 0, 0);
            pfn(p, ulLen, aucHash);
            Mark(kMarkEnd, lTag, static_cast<long>(ulLen));
            Report("openssl", aucHash);
        }
    } else {
        std::fprintf(stderr, "sha_insn_bench: no libcrypto.so.3 (libssl3 for the target): %s\n",
                     ::dlerror());
        iFailed = 1;
    }
    return iFailed;
}
