// The flash writer against scripted tools inside the unit tests' device root: each tool records
// its words (one bracketed item per argument) and exits with the next status of its list.
#include "install/flash_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "install/debug.h"
#include "common/profiles.h"
#include "platform/mtd.h"
#include "platform/device.h"
#include "tests/unit/support.h"

namespace {

using namespace testsupport;

// Runs the flash writer, the single-image debug mode and the unlock against shell scripts that
// stand in for the flash and fetch tools. SetUp writes one script per entry of this table and
// makes the partitions plain files. A test picks a profile, sets the kernel command line and the
// tools' exit statuses, and calls the writer. It then compares the journal of tool calls, the
// bytes in the device files, the log, standard output and the pauses between attempts. The
// journal, the status lists and the log last for a whole test, so a test that runs several cases
// resets the ones it is about to check.
const char *const kTools[] = {"/tmp/busybox",           "/bin/busybox",
                              "/usr/sbin/nandwrite",    "/usr/sbin/nandwrite_mboot",
                              "/usr/sbin/ubiupdatevol", "/usr/bin/killall",
                              "/usr/bin/tftp",          "/usr/bin/ftpget"};

// What a scripted tool does with the words it is given when it succeeds: the NAND tools and the
// flashcp applet copy the range of the file into the device file (the devices here are plain
// files, the erase tool leaves them as they are), as the real tools would leave the flash.
std::string WriteBehaviour(const std::string &strName) {
    // The arguments of copy are source, target, bytes to skip in the source, byte count, offset in
    // the target, and an optional conv= word. Source and target are device paths, so both get the
    // device root $r in front. The *_bytes flags make dd take skip, count and seek in bytes
    // although the block size is 65536; without them a skip of 4096 would mean 4096 blocks.
    const std::string strCopy =
        "copy() { /bin/busybox dd if=\"$r$1\" of=\"$r$2\" bs=65536 iflag=skip_bytes,count_bytes "
        "oflag=seek_bytes skip=\"$3\" count=\"$4\" seek=\"$5\" $6 2>/dev/null; }\n";
    // Reads the words in pairs, so it relies on each option having a value. The different
    // spellings end in the same variables: -g and --skip in g, -l and -s in l, -p and -o in d. A
    // single trailing word stops the loop and is left alone, which the ubiupdatevol form needs for
    // its file name.
    const std::string strOptions =
        "while [ $# -gt 1 ]; do case \"$1\" in -p|-o) d=$2;; -g) g=$2;; -l) l=$2;; -m) f=$2;;"
        " --skip) g=$2;; -s) l=$2;; esac; shift 2; done\n";
    // notrunc keeps the rest of the 16 MiB device file. Without it dd would cut the file off right
    // after the image.
    if (strName == "nandwrite")
        return strCopy + strOptions + "write() { copy \"$f\" \"$d\" $g $l 0 conv=notrunc; }\n";
    // This tool gets no device argument, so its target is fixed to /dev/mtd1, the partition that
    // the writer erases just before the call.
    if (strName == "nandwrite_mboot") {
        return strCopy + strOptions + "write() { copy \"$f\" /dev/mtd1 $g $l 0 conv=notrunc; }\n";
    }
    // The volume is the first word and the image file the last, with the options in between. The
    // eval picks the last argument by number (with five words left it expands ${5}), and it must
    // run before the option loop shifts the words away. There is no notrunc here, so the volume
    // file ends up exactly as long as the image.
    if (strName == "ubiupdatevol") {
        return strCopy + "v=$1; shift; f=$(eval echo \\${$#}); " + strOptions +
               "write() { copy \"$f\" \"$v\" $g $l 0; }\n";
    }
    // One script serves several applets. Only flashcp sets d, so for flash_eraseall the copy is
    // skipped. The flashcp loop stops with two words left, the file and the device, and $o is the
    // offset in the device. The closing return 0 keeps an applet without a target from counting as
    // a failed write.
    if (strName == "busybox") {
        return strCopy +
               "if [ \"$1\" = flashcp ]; then shift; while [ $# -gt 2 ]; do case \"$1\" in -g) g=$2;; -l) l=$2;;"
               " -o) o=$2;; esac; shift 2; done; f=$1; d=$2; fi\n"
               "write() { [ -n \"$d\" ] && copy \"$f\" \"$d\" $g $l $o conv=notrunc; return 0; }\n";
    }
    // For killall and the fetch tools. The fetched image is already created by the common part of
    // the script, before write is reached.
    return "write() { :; }\n";
}

// The partitions that exist as files in a fresh device root. A test that needs one to be missing
// unlinks it, and a test that needs a geometry or bad blocks creates an emulated device in its
// place.
const char *const kDevices[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd3", "/dev/mtd4",
                                "/dev/mtd5", "/dev/mtd6", "/dev/mtd9"};

// The fixture builds the scripted tools and the device files afresh for each test. The helpers
// below take device paths, and Host() or PLATFORM_MapPath() gives the matching path on the machine
// that runs the test.
class FlashWriterTest : public DeviceRootTest {
protected:
    // Tests start on profile 0, which the cases below use for NAND (flash type 2). Those that need
    // NOR (flash type 1) switch to profile 4 with SelectProfile.
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.iProfile = 0;
        return stOptions;
    }
    // The base class must run first, because the paths that Host() returns lie in the device root.
    void SetUp() override {
        DeviceRootTest::SetUp();
        const std::string strJournal = Host(kJournal);
        for (const char *pszTool : kTools) {
            // The name after the last slash selects both the behaviour and the status file.
            // /tmp/busybox and /bin/busybox therefore share one status list, while the journal
            // tells them apart by their full path.
            std::string strName = std::string(pszTool).substr(std::string(pszTool).rfind('/') + 1);
            // The script runs in a fixed order: record the words, create a fetched image, parse
            // the options, take a status, write, exit. The options have to be parsed before the
            // status is read, because "set --" replaces the arguments. Each call removes the first
            // word of the list: "1 1 0" becomes "1 0" after one call. A missing or used-up list
            // means status 0 with the write done. A fetch tool creates its image before the status
            // is looked at, so it leaves one even when it is told to fail.
            std::string strStatus = Host("/tmp/writer-status-" + strName);
            // The status list holds one word per call: an exit status, or "n" for a tool that
            // exits 0 without writing anything.
            std::string strScript =
                "#!/bin/sh\n"
                "r=\"$UPDATE_DEVICE_ROOT\"\n"
                "{ printf '%s' \"" +
                std::string(pszTool) +
                "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;"
                " echo; } >> '" +
                strJournal +
                "'\n"
                // The fetch tools leave an image where they were told to (tftp -l, ftpget's
                // second-last word); the NAND tools' -l is a length, not a file.
                "prev=; n=0; for a in \"$@\"; do n=$((n+1));"
                " if { [ " +
                std::to_string(strName == "tftp") +
                " = 1 ] && [ \"$prev\" = -l ]; } ||"
                " { [ " +
                std::to_string(strName == "ftpget") +
                " = 1 ] && [ $n = $(($#-1)) ]; };"
                " then printf 'IMAGE-DATA' > \"$a\"; fi; prev=$a; done\n" +
                WriteBehaviour(strName) +
                "st=0\n"
                "if [ -f '" +
                strStatus + "' ]; then set -- $(cat '" + strStatus +
                "');"
                " if [ $# -gt 0 ]; then st=$1; shift; echo \"$@\" > '" +
                strStatus +
                "'; fi; fi\n"
                "if [ \"$st\" = n ]; then exit 0; fi\n"
                "if [ \"$st\" = 0 ]; then write; fi\n"
                "exit $st\n";
            Write(pszTool, strScript, 0755);
        }
        // The partitions as plain files the scripted tools write into and the writer reads back.
        for (const char *pszDev : kDevices) {
            Write(pszDev, "");
            // 16 MiB of zeros are enough for the largest write of the tests, 0x200000 bytes at
            // offset 0xA00000, which ends at 0xC00000. The zeros also differ from the package, so
            // an image that was not written shows up in a comparison.
            ASSERT_EQ(truncate(Host(pszDev).c_str(), 16 << 20), 0);
        }
        // The size is the 0x1000 bytes skipped at the front plus the 0x200000 bytes written in the
        // decision table, so that the longest range ends exactly at the end of the file.
        m_strPackage = Package("/tmp/Program.bin", 0x201000);
        // A root given without rootfstype, called a plain root in the cases below. Tests that
        // leave this file alone run with it.
        Write("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5\n");
    }
    // A file of random bytes.
    std::string Package(const char *pszDevPath, size_t ulLen) {
        // Returns what it wrote, so a test can compare the flash with it without reading the
        // package back.
        std::string strData(ulLen, '\0');
        // The seed depends on the length alone, so two packages of the same size hold the same
        // bytes and a failing test can be repeated exactly. The unsigned arithmetic wraps at 32
        // bits by design.
        uint32_t ulState = static_cast<uint32_t>(ulLen) * 2654435761u + 1;
        for (auto &c : strData) {
            ulState = ulState * 1103515245u + 12345u;
            // Takes the top eight bits, since the low bits of such a generator repeat after short
            // periods.
            c = static_cast<char>(ulState >> 24);
        }
        Write(pszDevPath, strData);
        return strData;
    }
    // The first bytes of a device file.
    std::string Flash(const char *pszDev, size_t ulOffset, size_t ulLen) {
        // The offset must not lie beyond the end of the device file, or substr throws.
        return Read(pszDev).substr(ulOffset, ulLen);
    }
    // Makes the devices emulated NAND partitions of 1 MiB (the debug mode asks them for their
    // room).
    void EmulatedDevices(const std::vector<uint32_t> &aulBadBlocks = {}) {
        // 0x100000 bytes in blocks of 0x20000 give 8 blocks with pages of 2048 bytes. A bad block
        // is named by its byte offset, so 0xE0000 is the last one. The descriptor replaces the
        // state of an earlier call, which lets a test change the bad blocks from case to case.
        for (const char *pszDev : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6"}) {
            PLATFORM_MTD_DESC_S stDesc;
            stDesc.ulSize = 0x100000;
            stDesc.ulEraseSize = 0x20000;
            stDesc.ulWriteSize = 2048;
            stDesc.aulBadBlocks = aulBadBlocks;
            ASSERT_EQ(PLATFORM_MtdCreateEmulated(Host(pszDev), stDesc), 0);
        }
    }
    // One word is used up per call of the tool, so the list must cover every call that should not
    // simply succeed. Retries count as calls too.
    void Statuses(const char *pszTool, const std::string &strList) {
        Write(std::string("/tmp/writer-status-") + pszTool, strList + "\n");
    }
    // The tools' calls, one line each.
    Lines ToolCalls() const { return Journal(kJournal); }
    void ClearToolCalls() const { PLATFORM_Unlink(kJournal); }

