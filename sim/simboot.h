// A model of the recorder's boot loader, for tests and `updsim boot`: after a power cut it
// decides from the flash alone what a boot would start.
//
// The boot loader reads its environment from the main copy, or from the backup copy when the main
// one's checksum fails (its built-in environment when both fail). With the rescue set-up of
// "/etc/update/rescue.conf" and its variable holding its value, it starts the rescue image when
// that is a valid boot image; otherwise (or when the rescue image is broken) the kernel when its
// boot image checks, provided the program file system is whole. A boot image is a uImage whose
// header and data checksums match. The program file system counts as whole when its partition
// starts with such an image too: the simulated recorder's program images are framed so that
// their wholeness can be told from the flash (a real boot loader leaves that to the kernel).
// The boot loader's own partition is judged the same way when it starts with an image header
// (an erased start is a boot loader gone); otherwise it is taken as whole.
#pragma once

#include <string>

struct SIM_BOOT_S {
    std::string strEnv;         // the copy read ("/dev/mtd2"), or "built-in"
    std::string strVariable;    // "upd_state=progress", or "" when unset or without a set-up
    std::string strBootLoader;  // "whole", "not judged", or what is wrong
    std::string strRescue;      // "valid", "none" (no set-up), or what is wrong
    std::string strKernel;      // "valid" or what is wrong
    std::string strProgram;     // "whole" or what is wrong
    std::string strBoot;        // "rescue", "kernel" or "none"
};

// Judges the recorder at strRoot (its profile from DIR/sim/profile). Returns 0, or -1 with
// *pstrError set when the recorder cannot be read.
int SIM_JudgeBoot(const std::string &strRoot, SIM_BOOT_S *pstBoot, std::string *pstrError);
// The lines `updsim boot` prints: "env: ...", "variable: ...", "bootloader: ...",
// "rescue: ...", "kernel: ...", "program: ...", "boot: ...".
std::string SIM_FormatBoot(const SIM_BOOT_S &stBoot);
// Checks a uImage in strData from ulAt: "" when valid, else the reason.
std::string SIM_CheckBootImage(const std::string &strData, size_t ulAt);
