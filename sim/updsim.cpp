// updsim: creates simulated recorders, runs an updater on one, and reads back what it did.
// See docs/simulator.md.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/exec.h"
#include "platform/device.h"
#include "platform/io.h"
#include "platform/journal.h"
#include "platform/mtd_emu.h"
#include "platform/programs.h"
#include "sim/simboot.h"
#include "sim/simenv.h"
#include "sim/simlib.h"

// Dispatches one subcommand per call over a directory that stands for a recorder's root. Creating
// fills it with flash images, /proc files and tool links, and leaves sim/journal.log as the mark
// the other commands look for. Running enters fresh namespaces and forks an init, which forks the
// updater while the outer process waits against a deadline. The commands then share files below
// sim: init.log takes the signals the init received, and run.pid leads a joining run to the init.
// Setup errors end through Die with 2, while failures inside the namespaces end through NsExit
// with 125 or 127.
extern char **environ;

namespace {

// The text is not a printf format: only the first "%s" is replaced, so percent signs inside the
// argument print as they are. Die("%s wants a value", "--exe") gives "updsim: --exe wants a value"
// and exit status 2, the status main also returns for wrong usage.
[[noreturn]] void Die(const char *pszFmt, const std::string &strArg = "") {
    // The message holds at most one "%s", replaced by the argument.
    std::string strMsg = pszFmt;
    size_t ulPos = strMsg.find("%s");
    if (ulPos != std::string::npos) strMsg.replace(ulPos, 2, strArg);
    std::fprintf(stderr, "updsim: %s\n", strMsg.c_str());
    std::exit(2);
}

// readlink does not terminate its result, so one byte of the buffer is held back for the '\0'. For
// /opt/sim/updsim the result is /opt/sim, where Create looks for the programs it links into a
// recorder. If the link can't be read, "." stands in for the folder.
std::string SelfDir() {
    char szBuf[PATH_MAX];
    ssize_t iLen = ::readlink("/proc/self/exe", szBuf, sizeof(szBuf) - 1);
    if (iLen <= 0) return ".";
    szBuf[iLen] = '\0';
    std::string str = szBuf;
    return str.substr(0, str.rfind('/'));
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string &strPath) {
    struct stat stStat {};
    return ::lstat(strPath.c_str(), &stStat) == 0;
}

// Creates each prefix that ends at a slash and then the whole path: "/a/b" makes "/a" and "/a/b".
// Starting at 1 steps over the leading slash, and an empty path makes nothing. EEXIST is accepted,
// so the call can be repeated over a tree that is partly there.
void MkdirAll(const std::string &strPath) {
    for (size_t ulPos = 1; ulPos <= strPath.size(); ++ulPos) {
        // The end of the string counts as a separator, which is what creates the last component
        // when the path has no trailing slash.
        if (ulPos != strPath.size() && strPath[ulPos] != '/') continue;
        std::string strPart = strPath.substr(0, ulPos);
        if (::mkdir(strPart.c_str(), 0755) != 0 && errno != EEXIST)
            Die("cannot create %s", strPart);
    }
}

void WriteOrDie(const std::string &strPath, const std::string &strData, unsigned uMode = 0644) {
    if (SIM_WriteFile(strPath, strData, uMode) != 0) Die("cannot write %s", strPath);
}

// The source is read in full before the target is removed. Removing the target first gives the
// copy a new inode: a symbolic link there is replaced instead of followed, and a program still
// running from the old file does not block the write. The closing chmod sets the mode exactly,
// whatever the umask took away at creation.
void CopyFileOrDie(const std::string &strFrom, const std::string &strTo, unsigned uMode) {
    std::string strData;
    if (SIM_ReadFile(strFrom, &strData) != 0) Die("cannot read %s", strFrom);
    ::unlink(strTo.c_str());
    WriteOrDie(strTo, strData, uMode);
    ::chmod(strTo.c_str(), uMode);
}

// symlink fails with EEXIST on an existing name, hence the unlink; a later link of the same name
// therefore replaces an earlier one, which Create relies on. The target is stored as given, and a
// relative one is resolved from the folder that holds the link.
void SymlinkOrDie(const std::string &strTarget, const std::string &strLink) {
    ::unlink(strLink.c_str());
    if (::symlink(strTarget.c_str(), strLink.c_str()) != 0) Die("cannot link %s", strLink);
}

// realpath needs an existing path and resolves links and "..", so "/tmp/.." comes back as "/". The
// comparisons with "/" in Create and CmdRun depend on that.
std::string Canonical(const std::string &strPath) {
    char szBuf[PATH_MAX];
    if (::realpath(strPath.c_str(), szBuf) == nullptr) Die("no such directory: %s", strPath);
    return szBuf;
}

// "mtd3" or "/dev/mtd3" -> "/dev/mtd3"
std::string DevPathOf(const std::string &strName) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (strName.rfind("/dev/", 0) == 0) return strName;
    return "/dev/" + strName;
}

// ---- create ------------------------------------------------------------------------------------

// The busybox applets linked into a recorder, where a busybox system installs them. The device
// tools that must not act on this machine (killall, reboot, mount, umount, halt, poweroff, init,
// kill...) are not among them: stand-ins take their places.
struct BusyboxLink {
    // One install folder with the names to link there, separated by single blanks; Create splits
    // them.
    const char *pszDir;
    const char *pszNames;
};
const BusyboxLink g_astBusybox[] = {
    {"/bin",
     "sh ash cat chmod cp date dd df echo egrep false fgrep grep gunzip gzip hostname ln "
     "ls mkdir mktemp mv pidof printf ps pwd rm rmdir sed sleep stat sync tar touch true "
     "uname usleep zcat"},
    {"/usr/bin",
     "[ [[ awk basename cmp crc32 cut diff dirname du env expr find free ftpget "
     "ftpput head hexdump md5sum od seq sort tail tee test tftp tr uniq unzip wc "
     "wget which xargs xxd yes"},
};

// What CmdCreate gathers before anything touches the disk. The defaults stand for options not
// given, so a bare create still yields a complete recorder.
struct CreateOpts {
    unsigned uProfile = 0;
    std::string strBoardType = "BRD-A100";
    bool bBoardNewline = true;
    std::string strPub = "R1010P01";
    std::string strInner = "IN1.0.0.1";
    std::string strBuildDate = "2024-01-01";
    std::string strBuildTime = "12:00:00";
    // A separate flag, because an empty --version-text is a valid request and has to differ from
    // no option at all. bCmdline does the same for the kernel command line.
    bool bVersionText = false;
    std::string strVersionText;
    std::string strUbootRev = "2010.06-r1";
    bool bCmdline = false;
    std::string strCmdline;
    std::string strNvram =
        "DEVICE_SERIAL_NUMBER=SIM0000000001\nMAC_ADDRESS=00:11:22:33:44:55\n"
        "BOARD_SERIAL_NUMBER=BSN0000000001\n";
    std::string strDevcapFile;
    std::string strExe;  // host updater to install at /bin/update
    bool bNoExe = false;
    // Matched as exact strings against the paths Create is about to make, so "/proc/mtd" works and
    // another spelling of the same path does not.
    std::set<std::string> setOmit;  // device paths not to create
    std::map<std::string, PLATFORM_MTD_DESC_S>
        mapFlashExtra;  // per device: bad blocks, locks, faults
    std::map<std::string, std::string> mapToolStatus;
    std::vector<std::pair<std::string, std::string>> astTools;  // device path, host program
};