    static constexpr const char *kJournal = "/tmp/writer-journal.log";
    std::string m_strPackage;
};

TEST_F(FlashWriterTest, DecisionTableRows) {
    // Each row gives profile, flash type, root and partition, and the exact tool calls they must
    // lead to. strStdoutMark is the line expected on standard output; an empty one means that no
    // "MTD_" line may appear at all.
    struct Case {
        const char *pszName;
        uint32_t ulProfile;
        uint32_t ulFlashType;
        const char *pszCmdline;
        const char *pszDev;
        Lines astrJournal;
        std::string strStdoutMark;
    } astCases[] = {
        {"NOR configuration: erase only",
         4,
         1,
         "root=/dev/mtdblock5",
         "/dev/mtd3",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd3]"},
         ""},
        {"NOR kernel: flashcp into the whole flash",
         4,
         1,
         "root=/dev/mtdblock5",
         "/dev/mtd4",
         {"/tmp/busybox [flashcp] [-g] [4096] [-l] [2097152] [-o] [10485760] [/tmp/Program.bin] [/dev/mtd0]"},
         ""},
        {"NAND configuration, yaffs2 root: erase only",
         0,
         2,
         "rootfstype=yaffs2",
         "/dev/mtd3",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd3]"},
         ""},
        {"NAND boot loader, plain root: nandwrite_mboot",
         0,
         2,
         "root=/dev/mtdblock5",
         "/dev/mtd1",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite_mboot [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_BOOTLOAD\n"},
        {"NAND boot loader, jffs2 root: the -p form",
         0,
         2,
         "rootfstype=jffs2",
         "/dev/mtd1",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd1] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
        {"NAND TV configuration, plain root: ubiupdatevol",
         6,
         2,
         "root=/dev/mtdblock5",
         "/dev/mtd9",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd9]",
          "/usr/sbin/ubiupdatevol [/dev/ubi0_0] [--skip] [4096] [-s] [2097152] [/tmp/Program.bin]"},
         "MTD_BOOTLOAD\n"},
        {"NAND program, yaffs2 root: the -o form",
         0,
         2,
         "rootfstype=yaffs2",
         "/dev/mtd5",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_PROGRAM\n"},
        {"NAND web, yaffs2 root: the -o form",
         0,
         2,
         "rootfstype=yaffs2",
         "/dev/mtd6",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd6]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd6] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         "MTD_PROGRAM\n"},
        {"NAND kernel, yaffs2 root: the -p form",
         0,
         2,
         "rootfstype=yaffs2",
         "/dev/mtd4",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
        {"NAND program, plain root: the -p form",
         0,
         2,
         "root=/dev/mtdblock5",
         "/dev/mtd5",
         {"/tmp/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd5] [-g] [4096] [-l] [2097152] [-m] [/tmp/Program.bin]"},
         ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        SelectProfile(stCase.ulProfile);
        // The form of the NAND write depends on the root named here: for /dev/mtd5 a yaffs2 root
        // gives the -o form and a plain root the -p form, with the same profile and flash type.
        Write("/proc/cmdline", std::string(stCase.pszCmdline) + "\n");
        ClearToolCalls();
        // Starts the row with an empty variable store. Otherwise the sync_mmap of the TV
        // configuration row would still be there for the rows after it.
        PLATFORM_Unlink("/dev/hal_nvram");
        Write("/dev/hal_nvram", "");
        int iRet;
        const std::string strOut = CaptureStdout([&] {
            // 0x1000, 0x200000 and 0xA00000 appear in the journal as 4096, 2097152 and 10485760.
            // Only flashcp is given the last one, because it writes into the whole flash
            // /dev/mtd0; the NAND tools write from the start of the partition they are given.
            iRet = UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", stCase.ulFlashType, 0x1000,
                                     0x200000, 0xA00000);
        });
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(ToolCalls(), stCase.astrJournal);
        std::string strBegin = std::string("Begin write flash, mtd:") + stCase.pszDev + "\n";
        // rfind with position 0 can match only at the start, so this checks that the message comes
        // first in the output.
        EXPECT_EQ(strOut.rfind(strBegin, 0), 0u) << strOut;
        EXPECT_NE(strOut.find("Write flash over.\n"), std::string::npos);
        if (stCase.strStdoutMark.empty()) {
            EXPECT_EQ(strOut.find("MTD_"), std::string::npos) << strOut;
        } else {
            EXPECT_NE(strOut.find(stCase.strStdoutMark), std::string::npos) << strOut;
        }
        // Only the TV configuration of a plain root sets sync_mmap.
        bool bTv = std::string(stCase.pszDev) == "/dev/mtd9";
        EXPECT_EQ(Read("/dev/hal_nvram"), bTv ? "sync_mmap=1\n" : "");
    }
}

