// QEMU TCG plugin: exact count of the guest instructions that a program runs under qemu-user,
// reported at marker system calls of the program.
//
// Every translated block adds its instruction count to one counter when it runs (an inline add,
// no callback per instruction). A marker is the system call kMarkSyscall, which no kernel
// implements (the program sees ENOSYS): its first argument 1 starts a measurement, 2 ends it
// and writes "TAG BYTES INSTRUCTIONS" to the output file, TAG and BYTES being the call's second
// and third arguments. Only single-threaded programs are counted exactly (one counter). With
// total=1 the plugin also writes "total 0 INSTRUCTIONS" for the whole run when the program ends
// (a program without markers: a peer tool measured as it is).
//
//   qemu-arm -plugin ./insn_count_plugin.so,out=FILE[,total=1] PROGRAM
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

// Must match the programs' marker (bench/insn_bench.h).
enum { kMarkSyscall = 0x7a51, kMarkBegin = 1, kMarkEnd = 2 };

static uint64_t g_ullInsns;
static uint64_t g_ullBegin;
static FILE *g_pOut;
static int g_bTotal;

static void OnTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &g_ullInsns,
                                             qemu_plugin_tb_n_insns(tb));
}

static void OnSyscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2,
                      uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num != kMarkSyscall) return;
    if (a1 == kMarkBegin) {
        g_ullBegin = g_ullInsns;
    } else if (a1 == kMarkEnd) {
        fprintf(g_pOut, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", a2, a3, g_ullInsns - g_ullBegin);
        fflush(g_pOut);
    }
}

static void OnExit(qemu_plugin_id_t id, void *p) {
    (void)id, (void)p;
    if (g_bTotal && g_pOut) fprintf(g_pOut, "total 0 %" PRIu64 "\n", g_ullInsns);
    if (g_pOut && g_pOut != stderr) fclose(g_pOut);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    g_pOut = stderr;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            g_pOut = fopen(argv[i] + 4, "w");
            if (!g_pOut) {
                fprintf(stderr, "insn_count_plugin: cannot open %s\n", argv[i] + 4);
                return -1;
            }
        } else if (strcmp(argv[i], "total=1") == 0) {
            g_bTotal = 1;
        } else {
            fprintf(stderr, "insn_count_plugin: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslate);
    qemu_plugin_register_vcpu_syscall_cb(id, OnSyscall);
    qemu_plugin_register_atexit_cb(id, OnExit, NULL);
    return 0;
}
