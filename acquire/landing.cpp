#include "acquire/landing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/exec.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/device.h"

namespace {

std::mutex g_stDirLock;
std::string g_strRunDir;  // device path; empty until made
std::string g_strLanded;  // the landed package in it, and where it was fetched to
std::string g_strFetched;
std::atomic<long> g_lTmpRoomForTest{-1};
constexpr const char *kRunDirPrefix = "/tmp/update-run.";

bool OthersCannotWrite(const struct stat &st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string DirOf(const std::string &strPath) {
    const size_t ulSlash = strPath.find_last_of('/');
    if (ulSlash == std::string::npos) return ".";
    if (ulSlash == 0) return "/";
    return strPath.substr(0, ulSlash);
}

}  // namespace

bool UPDATE_FetchedByTool(uint16_t TransType) {
    return TransType == UPDATE_TRANS_TFTP || TransType == UPDATE_TRANS_FTP;
}

void UPDATE_GetFilePath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszBinFile) {
    if (pstParam->PathFlag == 1) {
        FUNC_FormatText(pszRemoteFile, UPDATE_PATH_LEN, "%s/%s", pstParam->path,
                        UPDATE_PACKAGE_NAME);
        const bool bIntoTmp = UPDATE_FetchedByTool(pstParam->TransType) ||
                              pstParam->TransType == UPDATE_TRANS_TFTP_ALT;
        FUNC_CopyText(pszBinFile, UPDATE_PATH_LEN, bIntoTmp ? UPDATE_LOCAL_BIN : pszRemoteFile);
        return;
    }
    FUNC_CopyText(pszRemoteFile, UPDATE_PATH_LEN,
                  pstParam->TransType == UPDATE_TRANS_CLOUD ? UPDATE_LOCAL_BIN
                                                            : UPDATE_PACKAGE_NAME);
    FUNC_CopyText(pszBinFile, UPDATE_PATH_LEN, UPDATE_LOCAL_BIN);
}

int UPDATE_LandFetched(uint16_t TransType, char *pszBinFile) {
    const bool bFetched = UPDATE_FetchedByTool(TransType) || TransType == UPDATE_TRANS_CLOUD;
    if (!bFetched || std::strcmp(pszBinFile, UPDATE_LOCAL_BIN) != 0) return 0;
    return UPDATE_LandPackage(UPDATE_LOCAL_BIN, pszBinFile, UPDATE_PATH_LEN);
}