TEST_F(FlashWriterTest, NandConfigurationOfAPlainRootIsNotErased) {
    // Two files in the directory that the writer empties in place of an erase. Their removal shows
    // that the clearing really ran and was not just announced.
    Write("/var/runtime/log/update_record.log", "old\n");
    Write("/var/runtime/keep.cfg", "x\n");
    int iRet;
    // With a yaffs2 root the same partition is erased, as in the decision table. With the plain
    // root from SetUp no tool may run.
    const std::string strOut = CaptureStdout(
        [&] { iRet = UPDATE_WriteFlash("/dev/mtd3", "/tmp/Program.bin", 2, 0, 100, 0); });
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(ToolCalls(), Lines{});
    EXPECT_EQ(strOut, "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\n");
    struct stat stStat {};
    // The contents must be gone while the directory itself stays.
    EXPECT_NE(stat(PLATFORM_MapPath("/var/runtime/keep.cfg").c_str(), &stStat), 0);
    EXPECT_EQ(stat(PLATFORM_MapPath("/var/runtime").c_str(), &stStat), 0);
}

TEST_F(FlashWriterTest, AToolFailingTwiceThenSucceeding) {
    Statuses("nandwrite", "1 1 0");
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 16, 0), 0);
    // A failing tool says not where it failed: the read-back of each failed attempt finds the
    // first wrong byte (for the worn-block rule).
    Lines astrLog;
    size_t ulLocated = 0;
    for (const auto &strLine : Log().Messages()) {
        if (strLine.rfind("Verify flash failed, mtd:/dev/mtd4 at 0x0 ", 0) == 0) ++ulLocated;
        else astrLog.push_back(strLine);
    }
    EXPECT_EQ(ulLocated, 2u);
    ASSERT_GE(astrLog.size(), 5u);
    // Every attempt after a failed one starts again from the erase.
    Lines astrTail(astrLog.end() - 5, astrLog.end());
    EXPECT_EQ(astrTail,
              (Lines{"NAND flash write failed[0].", "/tmp/busybox flash_eraseall /dev/mtd4",
                     "NAND flash write failed[1].", "/tmp/busybox flash_eraseall /dev/mtd4",
                     "Write flash over."}));
    EXPECT_EQ(Pauses(), (std::vector<unsigned long long>{1000000, 1000000}));
    const std::string strErase = "/tmp/busybox [flash_eraseall] [/dev/mtd4]";
    const std::string strWrite =
        "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [16] [-m] [/tmp/Program.bin]";
    EXPECT_EQ(ToolCalls(), (Lines{strErase, strWrite, strErase, strWrite, strErase, strWrite}));
    EXPECT_EQ(Flash("/dev/mtd4", 0, 16), m_strPackage.substr(0, 16));
}