const char *const g_pszDefaultDevcap =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DevCap>\n"
    "  <ACustomCfg SupportLanguage=\"3\"/>\n"
    "  <CurLanguage>1</CurLanguage>\n"
    "</DevCap>\n";

// Writes 0xFF throughout, the state of erased flash. It goes in pieces of at most 1 MiB at
// explicit offsets: a size of 0x180000 takes one piece of 0x100000 and one of 0x80000. A size of 0
// leaves an empty file.
void FillErased(const std::string &strPath, uint32_t ulSize) {
    int iFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd < 0) Die("cannot create %s", strPath);
    static std::string s_strBlock(1 << 20, '\xff');
    for (uint32_t ulDone = 0; ulDone < ulSize;) {
        size_t ulChunk = std::min<size_t>(s_strBlock.size(), ulSize - ulDone);
        if (!PLATFORM_PwriteFull(iFd, s_strBlock.data(), ulChunk, ulDone))
            Die("cannot fill %s", strPath);
        ulDone += static_cast<uint32_t>(ulChunk);
    }
    ::close(iFd);
}

// "mtd3:0x40000" -> device path and value
std::pair<std::string, std::string> SplitDevArg(const std::string &strArg, const char *pszOpt) {
    // Only the first colon separates, so the value may hold further colons or be empty; checking
    // it is left to the caller. A missing colon or an empty device name ends the program.
    size_t ulColon = strArg.find(':');
    if (ulColon == std::string::npos || ulColon == 0) Die("%s wants mtdN:VALUE", pszOpt);
    return {DevPathOf(strArg.substr(0, ulColon)), strArg.substr(ulColon + 1)};
}

// The upper bound keeps the cast lossless: 4294967295 passes, 4294967296 is refused instead of
// wrapping to 0.
uint32_t NumberOrDie(const std::string &strText, const char *pszWhat) {
    uint64_t ull = 0;
    if (!PLATFORM_ParseNumber(strText, &ull) || ull > 0xFFFFFFFFULL)
        Die("bad number for %s", pszWhat);
    return static_cast<uint32_t>(ull);
}

int Create(const std::string &strDirArg, const CreateOpts &stOpts) {
    SIM_LAYOUT_S stLayout;
    if (SIM_GetLayout(stOpts.uProfile, &stLayout) != 0) {
        Die("unknown platform profile %s", std::to_string(stOpts.uProfile));
    }
    // Checked before the first directory is made, so a mistyped device name leaves nothing behind.
    // Devices that are not MTD are refused too, since no flash description is written for them
    // further down.
    for (const auto &[strDev, stExtra] : stOpts.mapFlashExtra) {
        bool bFound = false;
        for (const auto &stDev : stLayout.astDevice)
            bFound = bFound || (stDev.bMtd && stDev.strDevPath == strDev);
        if (!bFound) Die("the profile has no flash device %s", strDev);
    }
    // The directory has to exist before realpath can resolve it, and the comparison with "/" is
    // meaningful only on the resolved path. Nothing has been written below the root at this point.
    MkdirAll(strDirArg);
    std::string strRoot = Canonical(strDirArg);
    if (strRoot == "/") Die("refusing to make / a recorder");
    std::string strSelf = SelfDir();

    for (const char *pszDir :
         {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/tmp", "/var/log", "/var/runtime/log",
          "/var/devcap", "/proc/rmc", "/dev", "/mnt/mtd", "/sim/files", "/sim/status"}) {
        MkdirAll(strRoot + pszDir);
    }
    // Files go through here so that --no-proc and --no-file can suppress them by their device
    // path.
    auto put = [&](const std::string &strDevPath, const std::string &strData) {
        if (stOpts.setOmit.count(strDevPath)) return;
        WriteOrDie(strRoot + strDevPath, strData);
    };

    // The nvram driver's node: a plain file, which the nvram access code emulates.
    put("/dev/hal_nvram", "");

    // Vendor /proc files.
    put("/proc/board_type", stOpts.strBoardType + (stOpts.bBoardNewline ? "\n" : ""));
    put("/proc/uboot_rev", stOpts.strUbootRev + "\n");
    std::string strCmdline =
        stOpts.bCmdline ? stOpts.strCmdline
                        : (stLayout.ulFlashType == 1
                               ? "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=jffs2"
                               : "console=ttyS0,115200 root=/dev/mtdblock5 rootfstype=yaffs2");
    put("/proc/cmdline", strCmdline + "\n");
    put("/proc/nvram", stOpts.strNvram);
    put("/proc/rmc/test", "");
    put("/proc/mtd", SIM_FormatProcMtd(stLayout));

    // Installed firmware.
    put("/.version", stOpts.bVersionText
                         ? stOpts.strVersionText
                         : "PUB:" + stOpts.strPub + "\nINN:" + stOpts.strInner +
                               "\nBUILD:" + stOpts.strBuildDate + " " + stOpts.strBuildTime + "\n");
    // Tested here as well as in put, because the branch with a file given by the user copies it
    // directly and does not pass through put.
    if (!stOpts.setOmit.count("/var/devcap/devcap.xml")) {
        if (stOpts.strDevcapFile.empty()) {
            put("/var/devcap/devcap.xml", g_pszDefaultDevcap);
        } else {
            CopyFileOrDie(stOpts.strDevcapFile, strRoot + "/var/devcap/devcap.xml", 0644);
        }
    }

    // Flash.
    for (const auto &stDev : stLayout.astDevice) {
        if (stOpts.setOmit.count(stDev.strDevPath)) continue;
        // Devices without MTD access are plain files in the erased state, with no description to
        // keep.
        if (!stDev.bMtd) {
            FillErased(strRoot + stDev.strDevPath, stDev.ulSize);
            continue;
        }
        PLATFORM_MTD_DESC_S stDesc;
        // The user's faults, locks and bad blocks form the base, and the geometry from the profile
        // is laid over them. The profile therefore always decides type, sizes and page size, and
        // CmdCreate refuses those keys in --sidecar.
        auto it = stOpts.mapFlashExtra.find(stDev.strDevPath);
        if (it != stOpts.mapFlashExtra.end()) stDesc = it->second;
        stDesc.bNand = stLayout.ulFlashType != 1;
        stDesc.ulSize = stDev.ulSize;
        stDesc.ulEraseSize = stDev.ulEraseSize;
        stDesc.ulWriteSize = stLayout.ulFlashType == 1 ? 1 : 2048;
        // A bad block is named by the offset of its first byte. With an erase size of 0x20000,
        // 0x40000 is accepted on a large enough device and 0x30000 is not. Readback with
        // --skip-bad compares block starts for equality and would miss an offset in the middle of
        // a block.
        for (uint32_t ulBad : stDesc.aulBadBlocks) {
            if (ulBad % stDev.ulEraseSize != 0 || ulBad >= stDev.ulSize) {
                Die("bad block offset outside the erase blocks of %s", stDev.strDevPath);
            }
        }
        if (PLATFORM_MtdCreateEmulated(strRoot + stDev.strDevPath, stDesc) != 0) {
            Die("cannot create the flash device %s", stDev.strDevPath);
        }
    }

    // Userland: busybox applets, stand-ins, the updater.
    std::string strBusybox = Exists("/bin/busybox") ? "/bin/busybox" : "/usr/bin/busybox";
    if (!Exists(strBusybox)) Die("busybox is not installed on this machine");
    // A device's busybox carries the flash applets (the debug mode's tool host); this machine's
    // does not, so the recorder gets the wrapper that adds them when it is built.
    std::string strFlashBusybox = SelfDir() + "/updsim-busybox";
    // The applet links below all lead through this one name, so the choice between the wrapper and
    // the machine's own busybox is made only here.
    SymlinkOrDie(Exists(strFlashBusybox) ? strFlashBusybox : strBusybox, strRoot + "/bin/busybox");
    for (const auto &stLink : g_astBusybox) {
        for (const auto &strName : FUNC_SplitWords(stLink.pszNames, " ")) {
            std::string strDev = std::string(stLink.pszDir) + "/" + strName;
            if (stOpts.setOmit.count(strDev)) continue;
            // Relative targets keep the links inside the recorder: from /bin and from /usr/bin
            // both lead to the recorder's own bin/busybox, wherever its directory lies on the
            // machine.
            SymlinkOrDie(std::string(stLink.pszDir) == "/bin" ? "busybox" : "../../bin/busybox",
                         strRoot + strDev);
        }
    }
    std::string strTool = strSelf + "/updsim-tool";
    if (!Exists(strTool)) Die("stand-in program %s is missing", strTool);
    // popen hands the text to a shell, so the path is quoted in case it contains blanks or other
    // special characters.
    FILE *pList = ::popen((PLATFORM_QuoteWord(strTool) + " --list").c_str(), "r");
    if (pList == nullptr) Die("cannot list the stand-ins of %s", strTool);
    char szLine[512];
    while (std::fgets(szLine, sizeof(szLine), pList)) {
        std::vector<std::string> astr = PLATFORM_SplitJournalLine(szLine);
        // A usable line has exactly two fields, the second an absolute device path; other lines
        // are passed over.
        if (astr.size() != 2 || astr[1].empty() || astr[1][0] != '/') continue;
        MkdirAll(strRoot + astr[1].substr(0, astr[1].rfind('/')));
        SymlinkOrDie(strTool, strRoot + astr[1]);
    }
    // The exit status is known only after the output has been read to its end. A listing that
    // failed halfway would otherwise pass for a short but complete one.
    if (::pclose(pList) != 0) Die("%s --list failed", strTool);
    for (const auto &[strDev, strHost] : stOpts.astTools) {
        MkdirAll(strRoot + strDev.substr(0, strDev.rfind('/')));
        SymlinkOrDie(Canonical(strHost), strRoot + strDev);
    }
    for (const auto &[strName, strStatus] : stOpts.mapToolStatus) {
        WriteOrDie(strRoot + "/sim/status/" + strName, strStatus + "\n");
    }
    if (!stOpts.bNoExe) {
        // The updater beside the simulator's folder is optional: when it is missing, the recorder
        // is simply created without one. A path named with --exe must exist.
        std::string strExe = stOpts.strExe.empty() ? strSelf + "/../update" : stOpts.strExe;
        if (Exists(strExe)) {
            CopyFileOrDie(strExe, strRoot + "/bin/update", 0755);
        } else if (!stOpts.strExe.empty()) {
            Die("no updater at %s", strExe);
        }
    }

    // The simulator's own records.
    for (const char *pszLog : {"/sim/journal.log", "/sim/sleeps.log", "/sim/init.log",
                               "/sim/files/index.log", "/sim/flash.log"}) {
        // Starts the logs empty, also when a recorder is created again over an old one. The
        // journal doubles as the mark of a recorder, so in a new directory a create that dies in
        // the steps above leaves none, and run refuses the directory.
        WriteOrDie(strRoot + pszLog, "");
    }
    WriteOrDie(strRoot + "/sim/profile", std::to_string(stOpts.uProfile) + "\n");
    std::printf("%s\n", strRoot.c_str());
    return 0;
}

