#include "oem/oem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/exec.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/types.h"
#include "oem/zip_check.h"
#include "platform/device.h"
#include "platform/fault.h"
#include "platform/io.h"
#include "platform/programs.h"

namespace {

// Lines of the manufacturer information and of the nvram dump are read with this limit
// (511 characters and the terminator); longer lines come in pieces.
constexpr size_t OEM_LINE_LEN = 512;

// A shell command line in two forms: as logged (device paths) and as run (paths mapped to the
// device root and quoted for the shell).
class ShellLine {
public:
    ShellLine &Text(const char *pszText) {
        m_strShow += pszText;
        m_strRun += pszText;
        return *this;
    }
    ShellLine &Path(const std::string &strDevPath) {
        m_strShow += strDevPath;
        m_strRun += PLATFORM_ShellPath(strDevPath.c_str());
        return *this;
    }
    const char *Show() const { return m_strShow.c_str(); }
    int Run() const { return FUNC_RunShellCmd(m_strRun.c_str()); }
    FILE *Open() const { return PLATFORM_Popen(m_strRun.c_str(), "r"); }

private:
    std::string m_strShow;
    std::string m_strRun;
};

bool Exists(const std::string &strDevPath) {
    return PLATFORM_Access(strDevPath.c_str(), F_OK) == 0;
}

// The device identity keys, in the order they are tested; a key matches when it begins with the
// name. Each is replaced by the first line the nvram dump has for it.
struct OEM_IDENTITY_KEY_S {
    const char *pszName;
    size_t ulCompareLen;
};
constexpr OEM_IDENTITY_KEY_S g_astIdentityKeys[] = {
    {"DEVICE_SERIAL_NUMBER", 20},
    {"MAC_ADDRESS", 11},
    {"BOARD_SERIAL_NUMBER", 19},
};

const OEM_IDENTITY_KEY_S *FindIdentityKey(const char *pszLine) {
    // The key is the first field of the line split at ':'; leading ':' are skipped. The names
    // hold no ':', so a name that is a prefix of the rest of the line is a prefix of the key.
    const char *pszKey = pszLine + std::strspn(pszLine, ":");
    for (const auto &stKey : g_astIdentityKeys) {
        if (std::strncmp(pszKey, stKey.pszName, stKey.ulCompareLen) == 0) return &stKey;
    }
    return nullptr;
}

// The first line "cat /proc/nvram | grep NAME" prints; false when it prints nothing.
bool ReadNvramLine(const OEM_IDENTITY_KEY_S &stKey, char (&szLine)[OEM_LINE_LEN]) {
    ShellLine stCmd;
    stCmd.Text("cat ").Path(UPDATE_NVRAM_FILE).Text(" | grep ").Text(stKey.pszName);
    FILE *pPipe = stCmd.Open();
    if (pPipe == nullptr) return false;
    char szOut[OEM_LINE_LEN] = {0};
    bool bGot = std::fgets(szOut, sizeof(szOut), pPipe) != nullptr;
    PLATFORM_Pclose(pPipe);
    if (bGot) std::memcpy(szLine, szOut, sizeof(szLine));
    return bGot;
}

}  // namespace