// A tool that reports success without having written is caught by the read-back: each attempt
// fails, each retry starts from the erase, and the writer gives up as for a failing tool.
TEST_F(FlashWriterTest, AToolThatWritesNothingFailsEveryAttempt) {
    // ulErases is the number of erases over all attempts. NAND is erased before each of the ten
    // writes, while the NOR path calls flashcp without an erase.
    struct Case {
        uint32_t ulFlashType;
        const char *pszTool;
        std::string strFail;
        std::string strFinal;
        size_t ulErases;
    } astCases[] = {
        {2, "nandwrite", "NAND flash write failed[", "NAND flash write final failed.", 10},
        {1, "busybox", "NOR flash write failed[", "NOR flash write final failed.", 0},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszTool);
        SelectProfile(stCase.ulFlashType == 1 ? 4 : 0);
        ClearPauses();
        ClearToolCalls();
        Log().Restart();
        // Longer than the ten attempts on purpose. A list that ran out would make the next call
        // write properly, and the test would see a success.
        Statuses(stCase.pszTool, "n n n n n n n n n n n n");
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", stCase.ulFlashType, 0x40, 5000,
                                    0x10000),
                  -1);
        size_t ulVerify = 0;
        size_t ulFails = 0;
        for (const auto &strLine : Log().Messages()) {
            // The read-back has to be what failed each attempt, so its message is counted
            // separately from the attempt's own message. Both must come ten times.
            ulVerify += strLine.rfind("Verify flash failed, mtd:", 0) == 0;
            ulFails += strLine.rfind(stCase.strFail, 0) == 0;
        }
        EXPECT_EQ(ulVerify, 10u);
        EXPECT_EQ(ulFails, 10u);
        EXPECT_NE(Log().Text().find(stCase.strFinal), std::string::npos);
        EXPECT_EQ(Log().Text().find("Write flash over."), std::string::npos);
        size_t ulErases = 0;
        for (const auto &strLine : ToolCalls())
            ulErases += strLine.find("[flash_eraseall]") != std::string::npos;
        EXPECT_EQ(ulErases, stCase.ulErases);
        // Ten attempts have nine gaps between them; the writer does not pause after the last
        // failure.
        EXPECT_EQ(Pauses().size(), 9u);
    }
}

// The read-back compares every byte: a write that leaves one byte different fails the attempt,
// wherever the byte lies (first, inside, last) and whatever device the image went to.
TEST_F(FlashWriterTest, TheReadBackFindsOneWrongByte) {
    // The NOR row has different devices for pszDev and pszWritten, because the kernel of /dev/mtd4
    // goes into the whole flash /dev/mtd0 at the flash offset. The wrong byte has to be planted
    // there to be in the way of the read-back.
    struct Case {
        uint32_t ulProfile, ulFlashType;
        const char *pszDev;
        const char *pszWritten;  // the device file the tool wrote
        uint32_t ulAt;           // where the image lies in it
    } astCases[] = {
        {0, 2, "/dev/mtd4", "/dev/mtd4", 0},
        {4, 1, "/dev/mtd4", "/dev/mtd0", 0x20000},
    };
    for (const auto &stCase : astCases) {
        // The image is 150000 bytes long, so its last byte is number 149999. Byte 70000 lies past
        // the first 65536 bytes, which shows that the comparison goes on beyond the start of the
        // image.
        for (size_t ulByte : {size_t{0}, size_t{70000}, size_t{150000 - 1}}) {
            SCOPED_TRACE(std::string(stCase.pszDev) + " byte " + std::to_string(ulByte));
            SelectProfile(stCase.ulProfile);
            // The tool writes, then one byte of what it wrote is changed behind it.
            std::string strHost = PLATFORM_MapPath(stCase.pszWritten);
            std::string strTool = stCase.ulFlashType == 1 ? "/tmp/busybox" : "/usr/sbin/nandwrite";
            // The script is put back at the end of the round. Otherwise the spoiling lines would
            // pile up, and byte 0 of the first round would be reported in the later ones.
            const std::string strKept = Read(strTool);
            std::string strScript = strKept;
            // Writes a single byte of value 1 at the image's place in the device plus ulByte: for
            // byte 70000 of the NOR row that is 131072 + 70000 = 201072. notrunc keeps the rest of
            // the device file.
            std::string strSpoil = "printf '\\001' | /bin/busybox dd of='" + strHost +
                                   "' bs=1 seek=" + std::to_string(stCase.ulAt + ulByte) +
                                   " conv=notrunc 2>/dev/null\n";
            // Goes in front of the final exit, so the byte is changed after the write and the tool
            // still reports success. Only the read-back can notice it.
            strScript.insert(strScript.rfind("exit $st"), "[ \"$st\" = 0 ] && " + strSpoil);
            Write(strTool.c_str(), strScript, 0755);
            Package("/tmp/Program.bin", 0x201000);
            Log().Restart();
            EXPECT_EQ(UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", stCase.ulFlashType,
                                        0x1000, 150000, stCase.ulAt),
                      -1);
            std::string strLog = Log().Text();
            // The position in the message counts from the start of the written image, not from the
            // start of the device or of the package file, so neither ulAt nor the 0x1000 skipped
            // bytes appear in it.
            EXPECT_NE(strLog.find("differs from byte " + std::to_string(ulByte) + " of the image."),
                      std::string::npos)
                << strLog.substr(0, 2000);
            Write(strTool.c_str(), strKept, 0755);
        }
    }
}

TEST_F(FlashWriterTest, AToolAlwaysFailing) {
    // The NOR message carries the exit status of the tool, the NAND message does not, hence the
    // separate text after the attempt number.
    struct Case {
        uint32_t ulFlashType;
        const char *pszTool;
        const char *pszDev;
        std::string strFail;  // the message before the attempt number
        std::string strFailEnd;
        std::string strFinal;
    } astCases[] = {
        {2, "nandwrite", "/dev/mtd4", "NAND flash write failed[", "].",
         "NAND flash write final failed."},
        {1, "busybox", "/dev/mtd4", "NOR flash write failed[", "] error [7]",
         "NOR flash write final failed."},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszTool);
        SelectProfile(stCase.ulFlashType == 1 ? 4 : 0);
        ClearPauses();
        Log().Restart();
        // For NOR the list belongs to busybox, whose only call there is flashcp. For NAND it
        // belongs to nandwrite, so that the erase, which is a busybox call, still succeeds.
        Statuses(stCase.pszTool, "7 7 7 7 7 7 7 7 7 7 7 7");
        EXPECT_EQ(
            UPDATE_WriteFlash(stCase.pszDev, "/tmp/Program.bin", stCase.ulFlashType, 0, 16, 0), -1);
        Lines astrLog = Log().Messages();
        Lines astrFails;
        for (const auto &strLine : astrLog) {
            // Picks out the numbered failures and the final message. "Write flash over." does not
            // match because its words are in the other order.
            if (strLine.find("flash write") != std::string::npos) astrFails.push_back(strLine);
        }
        Lines astrExpected;
        // The attempts are numbered from 0, so the last one is logged as [9], and the final
        // message follows it directly.
        for (int i = 0; i < 10; ++i) {
            astrExpected.push_back(stCase.strFail + std::to_string(i) + stCase.strFailEnd);
        }
        astrExpected.push_back(stCase.strFinal);
        EXPECT_EQ(astrFails, astrExpected);
        EXPECT_EQ(Pauses().size(), 9u);
        EXPECT_EQ(Log().Text().find("Write flash over."), std::string::npos);
    }
}