int CmdCreate(int argc, char **argv) {
    if (argc < 1) Die("create wants a directory");
    std::string strDir = argv[0];
    CreateOpts stOpts;
    for (int i = 1; i < argc; ++i) {
        std::string strOpt = argv[i];
        // Takes the next word and moves the loop's index past it, so the word is not read as an
        // option in the next round. Each call consumes one word, so a branch has to call it
        // exactly once per value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("%s wants a value", strOpt);
            return argv[++i];
        };
        if (strOpt == "--profile") stOpts.uProfile = NumberOrDie(value(), "--profile");
        else if (strOpt == "--board-type") stOpts.strBoardType = value();
        else if (strOpt == "--no-board-newline") stOpts.bBoardNewline = false;
        else if (strOpt == "--version") stOpts.strPub = value();
        else if (strOpt == "--inner") stOpts.strInner = value();
        else if (strOpt == "--build-date") stOpts.strBuildDate = value();
        else if (strOpt == "--build-time") stOpts.strBuildTime = value();
        else if (strOpt == "--version-text") {
            stOpts.bVersionText = true;
            stOpts.strVersionText = value();
        } else if (strOpt == "--uboot-rev") stOpts.strUbootRev = value();
        else if (strOpt == "--cmdline") {
            stOpts.bCmdline = true;
            stOpts.strCmdline = value();
        } else if (strOpt == "--nvram") stOpts.strNvram = value();
        else if (strOpt == "--devcap") stOpts.strDevcapFile = value();
        else if (strOpt == "--exe") stOpts.strExe = value();
        else if (strOpt == "--no-exe") stOpts.bNoExe = true;
        else if (strOpt == "--no-proc") {
            std::string strName = value();
            // "mtd" becomes "/proc/mtd", while a name that starts with a slash is taken as a full
            // device path.
            stOpts.setOmit.insert(strName[0] == '/' ? strName : "/proc/" + strName);
        } else if (strOpt == "--no-file") {
            std::string strName = value();
            if (strName.empty() || strName[0] != '/') Die("--no-file wants a device path");
            stOpts.setOmit.insert(strName);
        } else if (strOpt == "--badblock") {
            auto [strDev, strValue] = SplitDevArg(value(), "--badblock");
            // Indexing the map creates the device's description on first use, so several options
            // for the same device add up in one entry. Whether the device exists is checked later
            // in Create, once the profile is known.
            stOpts.mapFlashExtra[strDev].aulBadBlocks.push_back(
                NumberOrDie(strValue, "--badblock"));
        } else if (strOpt == "--lock") {
            auto [strDev, strValue] = SplitDevArg(value(), "--lock");
            // "mtd3:0x20000+0x40000" locks 0x40000 bytes from offset 0x20000; both numbers must
            // fit 32 bits.
            size_t ulPlus = strValue.find('+');
            if (ulPlus == std::string::npos) Die("--lock wants mtdN:OFFSET+LENGTH");
            uint32_t ulOff = NumberOrDie(strValue.substr(0, ulPlus), "--lock");
            uint32_t ulLen = NumberOrDie(strValue.substr(ulPlus + 1), "--lock");
            stOpts.mapFlashExtra[strDev].astLocked.emplace_back(ulOff, ulLen);
        } else if (strOpt == "--fail-erase" || strOpt == "--fail-write") {
            auto [strDev, strValue] = SplitDevArg(value(), strOpt.c_str());
            uint32_t ulNth = NumberOrDie(strValue, strOpt.c_str());
            if (ulNth == 0) Die("%s counts from 1", strOpt);
            if (strOpt == "--fail-erase") stOpts.mapFlashExtra[strDev].ulFailErase = ulNth;
            else stOpts.mapFlashExtra[strDev].ulFailWrite = ulNth;
        } else if (strOpt == "--sidecar") {
            // Any further key of the flash description, e.g. mtd3:stuck=0+4096.
            auto [strDev, strValue] = SplitDevArg(value(), "--sidecar");
            size_t ulEq = strValue.find('=');
            // These keys come from the profile, and Create sets them after the user's values.
            // Accepting them here would drop the given value without a word.
            static const std::set<std::string> s_setOwn = {"type", "size", "erasesize",
                                                           "writesize"};
            if (ulEq == std::string::npos || ulEq == 0 ||
                strValue.find('\n') != std::string::npos ||
                s_setOwn.count(strValue.substr(0, ulEq))) {
                Die("--sidecar wants mtdN:KEY=VALUE (not type, size, erasesize, writesize)");
            }
            if (!PLATFORM_MtdSetDescKey(&stOpts.mapFlashExtra[strDev], strValue.substr(0, ulEq),
                                        strValue.substr(ulEq + 1))) {
                Die("--sidecar: bad value in %s", strValue);
            }
        } else if (strOpt == "--tool-exit") {
            std::string strArg = value();
            size_t ulEq = strArg.find('=');
            // The name becomes a file name in /sim/status, so a slash in it is refused.
            if (ulEq == std::string::npos || ulEq == 0 || strArg.find('/') != std::string::npos) {
                Die("--tool-exit wants NAME=STATUS");
            }
            // An exit status has 8 bits. The number is only checked here; the text itself is kept
            // and written to the status file.
            if (NumberOrDie(strArg.substr(ulEq + 1), "--tool-exit") > 255)
                Die("exit status above 255");
            stOpts.mapToolStatus[strArg.substr(0, ulEq)] = strArg.substr(ulEq + 1);
        } else if (strOpt == "--tool") {
            std::string strArg = value();
            size_t ulEq = strArg.find('=');
            // Split at the first '=', so the host path may contain more of them. Its existence is
            // tested only in Create, when the link is made.
            if (ulEq == std::string::npos || strArg[0] != '/') Die("--tool wants DEVPATH=HOSTPATH");
            stOpts.astTools.emplace_back(strArg.substr(0, ulEq), strArg.substr(ulEq + 1));
        } else {
            Die("unknown option %s", strOpt);
        }
    }
    // An existing directory is accepted and filled over. stat follows links where Exists does not,
    // so a link to a directory passes while a dangling link or a plain file is refused.
    if (Exists(strDir)) {
        std::string strProbe = strDir + "/sim";
        struct stat stStat {};
        if (::stat(strDir.c_str(), &stStat) != 0 || !S_ISDIR(stStat.st_mode))
            Die("%s is not a directory", strDir);
    }
    return Create(strDir, stOpts);
}