const char *UPDATE_RunDir() {
    std::lock_guard<std::mutex> stLock(g_stDirLock);
    // The folder made before is used while it is still the one made (nothing removed it).
    struct stat st {};
    if (!g_strRunDir.empty() && PLATFORM_Lstat(g_strRunDir.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
        return g_strRunDir.c_str();
    PLATFORM_MkdirAll(UPDATE_TMP_DIR, 0777);
    std::string strTemplate = PLATFORM_MapPath((std::string(kRunDirPrefix) + "XXXXXX").c_str());
    if (::mkdtemp(strTemplate.data()) == nullptr) {
        UPDATE_Log("cannot make the run's folder in /tmp: %s\n", std::strerror(errno));
        return nullptr;
    }
    g_strRunDir = PLATFORM_UnmapPath(strTemplate.c_str());
    return g_strRunDir.c_str();
}

int UPDATE_RunPath(const char *pszName, char *pszPath, size_t ulLen) {
    const char *pszDir = UPDATE_RunDir();
    if (pszDir == nullptr) return -1;
    FUNC_FormatText(pszPath, ulLen, "%s/%s", pszDir, pszName);
    return 0;
}

int UPDATE_LandPackage(const char *pszFetched, char *pszLanded, size_t ulLen) {
    char szLanded[UPDATE_PATH_LEN];
    if (UPDATE_RunPath(UPDATE_PACKAGE_NAME, szLanded, sizeof(szLanded)) != 0) return -1;
    if (PLATFORM_Rename(pszFetched, szLanded) != 0) {
        UPDATE_Log("cannot move %s into the run's folder: %s\n", pszFetched, std::strerror(errno));
        return -1;
    }
    {
        std::lock_guard<std::mutex> stLock(g_stDirLock);
        g_strLanded = szLanded;
        g_strFetched = pszFetched;
    }
    // A file that someone else owns, or that has a second name, can still be written by them.
    struct stat st {};
    if (PLATFORM_Lstat(szLanded, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !OthersCannotWrite(st)) {
        UPDATE_Log("%s is not a file only the updater can write; not used.\n", pszFetched);
        PLATFORM_Unlink(szLanded);
        return -1;
    }
    UPDATE_LogFileOnly("package moved to %s\n", szLanded);
    FUNC_CopyText(pszLanded, ulLen, szLanded);
    return 0;
}

bool UPDATE_PackageIsPrivate(const char *pszBinFile) {
    if (pszBinFile == nullptr) return false;
    // "DIR//Program.bin" (a folder given with its slash) is "DIR/Program.bin".
    std::string strFile;
    for (const char *psz = pszBinFile; *psz; ++psz) {
        if (*psz != '/' || strFile.empty() || strFile.back() != '/') strFile += *psz;
    }
    const std::string strDir = DirOf(strFile);
    // A run's folder, by its name, and nothing under it.
    if (strDir.compare(0, std::strlen(kRunDirPrefix), kRunDirPrefix) != 0 ||
        strDir.size() != std::strlen(kRunDirPrefix) + 6 ||
        strDir.find('/', std::strlen(UPDATE_TMP_DIR) + 1) != std::string::npos)
        return false;
    struct stat stFile {};
    struct stat stDir {};
    if (PLATFORM_Lstat(strFile.c_str(), &stFile) != 0 || !S_ISREG(stFile.st_mode) ||
        !OthersCannotWrite(stFile))
        return false;
    return PLATFORM_Lstat(strDir.c_str(), &stDir) == 0 && S_ISDIR(stDir.st_mode) &&
           stDir.st_uid == ::geteuid() && (stDir.st_mode & 077) == 0;
}

long long UPDATE_TmpRoom() {
    if (long lRoom = g_lTmpRoomForTest.load(); lRoom >= 0) return lRoom;
    struct statfs stFs {};
    if (PLATFORM_Statfs(UPDATE_TMP_DIR, &stFs) != 0) return -1;
    long long llFree = 0;
    // A RAM file system that keeps no block counts (ramfs) offers what the memory has free.
    if (stFs.f_blocks == 0) {
        struct sysinfo stInfo {};
        if (sysinfo(&stInfo) != 0) return -1;
        llFree = static_cast<long long>(stInfo.freeram) * stInfo.mem_unit;
    } else {
        llFree = static_cast<long long>(stFs.f_bavail) * static_cast<long long>(stFs.f_bsize);
    }
    return llFree > UPDATE_TMP_RESERVE ? llFree - UPDATE_TMP_RESERVE : 0;
}

bool UPDATE_TmpHasRoomFor(uint64_t ullSize) {
    const long long llRoom = UPDATE_TmpRoom();
    return llRoom >= 0 && static_cast<unsigned long long>(llRoom) >= ullSize;
}

// Declared in acquire/http.h, whose download shares the room rule.
void UPDATE_SetTmpRoomForTest(long long llBytes) {
    g_lTmpRoomForTest.store(llBytes > LONG_MAX ? LONG_MAX : static_cast<long>(llBytes));
}

void UPDATE_RemoveLeftRunDirs() {
    std::lock_guard<std::mutex> stLock(g_stDirLock);
    DIR *pstDir = ::opendir(PLATFORM_MapPath(UPDATE_TMP_DIR).c_str());
    if (pstDir == nullptr) return;
    std::string strCmd;
    while (const struct dirent *pstEntry = ::readdir(pstDir)) {
        const std::string strPath = std::string(UPDATE_TMP_DIR) + "/" + pstEntry->d_name;
        struct stat st {};
        if (strPath.rfind(kRunDirPrefix, 0) != 0 || strPath == g_strRunDir ||
            PLATFORM_Lstat(strPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + a string.
        strCmd += ' ';
        strCmd += PLATFORM_ShellPath(strPath.c_str());
    }
    ::closedir(pstDir);
    if (strCmd.empty()) return;
    UPDATE_LogFileOnly("removing run folders an earlier run left:%s\n", strCmd.c_str());
    std::string strRun = "rm -rf";
    strRun += strCmd;
    FUNC_RunShellCmd(strRun.c_str());
}

void UPDATE_EndRunDir(bool bKeepPackage) {
    std::lock_guard<std::mutex> stLock(g_stDirLock);
    if (g_strRunDir.empty()) return;
    struct stat st {};
    if (!g_strLanded.empty() && PLATFORM_Lstat(g_strLanded.c_str(), &st) == 0) {
        if (!bKeepPackage || PLATFORM_Rename(g_strLanded.c_str(), g_strFetched.c_str()) != 0)
            PLATFORM_Unlink(g_strLanded.c_str());
    }
    std::string strCmd = "rm -rf " + PLATFORM_ShellPath(g_strRunDir.c_str());
    FUNC_RunShellCmd(strCmd.c_str());
    g_strRunDir.clear();
    g_strLanded.clear();
    g_strFetched.clear();
}