TEST_F(FlashWriterTest, NandEraseFailureReturnsItsResultWithoutWriting) {
    // The erase is the first busybox call, so it takes this status.
    Statuses("busybox", "3");
    int iRet;
    const std::string strOut = CaptureStdout(
        [&] { iRet = UPDATE_WriteFlash("/dev/mtd4", "/tmp/Program.bin", 2, 0, 16, 0); });
    // The tool's own status comes back, not the -1 of a write that failed ten times. The single
    // journal line shows that a failed erase is not tried again either.
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(ToolCalls(), Lines{"/tmp/busybox [flash_eraseall] [/dev/mtd4]"});
    EXPECT_NE(strOut.find("Erase flash failed.\n"), std::string::npos);
    EXPECT_EQ(strOut.find("err=3"), std::string::npos);  // the detail goes to the file only
    EXPECT_NE(Log().Text().find("Erase flash failed, err=3"), std::string::npos);
}

TEST_F(FlashWriterTest, PackagePathsReachTheToolsAsOneArgument) {
    // Shell characters, and a word far beyond the 63 characters a split command line allowed:
    // each reaches the tool whole, and the image is written.
    const std::string astrPaths[] = {"/tmp/my pkg;$(touch x)'.bin",
                                     "/tmp/" + std::string(120, 'p') + "/Program.bin"};
    for (const auto &strPkg : astrPaths) {
        SCOPED_TRACE(strPkg);
        ClearToolCalls();
        // Only 16 bytes from offset 100 are written, so a small package is enough. Comparing them
        // with substr(100, 16) also shows that the right file was opened and the skip was kept.
        std::string strData = Package(strPkg.c_str(), 4096);
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", strPkg.c_str(), 2, 100, 16, 0), 0);
        EXPECT_EQ(ToolCalls(),
                  (Lines{"/tmp/busybox [flash_eraseall] [/dev/mtd4]",
                         "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [100] [-l] [16] [-m] [" +
                             strPkg + "]"}));
        EXPECT_EQ(Flash("/dev/mtd4", 0, 16), strData.substr(100, 16));
    }
    // The log is not restarted between the two paths, so this one check covers both.
    EXPECT_EQ(Log().Text().find("Invalid argument"), std::string::npos);
}

TEST_F(FlashWriterTest, ImageWriterUsesTheSystemToolHostAndNoRootTests) {
    // The command line still names the plain root from SetUp, for which UPDATE_WriteFlash would
    // use -p on /dev/mtd5 and nandwrite_mboot on /dev/mtd1. The image writer uses -o and -p here
    // instead, takes busybox from /bin rather than /tmp, and on NOR writes into the named device
    // itself.
    struct Case {
        uint32_t ulProfile, ulFlashType;
        const char *pszDev;
        Lines astrJournal;
    } astCases[] = {
        {4,
         1,
         "/dev/mtd4",
         {"/bin/busybox [flashcp] [-g] [0] [-l] [5000] [-o] [0] [/tmp/uImage] [/dev/mtd4]"}},
        {0,
         2,
         "/dev/mtd5",
         {"/bin/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [5000] [-m] [/tmp/uImage]"}},
        {0,
         2,
         "/dev/mtd1",
         {"/bin/busybox [flash_eraseall] [/dev/mtd1]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd1] [-g] [0] [-l] [5000] [-m] [/tmp/uImage]"}},
    };
    const std::string strImage = Package("/tmp/uImage", 5000);
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszDev);
        SelectProfile(stCase.ulProfile);
        ClearToolCalls();
        const std::string strOut = CaptureStdout([&] {
            EXPECT_EQ(UPDATE_WriteFlashImage(stCase.pszDev, "/tmp/uImage", stCase.ulFlashType, 0,
                                             5000, 0),
                      0);
        });
        EXPECT_EQ(ToolCalls(), stCase.astrJournal);
        EXPECT_EQ(strOut.find("MTD_"), std::string::npos);
        // The image is written whole and from offset 0 in these cases, so the start of the device
        // must equal the complete file.
        EXPECT_EQ(Flash(stCase.pszDev, 0, 5000), strImage);
    }
}