// ---- run ---------------------------------------------------------------------------------------

struct RunOpts {
    // Filled by CmdRun and passed on to RunInit and ExecUpdater, which work on their copy after
    // the fork. strRoot is already canonical by then; strExe is a device path and is mapped below
    // it just before the exec.
    std::string strRoot;
    std::string strNetns;
    bool bJoin = false;
    std::string strExe = "/bin/update";
    std::string strInstall;
    std::string strArgv0;  // default: "update" for /bin/update, else the device path run
    std::string strStdin;
    unsigned uTimeout = 300;
    // Kept as text because it goes unchanged into the updater's environment; CmdRun checks that it
    // is a number from 0 to 1.
    std::string strSleepScale = "0.01";
    uint64_t ullFileSizeLimit = 0;  // 0: none
    uint64_t ullTmpSize = 0;        // a tmpfs of this many bytes on /tmp; 0: none
    std::vector<std::string> astrEnv;
    std::vector<std::string> astrWords;
};

// The signals the stand-in init records (every one a process may send it and it can catch).
const int g_aiInitSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,  SIGUSR2, SIGPIPE,  SIGALRM,
                               SIGTERM, SIGCONT,   SIGTSTP, SIGTTIN,  SIGTTOU, SIGURG,   SIGXCPU,
                               SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGPWR,  SIGSTKFLT};

// Empty on purpose: what counts is that a handler is installed. Once RunInit has blocked the
// signals they are fetched by sigwaitinfo and this is not entered.
void NoteSignal(int) {}

// Ends a process of the recorder's namespaces straight away: no exit handlers, and no sanitizer
// leak check (which cannot stop the world from a namespace's init).
[[noreturn]] void NsExit(int iStatus) {
    ::syscall(SYS_exit_group, iStatus);
    // exit_group does not return, but the compiler can't know that of a syscall, and a noreturn
    // function must not run off its end.
    __builtin_unreachable();
}

// The text goes out in a single write because the kernel accepts a user or group map only once per
// namespace; a map written in pieces would be refused at the second one.
void WriteMap(const char *pszFile, const std::string &strText) {
    int iFd = ::open(pszFile, O_WRONLY | O_CLOEXEC);
    if (iFd < 0 || ::write(iFd, strText.data(), strText.size()) < 0) {
        Die("cannot write %s", pszFile);
    }
    ::close(iFd);
}