int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile) {
    UniqueFile fileIn(PLATFORM_Fopen(pszInFile, "r+"));
    if (!fileIn) {
        UPDATE_Log("Read MaunInfoFile: %s failed\n", pszInFile);
        return -1;
    }
    ShellLine stRm;
    stRm.Text("rm -rf ").Path(pszOutFile);
    stRm.Run();
    UniqueFd fdOut(PLATFORM_Open(pszOutFile, O_RDWR | O_CREAT | O_TRUNC, 0777));
    if (!fdOut) {
        UPDATE_Log("Write MaunInfoFile: %s failed\n", pszOutFile);
        return -1;
    }
    char szLine[OEM_LINE_LEN];
    while (std::fgets(szLine, sizeof(szLine), fileIn.Get()) != nullptr) {
        if (const OEM_IDENTITY_KEY_S *pstKey = FindIdentityKey(szLine)) {
            ReadNvramLine(*pstKey, szLine);
        }
        if (!PLATFORM_WriteFull(fdOut.Get(), szLine, std::strlen(szLine))) {
            UPDATE_Log("Write MaunInfoFile: %s failed\n", pszOutFile);
            return -1;
        }
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszManuInfoFile) {
    UPDATE_LogFileOnly("UPDATE_LoadManuInfo file : %s.\n", pszManuInfoFile);
    if (!Exists(pszManuInfoFile)) return 0;
    int iRet = UPDATE_AdaptManuInfo(pszManuInfoFile, UPDATE_OEM_MANUINFO_TMP);
    if (iRet != 0) {
        UPDATE_LogFileOnly("UPDATE_AdaptManuInfo file failed: %s.\n", pszManuInfoFile);
        return iRet;
    }
    ShellLine stCmd;
    stCmd.Text("loadtools ").Path(UPDATE_OEM_MANUINFO_TMP).Text(" ManuInfo");
    UPDATE_LogFileOnly("%s\n", stCmd.Show());
    return stCmd.Run();
}

int UPDATE_LoadCfgInfo(const char *pszCfgInfoFile) {
    ShellLine stCmd;
    stCmd.Text("loadtools ").Path(pszCfgInfoFile).Text(" CfgInfo");
    if (!Exists(pszCfgInfoFile)) return 0;
    UPDATE_LogFileOnly("%s\n", stCmd.Show());
    return stCmd.Run();
}

int UPDATE_LoadLogoFile(const char *pszName) {
    std::string strFile = std::string(UPDATE_OEM_DIR) + "/" + pszName;
    if (!Exists(strFile)) return 0;
    ShellLine stMv;
    stMv.Text("mv ").Path(strFile).Text(" ").Path(std::string(UPDATE_TMP_DIR) + "/");
    stMv.Run();
    ShellLine stCmd;
    stCmd.Text("flash_tool w ").Path(std::string(UPDATE_TMP_DIR) + "/" + pszName);
    UPDATE_LogFileOnly("%s\n", stCmd.Show());
    return stCmd.Run();
}

int UPDATE_LoadResFile(const char *pszName) {
    std::string strFile = std::string(UPDATE_OEM_DIR) + "/" + pszName;
    if (!Exists(strFile)) return 0;
    std::string strArchive = std::string(UPDATE_TMP_DIR) + "/" + UPDATE_OEM_RES_ARCHIVE;
    // The resource file goes into the archive under its bare name; the bare name is relative,
    // so it is only quoted, never mapped.
    ShellLine stTar;
    stTar.Text("cd ").Path(UPDATE_OEM_DIR).Text(";tar zcvf ").Path(strArchive).Text(" ");
    stTar.Path(pszName).Text(";cd -");
    stTar.Run();
    ShellLine stCmd;
    stCmd.Text("flash_tool w ").Path(strArchive);
    UPDATE_LogFileOnly("%s\n", stCmd.Show());
    return stCmd.Run();
}

int UPDATE_LoadCustom(const char *pszCustomFile) {
    // "-n": never overwrite. /tmp/oem is fresh for every pass, so nothing of the archive is lost;
    // without it unzip would stop and ask on the terminal when an entry exists already, and an
    // entry outside oem/ could replace a working file of the update such as /tmp/Program.bin.
    ShellLine stUnzip;
    stUnzip.Text("mkdir -p ").Path(UPDATE_OEM_DIR).Text(";unzip -n ").Path(pszCustomFile);
    stUnzip.Text(" -d ").Path(UPDATE_TMP_DIR);
    UPDATE_LogFileOnly("%s .\n", stUnzip.Show());
    // The archive comes from the package: nothing of it is unpacked when an entry would land
    // outside /tmp.
    if (UPDATE_CheckZipArchive(pszCustomFile) != 0) {
        UPDATE_LogFileOnly("tar file %s failed.\n", pszCustomFile);
        return -1;
    }
    int iRet = stUnzip.Run();
    if (iRet != 0) {
        UPDATE_LogFileOnly("tar file %s failed.\n", pszCustomFile);
        return iRet;
    }
    if (UPDATE_LoadManuInfo(UPDATE_OEM_MANUINFO) != 0) {
        UPDATE_LogFileOnly("UPDATE_LoadManuInfo failed.\n");
    }
    if (UPDATE_LoadCfgInfo(UPDATE_OEM_CFGINFO) != 0) {
        UPDATE_LogFileOnly("UPDATE_LoadCfgInfo failed.\n");
    }
    if (UPDATE_LoadLogoFile(UPDATE_OEM_LOGO) != 0) {
        UPDATE_LogFileOnly("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_LOGO);
    }
    if (UPDATE_LoadResFile(UPDATE_OEM_RES) != 0) {
        UPDATE_LogFileOnly("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_RES);
    }
    return 0;
}