// Where the writer would put an image, and whether it fits there, before anything is erased.
TEST_F(FlashWriterTest, RoomBeforeTheErase) {
    // Emulated partitions: a NAND one of 8 blocks with a bad one, one without a bad-block table,
    // and a NOR one of 4 blocks of 64 KiB.
    auto fnNand = [](const char *pszDev, std::vector<uint32_t> aulBad, bool bNoBbt) {
        PLATFORM_MTD_DESC_S stDesc;
        stDesc.ulSize = 0x100000;
        stDesc.ulEraseSize = 0x20000;
        stDesc.ulWriteSize = 2048;
        stDesc.aulBadBlocks = std::move(aulBad);
        stDesc.bNoBbt = bNoBbt;
        ASSERT_EQ(PLATFORM_MtdCreateEmulated(PLATFORM_MapPath(pszDev), stDesc), 0);
    };
    fnNand("/dev/mtd4", {0x60000}, false);
    fnNand("/dev/mtd5", {0x60000}, true);
    PLATFORM_MTD_DESC_S stNor;
    stNor.bNand = false;
    stNor.ulSize = 0x40000;
    stNor.ulEraseSize = 0x10000;
    ASSERT_EQ(PLATFORM_MtdCreateEmulated(PLATFORM_MapPath("/dev/mtd1"), stNor), 0);
    unlink(PLATFORM_MapPath("/dev/mtd6").c_str());

    struct Case {
        const char *pszName;
        uint32_t ulProfile;
        const char *pszDev;
        bool bImage;
        uint32_t ulLength, ulFlashOffset;
        const char *pszRefusal;  // null: fits
    } astCases[] = {
        {"NAND: the seven good blocks", 0, "/dev/mtd4", false, 7 * 0x20000, 0, nullptr},
        {"NAND: the last page filled up to the good blocks", 0, "/dev/mtd4", false,
         7 * 0x20000 - 2047, 0, nullptr},
        {"NAND: one byte more", 0, "/dev/mtd4", false, 7 * 0x20000 + 1, 0,
         "image X: 917505 bytes (919552 with the last page filled) do not fit into /dev/mtd4, which has 917504 "
         "bytes in 7 good blocks (1 bad); nothing erased.\n"},
        {"NAND without a bad-block table: every block counts", 0, "/dev/mtd5", false, 8 * 0x20000,
         0, nullptr},
        {"NAND of no image", 0, "/dev/mtd4", false, 0, 0,
         "No image for /dev/mtd4, nothing erased or written.\n"},
        {"NAND partition that is not there", 0, "/dev/mtd6", false, 10, 0,
         "image X: /dev/mtd6 can not be asked for its size (No such file or directory); nothing erased.\n"},
        {"NAND configuration: never written", 0, "/dev/mtd3", false, 0x7FFFFFFF, 0, nullptr},
        {"NOR kernel inside its partition", 4, "/dev/mtd4", false, 0x200000, 0xD0000, nullptr},
        {"NOR kernel one byte over its partition", 4, "/dev/mtd4", false, 0x200001, 0xD0000,
         "image X: 2097153 bytes at flash offset 0xd0000 do not fit into /dev/mtd4 (0xd0000 to 0x2d0000, "
         "2097152 bytes); nothing erased.\n"},
        {"NOR kernel starting before its partition", 4, "/dev/mtd4", false, 0x1000, 0xC0000,
         "image X: 4096 bytes at flash offset 0xc0000 do not fit into /dev/mtd4 (0xd0000 to 0x2d0000, "
         "2097152 bytes); nothing erased.\n"},
        {"NOR kernel off an erase block", 4, "/dev/mtd4", false, 0x1000, 0xD1000,
         "image X: flash offset 0xd1000 is not at the start of an erase block of 65536 bytes; nothing erased.\n"},
        // Layout 4 has no web record, and its other records fill the chip: a web image is
        // bounded by the chip and may lie over none of them, so it fits nowhere.
        {"NOR web without a layout record over the boot loader", 4, "/dev/mtd7", false, 0x10000, 0,
         "image X: 65536 bytes at flash offset 0x0 would lie over uboot (0x0 to 0x40000): /dev/mtd7 "
         "has no partition of its own; nothing erased.\n"},
        {"NOR web without a layout record over the environment", 4, "/dev/mtd7", false, 0x10000,
         0x40000,
         "image X: 65536 bytes at flash offset 0x40000 would lie over env (0x40000 to 0x50000): "
         "/dev/mtd7 has no partition of its own; nothing erased.\n"},
        {"NOR web without a layout record: one byte over the kernel", 4, "/dev/mtd7", false, 1,
         0xD0000,
         "image X: 1 bytes at flash offset 0xd0000 would lie over kernel (0xd0000 to 0x2d0000): "
         "/dev/mtd7 has no partition of its own; nothing erased.\n"},
        {"NOR web without a layout record inside the program", 4, "/dev/mtd7", false, 0x10000,
         0x7F0000,
         "image X: 65536 bytes at flash offset 0x7f0000 would lie over program (0x2d0000 to "
         "0x800000): /dev/mtd7 has no partition of its own; nothing erased.\n"},
        {"NOR web past the chip", 4, "/dev/mtd7", false, 0x10001, 0x7F0000,
         "image X: 65537 bytes at flash offset 0x7f0000 do not fit into /dev/mtd7 (0x0 to 0x800000, "
         "8388608 bytes); nothing erased.\n"},
        {"NOR image into its device", 4, "/dev/mtd1", true, 0x40000, 0, nullptr},
        {"NOR image over its device", 4, "/dev/mtd1", true, 0x40001, 0,
         "image X: 262145 bytes at offset 0x0 do not fit into /dev/mtd1 of 262144 bytes; nothing erased.\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        SelectProfile(stCase.ulProfile);
        int iRet = 0;
        const std::string strOut = CaptureStdout([&] {
            iRet = UPDATE_CheckFlashRoom("X", stCase.pszDev, g_pstPlatformInfo->ulFlashType,
                                         stCase.bImage, stCase.ulLength, stCase.ulFlashOffset);
        });
        EXPECT_EQ(iRet, stCase.pszRefusal ? -1 : 0);
        EXPECT_EQ(strOut, stCase.pszRefusal ? stCase.pszRefusal : "");
    }
    // Nothing was erased or written to find out.
    for (const char *pszDev : {"/dev/mtd4", "/dev/mtd5", "/dev/mtd1"}) {
        PLATFORM_MTD_DESC_S stDesc;
        ASSERT_EQ(PLATFORM_MtdReadDesc(PLATFORM_MapPath(pszDev), &stDesc), 0);
        EXPECT_EQ(stDesc.ulEraseCount + stDesc.ulWriteCount, 0u) << pszDev;
    }
    EXPECT_EQ(ToolCalls(), Lines{});
}

TEST_F(FlashWriterTest, CountMtdAndKillJffs2Gc) {
    // Three partitions below a header line, which must not be counted.
    Write("/proc/mtd",
          "dev:    size   erasesize  name\n"
          "mtd0: 000c0000 00020000 \"uboot\"\n"
          "mtd1: 00080000 00020000 \"env\"\n"
          "mtd2: 00800000 00020000 \"config\"\n");
    EXPECT_EQ(UPDATE_CountMtd(), 3);
    // One killall per partition counted, with the number running from 0 to the count minus one.
    std::string strOut = CaptureStdout([&] { UPDATE_KillJffs2Gc(); });
    EXPECT_EQ(strOut,
              "kill cmd killall -9 jffs2_gcd_mtd0\nkill cmd killall -9 jffs2_gcd_mtd1\n"
              "kill cmd killall -9 jffs2_gcd_mtd2\n");
    EXPECT_EQ(ToolCalls(), (Lines{"/usr/bin/killall [-9] [jffs2_gcd_mtd0]",
                                  "/usr/bin/killall [-9] [jffs2_gcd_mtd1]",
                                  "/usr/bin/killall [-9] [jffs2_gcd_mtd2]"}));
    // Without the file the count is 0, and the reason is printed.
    PLATFORM_Unlink("/proc/mtd");
    strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_CountMtd(), 0); });
    EXPECT_EQ(strOut, "Failed to open No such file or directory\n");
}