// Turns a freshly forked child into the program under test, for a normal run from the init and for
// a joined one from JoinRun. It does not return: a step that fails ends the child with 127, the
// status shells use for a command they can't run.
[[noreturn]] void ExecUpdater(const RunOpts &stOpts) {
    sigset_t stEmpty;
    sigemptyset(&stEmpty);
    // Ignored signals and the blocked mask survive execve. Without resetting both, the updater
    // would start with the init's mask and not react to a SIGTERM, for example.
    for (int iSig : g_aiInitSignals) ::signal(iSig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &stEmpty, nullptr);
    if (!stOpts.strStdin.empty()) {
        int iFd = ::open(stOpts.strStdin.c_str(), O_RDONLY);
        if (iFd < 0 || ::dup2(iFd, STDIN_FILENO) < 0) {
            std::fprintf(stderr, "updsim: cannot open %s\n", stOpts.strStdin.c_str());
            NsExit(127);
        }
        // If descriptor 0 was closed, open may return 0 itself; dup2 then changes nothing, and
        // closing it would take the new stdin away.
        if (iFd != STDIN_FILENO) ::close(iFd);
    }
    if (::chdir(stOpts.strRoot.c_str()) != 0) NsExit(127);
    if (stOpts.ullFileSizeLimit != 0) {
        // No file of the program or its children grows beyond the limit, as on a full /tmp.
        struct rlimit stLimit {};
        // Soft and hard limit are set alike, and children inherit them. A write past the limit
        // raises SIGXFSZ, or fails with EFBIG where that signal is ignored.
        stLimit.rlim_cur = stLimit.rlim_max = static_cast<rlim_t>(stOpts.ullFileSizeLimit);
        if (::setrlimit(RLIMIT_FSIZE, &stLimit) != 0) NsExit(127);
    }
    std::vector<std::string> astrEnv;
    for (char **pp = environ; pp && *pp; ++pp) {
        std::string strVar = *pp;
        std::string strKey = strVar.substr(0, strVar.find('='));
        // Left out of the copy because they are set anew below. With two entries of one name, a
        // lookup would find the inherited one first.
        if (strKey == "PATH" || strKey == "UPDATE_DEVICE_ROOT" ||
            strKey == "UPDATE_SIM_SLEEP_SCALE") {
            continue;
        }
        astrEnv.push_back(strVar);
    }
    const std::string &r = stOpts.strRoot;
    astrEnv.push_back("UPDATE_DEVICE_ROOT=" + r);
    astrEnv.push_back("PATH=" + PLATFORM_ToolPath(r));
    astrEnv.push_back("UPDATE_SIM_SLEEP_SCALE=" + stOpts.strSleepScale);
    for (const auto &strVar : stOpts.astrEnv) astrEnv.push_back(strVar);
    std::vector<char *> apszEnv = PLATFORM_Argv(astrEnv);
    // The name the program sees is independent of the file executed, so --argv0 can present the
    // same binary under another name.
    std::vector<std::string> astrArgv{stOpts.strArgv0};
    for (const auto &str : stOpts.astrWords) astrArgv.push_back(str);
    std::vector<char *> apszArgv = PLATFORM_Argv(astrArgv);
    std::string strHost = PLATFORM_MapPathUnder(r, stOpts.strExe);
    // A benchmark's time record (sim/times.log, see platform/mtd_emu.cpp): the program's start,
    // on the clock of the flash operations there.
    if (::access((r + "/sim/times.log").c_str(), F_OK) == 0) {
        struct timespec stNow {};
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        char szLine[64];
        std::snprintf(szLine, sizeof(szLine), "%lld.%09ld start\n",
                      static_cast<long long>(stNow.tv_sec), stNow.tv_nsec);
        PLATFORM_AppendLocked(r + "/sim/times.log", szLine);
    }
    ::execve(strHost.c_str(), apszArgv.data(), apszEnv.data());
    // Reached only when execve failed, since on success this code no longer exists in the process.
    std::fprintf(stderr, "updsim: cannot run %s: %s\n", stOpts.strExe.c_str(),
                 std::strerror(errno));
    NsExit(127);
}

// The folder under a small /tmp of the run (-1: none), open so that it stays reachable through
// /proc/self/fd when the tmpfs covers it.
int g_iTmpUnder = -1;

// This path leads to the opened directory itself, not to what has since been mounted over its
// name. It works only in a process that holds the descriptor, here the init.
std::string TmpUnder() { return "/proc/self/fd/" + std::to_string(g_iTmpUnder); }

// Replaces what a folder holds by a copy of another's.
bool CopyTree(const std::string &strFrom, const std::string &strTo) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &stEntry : fs::directory_iterator(strTo, ec))
        fs::remove_all(stEntry.path(), ec);
    if (ec) return false;
    // The "/." copies the folder's content and not the folder itself. Symbolic links are copied as
    // links, so a link in /tmp does not pull in the file it points to.
    fs::copy(strFrom + "/.", strTo,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
    return !ec;
}

// A tmpfs of the given size on the recorder's /tmp, in the run's own mount namespace (never on
// this machine's): a /tmp that fills up as a small recorder's does. It starts with what the
// recorder's /tmp holds; CopyTmpBack puts what it holds at the end back there for the tests.
void MountSmallTmp(const RunOpts &stOpts) {
    std::string strTmp = stOpts.strRoot + "/tmp";
    // Opened before the mount, since afterwards the path leads to the tmpfs and the recorder's own
    // folder can no longer be reached by name.
    g_iTmpUnder = ::open(strTmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string strData = "size=" + std::to_string(stOpts.ullTmpSize) + ",mode=1777";
    if (g_iTmpUnder < 0 ||
        ::mount("tmpfs", strTmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, strData.c_str()) != 0) {
        std::fprintf(stderr, "updsim: cannot mount a tmpfs on %s: %s\n", strTmp.c_str(),
                     std::strerror(errno));
        NsExit(125);
    }
    if (!CopyTree(TmpUnder(), strTmp)) {
        std::fprintf(stderr, "updsim: what /tmp holds does not fit %llu bytes\n",
                     static_cast<unsigned long long>(stOpts.ullTmpSize));
        NsExit(125);
    }
}

// Does nothing without --tmp-size. A failure is only reported, so the run still returns the
// updater's own status.
void CopyTmpBack(const RunOpts &stOpts) {
    if (g_iTmpUnder < 0) return;
    if (!CopyTree(stOpts.strRoot + "/tmp", TmpUnder())) {
        std::fprintf(stderr, "updsim: cannot copy the small /tmp back\n");
    }
}

// Process 1 of the recorder's PID namespace.
[[noreturn]] void RunInit(const RunOpts &stOpts, int iReadyFd) {
    ::prctl(PR_SET_NAME, "updsim-init", 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "updsim: no mount namespace: %s\n", std::strerror(errno));
        NsExit(125);
    }
    // Nothing mounted here reaches the machine, and the namespace gets its own /proc.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "updsim: cannot set up the mounts: %s\n", std::strerror(errno));
        NsExit(125);
    }
    // Comes after the mounts were made private, which keeps the tmpfs off the machine, and before
    // the ready byte, so a program that joins sees the same /tmp as the updater.
    if (stOpts.ullTmpSize != 0) MountSmallTmp(stOpts);
    sigset_t stSet;
    sigemptyset(&stSet);
    // The end of a child arrives through the same sigwaitinfo as the recorded signals, so one loop
    // handles both without any handler running.
    sigaddset(&stSet, SIGCHLD);
    for (int iSig : g_aiInitSignals) {
        sigaddset(&stSet, iSig);
        // A handler makes the signals deliverable to a namespace's init; they stay blocked and
        // are taken with sigwaitinfo.
        ::signal(iSig, NoteSignal);
    }
    ::sigprocmask(SIG_BLOCK, &stSet, nullptr);
    // Ready: the namespaces are complete and can be joined.
    (void)!::write(iReadyFd, "r", 1);
    ::close(iReadyFd);
    pid_t pidUpdater = ::fork();
    if (pidUpdater < 0) NsExit(125);
    if (pidUpdater == 0) ExecUpdater(stOpts);
    std::string strLog = stOpts.strRoot + "/sim/init.log";
    for (;;) {
        siginfo_t stInfo{};
        int iSig = ::sigwaitinfo(&stSet, &stInfo);
        if (iSig < 0) continue;
        if (iSig == SIGCHLD) {
            int iStatus = 0;
            pid_t pid;
            // Several ended children can be behind a single SIGCHLD, so all that are ready are
            // reaped. As process 1 the init also inherits the namespace's orphans; these are
            // collected and ignored, and only the updater's end finishes the run.
            while ((pid = ::waitpid(-1, &iStatus, WNOHANG)) > 0) {
                if (pid != pidUpdater) continue;
                // Has to happen before this process exits: the end of process 1 kills the rest of
                // the namespace, and the tmpfs goes with its mount namespace.
                CopyTmpBack(stOpts);
                if (WIFEXITED(iStatus)) NsExit(WEXITSTATUS(iStatus));
                // The shell's convention: an updater killed by SIGKILL, 9, gives 137.
                NsExit(128 + WTERMSIG(iStatus));
            }
            continue;
        }
        struct timespec stNow {};
        clock_gettime(CLOCK_REALTIME, &stNow);
        // Yields the name without its prefix, "TERM" for SIGTERM, so a line reads like
        // "1700000000.000123 SIGTERM 2": time, signal, sender. CmdSignals prints the second field.
        // A sender outside the PID namespace appears as 0.
        const char *pszAbbrev = sigabbrev_np(iSig);
        char szLine[128];
        std::snprintf(szLine, sizeof(szLine), "%lld.%06ld SIG%s %d\n",
                      static_cast<long long>(stNow.tv_sec), stNow.tv_nsec / 1000,
                      pszAbbrev ? pszAbbrev : "UNKNOWN", static_cast<int>(stInfo.si_pid));
        PLATFORM_AppendLocked(strLog, szLine);
    }
}

