// Test support for the OEM and language tests: a device root with the busybox applets the OEM
// steps use and recording stand-ins for loadtools and flash_tool, and a zip archive writer that
// can also make the malformed archives the entry check must refuse.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/support.h"

namespace oemtest {

using namespace testsupport;

// Stand-ins /usr/sbin/loadtools and /usr/sbin/flash_tool append "TOOL ARGS" (device paths) to
// /sim/journal.log, keep a copy of every file argument in /sim/files/ and fail (exit 1) when
// /sim/fail.TOOL or /sim/fail.TOOL.LASTARG exists.
class OemDeviceTest : public DeviceRootTest {
protected:
    DeviceRootOptions Options() const override {
        DeviceRootOptions stOptions;
        stOptions.astrApplets = {"unzip", "tar", "gzip", "mkdir", "rm",
                                 "mv",    "cp",  "cat",  "grep",  "ln"};
        stOptions.astrDirs = {"/bin",  "/sbin",       "/usr/bin", "/usr/sbin", "/tmp",
                              "/proc", "/var/devcap", "/var/log", "/sim/files"};
        return stOptions;
    }
    void SetUp() override {
        DeviceRootTest::SetUp();
        for (const char *pszTool : {"loadtools", "flash_tool"}) WriteStandIn(pszTool);
    }

    // The copy a stand-in kept of a file argument (by its base name).
    std::string Kept(const std::string &strBaseName) const {
        return Read("/sim/files/" + strBaseName);
    }
    bool WasKept(const std::string &strBaseName) const {
        return Exists("/sim/files/" + strBaseName);
    }
    void FailTool(const std::string &strWhat) const { Write("/sim/fail." + strWhat, ""); }

private:
    static constexpr const char *kBusybox = "/bin/busybox";

    void WriteStandIn(const std::string &strTool) const {
        std::string strScript =
            "#!/bin/sh\n"
            "bb=" +
            std::string(kBusybox) +
            "\n"
            "r=\"$UPDATE_DEVICE_ROOT\"\n"
            "line=/usr/sbin/" +
            strTool +
            "\n"
            "last=\n"
            "for a in \"$@\"; do\n"
            "  line=\"$line ${a#$r}\"\n"
            "  last=\"$a\"\n"
            "  if [ -f \"$a\" ]; then $bb cp \"$a\" \"$r/sim/files/$($bb basename \"$a\")\"; fi\n"
            "done\n"
            "echo \"$line\" >> \"$r/sim/journal.log\"\n"
            "[ -e \"$r/sim/fail." +
            strTool +
            "\" ] && exit 1\n"
            "[ -e \"$r/sim/fail." +
            strTool +
            ".$last\" ] && exit 1\n"
            "exit 0\n";
        Write("/usr/sbin/" + strTool, strScript, 0755);
    }
};

// ---- zip archives -------------------------------------------------------------------------------

inline uint32_t Crc32(const std::string &strData) {
    uint32_t ulCrc = 0xFFFFFFFF;
    for (unsigned char c : strData) {
        ulCrc ^= c;
        for (int i = 0; i < 8; ++i) ulCrc = (ulCrc >> 1) ^ (0xEDB88320 & (0U - (ulCrc & 1)));
    }
    return ~ulCrc;
}

struct ZipEntry {
    std::string strName;
    std::string strData;
    // Unix mode for the external attributes (0: a plain file 0644, or a folder for "name/").
    uint32_t ulMode = 0;
    // A different name in the local header than in the central directory.
    std::optional<std::string> strLocalName;
    // Sizes in a data descriptor after the data instead of in the local header.
    bool bDescriptor = false;
};

struct ZipOptions {
    // The central directory leaves out the last entry (it is still stored in the file).
    bool bHideLastFromDirectory = false;
    std::string strComment;
};

inline void Put16(std::string &s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string &s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// A zip archive with stored (uncompressed) entries.
inline std::string MakeZip(const std::vector<ZipEntry> &astEntries, const ZipOptions &stOpt = {}) {
    std::string strFile;
    std::string strDir;
    size_t ulListed = astEntries.size();
    if (stOpt.bHideLastFromDirectory && ulListed > 0) --ulListed;
    for (size_t i = 0; i < astEntries.size(); ++i) {
        const ZipEntry &e = astEntries[i];
        const std::string &strLocal = e.strLocalName ? *e.strLocalName : e.strName;
        uint32_t ulCrc = Crc32(e.strData);
        uint32_t ulSize = static_cast<uint32_t>(e.strData.size());
        uint32_t ulOffset = static_cast<uint32_t>(strFile.size());
        uint16_t usFlags = e.bDescriptor ? 0x0008 : 0;
        Put32(strFile, 0x04034b50);
        Put16(strFile, 20);
        Put16(strFile, usFlags);
        Put16(strFile, 0);  // stored
        Put16(strFile, 0);
        Put16(strFile, 0x21);
        Put32(strFile, e.bDescriptor ? 0 : ulCrc);
        Put32(strFile, e.bDescriptor ? 0 : ulSize);
        Put32(strFile, e.bDescriptor ? 0 : ulSize);
        Put16(strFile, static_cast<uint32_t>(strLocal.size()));
        Put16(strFile, 0);
        strFile += strLocal;
        strFile += e.strData;
        if (e.bDescriptor) {
            Put32(strFile, 0x08074b50);
            Put32(strFile, ulCrc);
            Put32(strFile, ulSize);
            Put32(strFile, ulSize);
        }
        if (i >= ulListed) continue;
        bool bDir = !e.strName.empty() && e.strName.back() == '/';
        uint32_t ulMode = e.ulMode ? e.ulMode : (bDir ? (S_IFDIR | 0755) : (S_IFREG | 0644));
        Put32(strDir, 0x02014b50);
        Put16(strDir, (3 << 8) | 20);  // made by Unix
        Put16(strDir, 20);
        Put16(strDir, usFlags);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0x21);
        Put32(strDir, ulCrc);
        Put32(strDir, ulSize);
        Put32(strDir, ulSize);
        Put16(strDir, static_cast<uint32_t>(e.strName.size()));
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put32(strDir, (ulMode << 16) | (bDir ? 0x10 : 0));
        Put32(strDir, ulOffset);
        strDir += e.strName;
    }
    uint32_t ulDirOffset = static_cast<uint32_t>(strFile.size());
    strFile += strDir;
    Put32(strFile, 0x06054b50);
    Put16(strFile, 0);
    Put16(strFile, 0);
    Put16(strFile, static_cast<uint32_t>(ulListed));
    Put16(strFile, static_cast<uint32_t>(ulListed));
    Put32(strFile, static_cast<uint32_t>(strDir.size()));
    Put32(strFile, ulDirOffset);
    Put16(strFile, static_cast<uint32_t>(stOpt.strComment.size()));
    strFile += stOpt.strComment;
    return strFile;
}

}  // namespace oemtest