TEST_F(FlashWriterTest, SetEnvToFlashThroughTheNvramDriver) {
    NVRAM_ENV_S stEnv{};
    std::snprintf(stEnv.szName, sizeof(stEnv.szName), "sync_mmap");
    std::snprintf(stEnv.szValue, sizeof(stEnv.szValue), "1");
    // /dev/hal_nvram does not exist yet at this point, so the driver cannot be opened. The
    // comparison covers only the start of the message, because the line number at its end changes
    // whenever the source is edited.
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(SetEnvToFlash(&stEnv), -1); });
    EXPECT_EQ(strOut.rfind("open /dev/hal_nvram failed in SetEnvToFlash at line ", 0), 0u)
        << strOut;
    // Once the device file exists, the variable is stored as name=value with a newline.
    Write("/dev/hal_nvram", "");
    EXPECT_EQ(SetEnvToFlash(&stEnv), 0);
    EXPECT_EQ(Read("/dev/hal_nvram"), "sync_mmap=1\n");
}

// ---- the single-image debug mode and the unlock ------------------------------------------------

UPDATE_PARAM_S DebugRequest(uint16_t usType, uint16_t usTrans, uint16_t usPathFlag,
                            const char *pszPath) {
    // Fields not set below stay zero. In the cases that follow, transfer type 0 fetches by TFTP, 1
    // by FTP, and 3 takes the image from a local directory; the path flag is 1 where a path is
    // given. The space in the password shows whether it reaches ftpget as one argument.
    UPDATE_PARAM_S stParam{};
    stParam.UpdateType = usType;
    stParam.TransType = usTrans;
    stParam.PathFlag = usPathFlag;
    stParam.DebugFlag = 1;
    std::snprintf(stParam.remote, sizeof(stParam.remote), "10.1.2.3");
    std::snprintf(stParam.user, sizeof(stParam.user), "admin");
    std::snprintf(stParam.password, sizeof(stParam.password), "s3cret pw");
    std::snprintf(stParam.path, sizeof(stParam.path), "%s", pszPath);
    return stParam;
}

TEST_F(FlashWriterTest, DebugModeFetchesAndWritesOneImage) {
    // The debug mode asks the partition for its room before it writes, which the plain files from
    // SetUp cannot answer.
    EmulatedDevices();
    // The fetch tools are given the mapped path on the host, while nandwrite gets the device path
    // /tmp/uImage. The journal lines below therefore show both kinds.
    const std::string strTmp = PLATFORM_MapPath("/tmp");
    // These 13 bytes are the [-l] [13] of the local case. The 10 in the fetched cases is the
    // length of IMAGE-DATA, which the scripted fetch tools leave behind.
    Write("/data/imgs/program.img", "PROGRAM-IMAGE");
    // The type 0x00a3 contains the bits of the kernel (0x0001), the program (0x0002) and the web
    // image (0x0020), yet only the kernel is fetched and written. An empty journal in the last
    // three rows means that the request ended before any fetch or flash tool ran.
    struct Case {
        const char *pszName;
        UPDATE_PARAM_S stParam;
        int iRet;
        Lines astrJournal;
    } astCases[] = {
        {"uImage by TFTP without a path",
         DebugRequest(0x0001, 0, 0, ""),
         0,
         {"/usr/bin/tftp [-g] [-r] [uImage] [-l] [" + strTmp + "/uImage] [10.1.2.3] [-b] [8192]",
          "/bin/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [10] [-m] [/tmp/uImage]"}},
        {"all writes only the kernel",
         DebugRequest(0x00a3, 0, 0, ""),
         0,
         {"/usr/bin/tftp [-g] [-r] [uImage] [-l] [" + strTmp + "/uImage] [10.1.2.3] [-b] [8192]",
          "/bin/busybox [flash_eraseall] [/dev/mtd4]",
          "/usr/sbin/nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [10] [-m] [/tmp/uImage]"}},
        {"web image by FTP from a server path",
         DebugRequest(0x0020, 1, 1, "fw dir"),
         0,
         {"/usr/bin/ftpget [-u] [admin] [-p] [s3cret pw] [10.1.2.3] [" + strTmp +
              "/activex.img] [fw dir/activex.img]",
          "/bin/busybox [flash_eraseall] [/dev/mtd6]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd6] [-g] [0] [-l] [10] [-m] [/tmp/activex.img]"}},
        {"a local directory needs no fetch",
         DebugRequest(0x0002, 3, 1, "/data/imgs"),
         0,
         {"/bin/busybox [flash_eraseall] [/dev/mtd5]",
          "/usr/sbin/nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [13] [-m] [/data/imgs/program.img]"}},
        {"config is refused before any fetch", DebugRequest(0x0008, 0, 0, ""), -1, {}},
        {"a slave image on a platform without slaves", DebugRequest(0x0100, 0, 0, ""), -1, {}},
        {"a missing local image is never written",
         DebugRequest(0x0004, 3, 1, "/data/none"),
         -1,
         {}},
    };
    for (auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        ClearToolCalls();
        Log().Restart();
        ClearPauses();
        int iRet;
        const std::string strOut =
            CaptureStdout([&] { iRet = UPDATE_DebugUpdate(&stCase.stParam); });
        EXPECT_EQ(iRet, stCase.iRet);
        Lines astrJournal;
        for (const auto &strLine : ToolCalls()) {
            // Calls that stop applications are left out, so that the result of a row does not
            // depend on which debug write came first in the process.
            if (strLine.find("killall") == std::string::npos) astrJournal.push_back(strLine);
        }
        EXPECT_EQ(astrJournal, stCase.astrJournal);
        std::string strLog = Log().Text();
        if (stCase.stParam.UpdateType == 0x0008 || stCase.stParam.UpdateType == 0x0100) {
            EXPECT_EQ(strOut, "not support this type, please check you param!\n");
        }
        // Only a successful fetch logs both its start and its end; a local image has nothing to
        // load.
        if (stCase.stParam.TransType != 3 && iRet == 0) {
            EXPECT_NE(strLog.find("loadinging....\n"), std::string::npos);
            EXPECT_NE(strLog.find("loading done!\n"), std::string::npos);
            // The log never shows the password.
            EXPECT_EQ(strLog.find("s3cret"), std::string::npos);
            EXPECT_EQ(strOut.find("loading"), std::string::npos);
        }
        // The request fails when the size of the image is asked for, so the message names the
        // complete path, with the file name that belongs to type 0x0004.
        if (std::string(stCase.stParam.path) == "/data/none") {
            EXPECT_NE(strOut.find("can not get the size of image file /data/none/u-boot.bin"),
                      std::string::npos)
                << strOut;
        }
    }
}