// To be called before the fork. A child that ends, or a Ctrl-C that comes, before WaitRun starts
// waiting then stays pending instead of being lost or ending this process while the child runs on.
void BlockRunSignals() {
    sigset_t stSet;
    sigemptyset(&stSet);
    for (int iSig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&stSet, iSig);
    ::sigprocmask(SIG_BLOCK, &stSet, nullptr);
    // Empties the stdio buffers so that the child does not begin with a copy of output still
    // waiting to be written.
    std::fflush(nullptr);
}

// Waits for the child (the init, or a joined program) with a deadline; returns its exit status,
// 128 + signal, or 124 after the deadline (the child is then killed).
int WaitRun(pid_t pidChild, unsigned uTimeout, const char *pszKilled) {
    // The same four signals as in BlockRunSignals. sigtimedwait takes them reliably only while
    // they are blocked, so the two lists have to change together.
    sigset_t stSet;
    sigemptyset(&stSet);
    for (int iSig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&stSet, iSig);
    struct timespec stStart {};
    clock_gettime(CLOCK_MONOTONIC, &stStart);
    for (;;) {
        int iStatus = 0;
        // Asked first in every round, so a child that has already ended is found without waiting
        // for a signal, even if its time has just run out.
        pid_t pid = ::waitpid(pidChild, &iStatus, WNOHANG);
        if (pid == pidChild) {
            if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
            return 128 + WTERMSIG(iStatus);
        }
        struct timespec stNow {};
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        // Measured on the monotonic clock, so setting the system time does not move the deadline.
        // With a timeout of 300 and 12.25 s gone, 287.75 remain, split below into 287 s and
        // 750000000 ns. A timeout of 0 kills the child in the first round unless it has already
        // ended.
        double dLeft = static_cast<double>(uTimeout) -
                       static_cast<double>(stNow.tv_sec - stStart.tv_sec) -
                       static_cast<double>(stNow.tv_nsec - stStart.tv_nsec) / 1e9;
        if (dLeft <= 0) {
            // Killing process 1 ends every process of the namespace.
            ::kill(pidChild, SIGKILL);
            ::waitpid(pidChild, nullptr, 0);
            std::fprintf(stderr, "updsim: run timed out after %u s; %s\n", uTimeout, pszKilled);
            return 124;
        }
        struct timespec stWait {};
        stWait.tv_sec = static_cast<time_t>(dLeft);
        stWait.tv_nsec = static_cast<long>((dLeft - static_cast<double>(stWait.tv_sec)) * 1e9);
        siginfo_t stInfo{};
        // SIGCHLD, an expired wait and an interruption all lead back to the top, where waitpid and
        // the clock decide. Only the three ending signals are handled here.
        int iSig = ::sigtimedwait(&stSet, &stInfo, &stWait);
        if (iSig == SIGINT || iSig == SIGTERM || iSig == SIGHUP) {
            ::kill(pidChild, SIGKILL);
            ::waitpid(pidChild, nullptr, 0);
            // Ctrl-C, SIGINT with number 2, therefore gives 130.
            return 128 + iSig;
        }
    }
}

// Runs the program inside the namespaces of the recorder's current run (beside its updater, so
// that both see each other), not as a child of its init.
int JoinRun(const RunOpts &stOpts) {
    std::string strPid;
    if (SIM_ReadFile(stOpts.strRoot + "/sim/run.pid", &strPid) != 0)
        Die("no run of %s to join", stOpts.strRoot);
    while (!strPid.empty() && strPid.back() == '\n') strPid.pop_back();
    uint64_t ullPid = 0;
    std::string strComm;
    // The pid file can outlive its run and the number can be given to another process. Comparing
    // the name that RunInit sets for itself keeps a stale number from leading into some other
    // program's namespaces.
    if (!PLATFORM_ParseNumber(strPid, &ullPid) || ullPid == 0 ||
        SIM_ReadFile("/proc/" + strPid + "/comm", &strComm) != 0 || strComm != "updsim-init\n") {
        Die("the run of %s has ended", stOpts.strRoot);
    }
    struct NsKind {
        const char *pszName;
        int iType;
    };
    // The order matters. Entering the user namespace first gives the rights needed for the others.
    // The mount namespace comes last because after it /proc is the recorder's, where the saved pid
    // would mean another process.
    const NsKind astKinds[] = {{"user", CLONE_NEWUSER},
                               {"net", CLONE_NEWNET},
                               {"pid", CLONE_NEWPID},
                               {"mnt", CLONE_NEWNS}};
    // All four are opened before the first one is entered, while the pid still refers to this
    // machine's /proc.
    int aiFd[4];
    for (int i = 0; i < 4; ++i) {
        aiFd[i] = ::open(("/proc/" + strPid + "/ns/" + astKinds[i].pszName).c_str(),
                         O_RDONLY | O_CLOEXEC);
        if (aiFd[i] < 0) Die("cannot open the namespaces of the run of %s", stOpts.strRoot);
    }
    for (int i = 0; i < 4; ++i) {
        struct stat stThere {};
        struct stat stHere {};
        std::string strHere = std::string("/proc/self/ns/") + astKinds[i].pszName;
        // Device and inode together identify a namespace. One that is already shared is skipped,
        // since setns refuses to enter the caller's own user namespace again.
        if (::fstat(aiFd[i], &stThere) == 0 && ::stat(strHere.c_str(), &stHere) == 0 &&
            stThere.st_ino == stHere.st_ino && stThere.st_dev == stHere.st_dev) {
            ::close(aiFd[i]);
            continue;  // already there (the user namespace of a root run)
        }
        if (::setns(aiFd[i], astKinds[i].iType) != 0) {
            Die("cannot join the run's namespaces: %s", std::strerror(errno));
        }
        ::close(aiFd[i]);
    }
    BlockRunSignals();
    // Entering a PID namespace affects only children made afterwards, so the program has to run in
    // a new process and not in this one.
    pid_t pidChild = ::fork();
    if (pidChild < 0) Die("cannot fork: %s", std::strerror(errno));
    if (pidChild == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        ExecUpdater(stOpts);
    }
    // A timeout here kills only the joined program. The run it joined has its own init and its own
    // deadline, and goes on.
    return WaitRun(pidChild, stOpts.uTimeout, "the joined program was killed");
}

int CmdRun(int argc, char **argv) {
    if (argc < 1) Die("run wants a directory");
    RunOpts stOpts;
    stOpts.strRoot = Canonical(argv[0]);
    // The journal file written by Create is the mark, so an arbitrary directory is not taken for a
    // recorder.
    if (stOpts.strRoot == "/" || !Exists(stOpts.strRoot + "/sim/journal.log")) {
        Die("%s is not a recorder (updsim create makes one)", stOpts.strRoot);
    }
    int i = 1;
    for (; i < argc; ++i) {
        std::string strOpt = argv[i];
        // Everything behind "--" goes to the program untouched, even words that look like options
        // of run.
        if (strOpt == "--") {
            ++i;
            break;
        }
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("%s wants a value", strOpt);
            return argv[++i];
        };
        if (strOpt == "--netns") stOpts.strNetns = value();
        else if (strOpt == "--join") stOpts.bJoin = true;
        else if (strOpt == "--exe") stOpts.strExe = value();
        else if (strOpt == "--install") stOpts.strInstall = value();
        else if (strOpt == "--argv0") stOpts.strArgv0 = value();
        else if (strOpt == "--stdin") stOpts.strStdin = value();
        else if (strOpt == "--timeout") stOpts.uTimeout = NumberOrDie(value(), "--timeout");
        else if (strOpt == "--file-size-limit") {
            stOpts.ullFileSizeLimit = NumberOrDie(value(), "--file-size-limit");
            if (stOpts.ullFileSizeLimit == 0) Die("--file-size-limit wants a size above 0");
        } else if (strOpt == "--tmp-size") {
            stOpts.ullTmpSize = NumberOrDie(value(), "--tmp-size");
            if (stOpts.ullTmpSize == 0) Die("--tmp-size wants a size above 0");
        } else if (strOpt == "--sleep-scale") {
            stOpts.strSleepScale = value();
            char *pszEnd = nullptr;
            double d = std::strtod(stOpts.strSleepScale.c_str(), &pszEnd);
            // strtod stops at the first character it can't use, so anything left over, as in
            // "0.5x", is refused.
            if (*pszEnd != '\0' || d < 0.0 || d > 1.0) Die("--sleep-scale wants a factor 0..1");
        } else if (strOpt == "--env") {
            std::string strVar = value();
            if (strVar.find('=') == std::string::npos) Die("--env wants NAME=VALUE");
            stOpts.astrEnv.push_back(strVar);
        } else {
            Die("unknown option %s", strOpt);
        }
    }
    for (; i < argc; ++i) stOpts.astrWords.emplace_back(argv[i]);
    if (stOpts.strExe.empty() || stOpts.strExe[0] != '/') Die("--exe wants a device path");
    if (stOpts.strArgv0.empty()) {
        // The usual updater sees the bare name "update"; another program sees its full device
        // path.
        stOpts.strArgv0 = stOpts.strExe == "/bin/update" ? "update" : stOpts.strExe;
    }
    if (!stOpts.strInstall.empty()) {
        // Replaces the recorder's updater for good, so later runs without --install use it too.
        CopyFileOrDie(stOpts.strInstall, stOpts.strRoot + "/bin/update", 0755);
    }
    // Made absolute now, because joining a run's mount namespace moves the working directory and a
    // relative name would then no longer lead to the file.
    if (!stOpts.strStdin.empty() && stOpts.strStdin[0] != '/') {
        char szCwd[PATH_MAX];
        if (getcwd(szCwd, sizeof(szCwd)))
            stOpts.strStdin = std::string(szCwd) + "/" + stOpts.strStdin;
    }

    if (stOpts.bJoin && stOpts.ullTmpSize != 0) Die("--join takes the run's /tmp; no --tmp-size");
    if (stOpts.bJoin && !stOpts.strNetns.empty())
        Die("--join takes the run's network namespace; no --netns");
    // A joined program takes its namespaces from the run in progress, so none of the setup below
    // applies to it.
    if (stOpts.bJoin) return JoinRun(stOpts);
    if (!stOpts.strNetns.empty()) {
        if (stOpts.strNetns.find('/') != std::string::npos)
            Die("bad network namespace name %s", stOpts.strNetns);
        std::string strNs = "/run/netns/" + stOpts.strNetns;
        // Entered before a user namespace is created below: afterwards this process would no
        // longer hold the rights over a network namespace that belongs to the outer one.
        int iFd = ::open(strNs.c_str(), O_RDONLY | O_CLOEXEC);
        if (iFd < 0 || ::setns(iFd, CLONE_NEWNET) != 0)
            Die("cannot enter network namespace %s", stOpts.strNetns);
        ::close(iFd);
    }
    if (::geteuid() == 0) {
        // This process itself stays where it is; the first child forked afterwards becomes process
        // 1 of the new namespace.
        if (::unshare(CLONE_NEWPID) != 0)
            Die("cannot create a PID namespace: %s", std::strerror(errno));
    } else {
        // Without root: an unprivileged user namespace in which this user is root.
        uid_t uid = ::geteuid();
        // Both ids are read before the unshare, because inside a new user namespace they show as
        // the overflow id until a map is written.
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            Die("cannot create user and PID namespaces: %s (run as root, or allow unprivileged "
                "user namespaces)",
                std::strerror(errno));
        }
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied, so this line has to come first.
        WriteMap("/proc/self/setgroups", "deny");
        // Inside id, outside id, count: for user 1000 the text is "0 1000 1", making that user
        // root in the namespace and mapping no other.
        WriteMap("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteMap("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    BlockRunSignals();
    int aiReady[2];
    // Carries one byte from the init once its mounts and signal mask are in place. Close-on-exec
    // keeps the pipe out of any program started from here.
    if (::pipe2(aiReady, O_CLOEXEC) != 0) Die("cannot make a pipe: %s", std::strerror(errno));
    pid_t pidInit = ::fork();
    if (pidInit < 0) Die("cannot fork: %s", std::strerror(errno));
    if (pidInit == 0) {
        ::close(aiReady[0]);
        RunInit(stOpts, aiReady[1]);
    }
    ::close(aiReady[1]);
    char cReady = 0;
    // With the parent's own write end closed, an init that dies early makes read return 0. cReady
    // then stays 0, and no pid file is written for a run that never became ready.
    while (::read(aiReady[0], &cReady, 1) < 0 && errno == EINTR) {
    }
    ::close(aiReady[0]);
    // Later runs with --join find the namespaces through the init's pid.
    std::string strPidFile = stOpts.strRoot + "/sim/run.pid";
    if (cReady == 'r') {
        // Written beside the final name and renamed over it, so a joining run reads either the old
        // file or the complete new one. The number is the init's pid as seen from outside its
        // namespace.
        SIM_WriteFile(strPidFile + ".new", std::to_string(pidInit) + "\n");
        ::rename((strPidFile + ".new").c_str(), strPidFile.c_str());
    }
    int iRet = WaitRun(pidInit, stOpts.uTimeout, "the recorder's processes were killed");
    std::string strPid;
    // Another run on the same recorder may have put its own pid there meanwhile, so the file is
    // removed only if it still names this init.
    if (SIM_ReadFile(strPidFile, &strPid) == 0 && strPid == std::to_string(pidInit) + "\n") {
        ::unlink(strPidFile.c_str());
    }
    return iRet;
}

// ---- inspection --------------------------------------------------------------------------------

std::string RootOrDie(const char *pszDir) {
    std::string strRoot = Canonical(pszDir);
    if (!Exists(strRoot + "/sim/journal.log")) Die("%s is not a recorder", strRoot);
    return strRoot;
}