// The debug mode's image must fit the good blocks of its partition, its last page filled up,
// before the partition is erased; a bad block anywhere in the partition takes its room away.
TEST_F(FlashWriterTest, DebugModeAdmitsOnlyAnImageThatFitsTheGoodBlocks) {
    // Two limits are tried from both sides: eight good blocks with 0x100000 bytes, and seven with
    // 0xE0000 once the last block is bad. One byte more than 0x100000 needs 513 pages, or 1050624
    // bytes. A size of 0xE0000 - 2047 only just begins the last page, is rounded up to 0xE0000 and
    // still fits.
    struct Case {
        size_t ulSize;
        std::vector<uint32_t> aulBad;
        bool bFits;
        const char *pszMessage;
    } astCases[] = {
        {0x100000, {}, true, ""},
        {0x100001,
         {},
         false,
         "image program.img: 1048577 bytes (1050624 with the last page filled) do not fit into /dev/mtd5, "
         "which has 1048576 bytes in 8 good blocks (0 bad); nothing erased.\n"},
        {0xE0000, {0xE0000}, true, ""},
        {0xE0000 - 2047, {0xE0000}, true, ""},
        {0xE0001,
         {0xE0000},
         false,
         "image program.img: 917505 bytes (919552 with the last page filled) do not fit into /dev/mtd5, "
         "which has 917504 bytes in 7 good blocks (1 bad); nothing erased.\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.ulSize);
        // Creates the partitions again for each row, so that the bad block of one row does not
        // reduce the room of another.
        EmulatedDevices(stCase.aulBad);
        std::string strImage = Package("/data/imgs/program.img", stCase.ulSize);
        UPDATE_PARAM_S stParam = DebugRequest(0x0002, 3, 1, "/data/imgs");
        ClearToolCalls();
        int iRet;
        const std::string strOut = CaptureStdout([&] { iRet = UPDATE_DebugUpdate(&stParam); });
        if (stCase.bFits) {
            EXPECT_EQ(iRet, 0) << strOut;
            // Erased and written once (the scripted tool copies straight, so the bad block lies
            // after the image here; the recorder's own tool and its skipping are tested on the
            // simulated recorder).
            // The flash tools only: the process's first debug write also stops the applications.
            Lines astCalls;
            for (const std::string &strCall : ToolCalls())
                if (strCall.rfind("/usr/bin/killall", 0) != 0) astCalls.push_back(strCall);
            // One erase and one nandwrite; a retry would add two more calls.
            EXPECT_EQ(astCalls.size(), 2u) << ::testing::PrintToString(astCalls);
            // Compares the complete image, up to the last byte of the room it was admitted to.
            EXPECT_EQ(Flash("/dev/mtd5", 0, stCase.ulSize), strImage);
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_NE(strOut.find(stCase.pszMessage), std::string::npos) << strOut;
            EXPECT_EQ(ToolCalls(), Lines{});  // neither erased nor written
            EXPECT_EQ(strOut.find("Begin write flash"), std::string::npos);
        }
    }
}

TEST_F(FlashWriterTest, DebugModeFetchAttempts) {
    EmulatedDevices();
    UPDATE_PARAM_S stParam = DebugRequest(0x0001, 0, 0, "");
    // Two failed fetches and a good one, which is the last attempt allowed. The scripted tool
    // leaves an image file even when it fails, so it is the exit status that makes the debug mode
    // try again, not a missing file.
    Statuses("tftp", "1 1 0");
    EXPECT_EQ(UPDATE_DebugUpdate(&stParam), 0);
    EXPECT_EQ(Pauses(), (std::vector<unsigned long long>{1000000, 1000000}));
    EXPECT_NE(Log().Text().find("loading done!"), std::string::npos);

    ClearToolCalls();
    ClearPauses();
    // Three failures use up all the attempts, and the request ends with -1.
    Statuses("tftp", "1 1 1");
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_DebugUpdate(&stParam), -1); });
    EXPECT_NE(strOut.find("load image file failed! please try again!\n"), std::string::npos);
    size_t ulFetches = 0;
    for (const auto &strLine : ToolCalls()) {
        // After a failed load the partition must keep its contents, although an image file from
        // the failed attempts exists.
        EXPECT_EQ(strLine.find("flash_eraseall"), std::string::npos);
        ulFetches += strLine.rfind("/usr/bin/tftp", 0) == 0;
    }
    EXPECT_EQ(ulFetches, 3u);
}

TEST_F(FlashWriterTest, UnlockOnNorOnly) {
    PLATFORM_MTD_DESC_S stDesc;
    stDesc.bNand = false;
    stDesc.ulSize = 0x80000;
    stDesc.ulEraseSize = 0x10000;
    // A single locked range, given as offset and length, that covers the whole chip. The number of
    // ranges left tells whether the unlock took place.
    stDesc.astLocked = {{0, 0x80000}};
    std::string strHost = PLATFORM_MapPath("/dev/mtd0");
    PLATFORM_MkdirAll("/dev", 0755);
    ASSERT_EQ(PLATFORM_MtdCreateEmulated(strHost, stDesc), 0);
    // The order of the rows matters: the unlock changes the stored descriptor, and the NAND row
    // has to find the range still locked to show that it was left alone.
    struct Case {
        uint32_t ulProfile;
        std::string strOut;
        size_t ulLockedAfter;
    } astCases[] = {{0, "", 1}, {4, "unlock flash success!\n", 0}};
    for (const auto &stCase : astCases) {
        SelectProfile(stCase.ulProfile);
        StdoutCapture stCapture;
        UPDATE_UnlockFlash();
        EXPECT_EQ(stCapture.Text(), stCase.strOut);
        PLATFORM_MTD_DESC_S stAfter;
        ASSERT_EQ(PLATFORM_MtdReadDesc(strHost, &stAfter), 0);
        EXPECT_EQ(stAfter.astLocked.size(), stCase.ulLockedAfter);
    }
    // Removes both the device file and its descriptor. Profile 4 is still selected from the last
    // row, so the unlock tries to open the device and reports the failure.
    unlink(strHost.c_str());
    unlink(PLATFORM_MtdDescPath(strHost).c_str());
    StdoutCapture stCapture;
    UPDATE_UnlockFlash();
    EXPECT_EQ(stCapture.Text(), "failed to open /dev/mtd0, error No such file or directory!\n");
}

}  // namespace