int CatFile(const std::string &strPath) {
    std::string strData;
    if (SIM_ReadFile(strPath, &strData) != 0) Die("cannot read %s", strPath);
    // Written by length and not as a C string, so zero bytes in the data come through.
    std::fwrite(strData.data(), 1, strData.size(), stdout);
    return 0;
}

int CmdSignals(int argc, char **argv) {
    if (argc < 1) Die("signals wants a directory");
    std::string strData;
    if (SIM_ReadFile(RootOrDie(argv[0]) + "/sim/init.log", &strData) != 0) Die("no init log");
    size_t ulStart = 0;
    while (ulStart < strData.size()) {
        size_t ulEnd = strData.find('\n', ulStart);
        // A last line without a newline is taken up to the end of the data, and the step past
        // ulEnd then ends the loop.
        if (ulEnd == std::string::npos) ulEnd = strData.size();
        std::vector<std::string> astr =
            PLATFORM_SplitJournalLine(strData.substr(ulStart, ulEnd - ulStart));
        // Field 1 is the signal name of an init.log line; shorter lines are skipped.
        if (astr.size() >= 2) std::printf("%s\n", astr[1].c_str());
        ulStart = ulEnd + 1;
    }
    return 0;
}

int CmdReadback(int argc, char **argv) {
    if (argc < 2) Die("readback wants a directory and a device (mtdN)");
    std::string strRoot = RootOrDie(argv[0]);
    std::string strDev = DevPathOf(argv[1]);
    bool bSkipBad = false;
    std::string strOut;
    for (int i = 2; i < argc; ++i) {
        std::string strOpt = argv[i];
        if (strOpt == "--skip-bad") bSkipBad = true;
        else if (strOpt == "-o" && i + 1 < argc) strOut = argv[++i];
        else Die("unknown option %s", strOpt);
    }
    std::string strData;
    if (SIM_ReadFile(strRoot + strDev, &strData) != 0) Die("no device %s", strDev);
    if (bSkipBad) {
        PLATFORM_MTD_DESC_S stDesc;
        if (PLATFORM_MtdReadDesc(strRoot + strDev, &stDesc) != 0) {
            Die("no readable flash description for %s", strDev);
        }
        std::set<uint32_t> setBad(stDesc.aulBadBlocks.begin(), stDesc.aulBadBlocks.end());
        std::string strGood;
        // Drops each bad block whole and closes the gap. With an erase size of 0x20000 and a bad
        // block at 0x20000, the byte at 0x40000 on the device lands at 0x20000 in the output. This
        // mirrors a writer that skips bad blocks, so the result compares directly with the image
        // it wrote.
        for (size_t ulOff = 0; ulOff < strData.size(); ulOff += stDesc.ulEraseSize) {
            if (setBad.count(static_cast<uint32_t>(ulOff))) continue;
            strGood.append(strData, ulOff, stDesc.ulEraseSize);
        }
        strData.swap(strGood);
    }
    if (!strOut.empty()) {
        WriteOrDie(strOut, strData);
        return 0;
    }
    std::fwrite(strData.data(), 1, strData.size(), stdout);
    return 0;
}

// The boot-loader environment copies as the boot loader reads them: validity and variables.
int CmdEnv(int argc, char **argv) {
    if (argc < 1) Die("env wants a directory");
    std::string strRoot = RootOrDie(argv[0]);
    std::vector<std::string> astrDevs;
    for (int i = 1; i < argc; ++i) astrDevs.push_back(DevPathOf(argv[i]));
    // Without names on the command line, these two devices are shown.
    if (astrDevs.empty()) astrDevs = {"/dev/mtd2", "/dev/mtd7"};
    for (const auto &strDev : astrDevs) {
        std::string strData;
        if (SIM_ReadFile(strRoot + strDev, &strData) != 0) Die("no device %s", strDev);
        std::string strText = SIM_FormatEnv(strDev, SIM_ReadEnv(strData));
        std::fwrite(strText.data(), 1, strText.size(), stdout);
    }
    return 0;
}

// What the boot loader would start after a cut (sim/simboot.h).
int CmdBoot(int argc, char **argv) {
    if (argc < 1) Die("boot wants a directory");
    SIM_BOOT_S stBoot;
    std::string strError;
    // On failure the reason comes back in strError and becomes the whole message.
    if (SIM_JudgeBoot(RootOrDie(argv[0]), &stBoot, &strError) != 0) Die("%s", strError);
    std::string strText = SIM_FormatBoot(stBoot);
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    return 0;
}

void Usage() {
    std::fprintf(
        stderr,
        "usage: updsim create DIR [--profile K] [--board-type T] [--no-board-newline]\n"
        "                  [--version PUB] [--inner INNER] [--build-date D] [--build-time T]\n"
        "                  [--version-text TEXT] [--uboot-rev R] [--cmdline TEXT] [--nvram TEXT]\n"
        "                  [--devcap FILE] [--exe HOSTPATH | --no-exe] [--no-proc NAME]\n"
        "                  [--no-file DEVPATH] [--badblock mtdN:OFFSET] [--lock mtdN:OFF+LEN]\n"
        "                  [--fail-erase mtdN:N] [--fail-write mtdN:N] [--tool-exit NAME=STATUS]\n"
        "                  [--sidecar mtdN:KEY=VALUE] [--tool DEVPATH=HOSTPATH]\n"
        "       updsim run DIR [--netns NAME | --join] [--exe DEVPATH] [--install HOSTPATH] [--argv0 NAME]\n"
        "                  [--stdin FILE] [--timeout SEC] [--sleep-scale F] [--env K=V]\n"
        "                  [--file-size-limit BYTES] [--tmp-size BYTES] -- WORDS...\n"
        "       updsim journal DIR\n"
        "       updsim files DIR\n"
        "       updsim signals DIR\n"
        "       updsim readback DIR mtdN [--skip-bad] [-o FILE]\n"
        "       updsim env DIR [mtdN...]\n"
        "       updsim boot DIR\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    std::string strCmd = argv[1];
    if (strCmd == "create") return CmdCreate(argc - 2, argv + 2);
    if (strCmd == "run") {
        // After unshare(CLONE_NEWPID) this process cannot start threads or children any more
        // once the namespace is gone, which a sanitizer's exit check would try.
        int iRet = CmdRun(argc - 2, argv + 2);
        // NsExit ends the process without running exit handlers, so buffered output has to be
        // flushed by hand first.
        std::fflush(nullptr);
        NsExit(iRet);
    }
    // Without a directory the test fails and control falls through to the usage text and status 2;
    // the commands below check their own argument counts and die with a message.
    if (strCmd == "journal" && argc >= 3) return CatFile(RootOrDie(argv[2]) + "/sim/journal.log");
    if (strCmd == "files" && argc >= 3) return CatFile(RootOrDie(argv[2]) + "/sim/files/index.log");
    if (strCmd == "signals") return CmdSignals(argc - 2, argv + 2);
    if (strCmd == "readback") return CmdReadback(argc - 2, argv + 2);
    if (strCmd == "env") return CmdEnv(argc - 2, argv + 2);
    if (strCmd == "boot") return CmdBoot(argc - 2, argv + 2);
    Usage();
    return 2;
}
