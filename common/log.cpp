/*
 * Writes formatted messages to a shared log stream and, on request, to standard output.
 * UPDATE_LogAt packs its arguments for UPDATE_VLogAt, which formats the text first and then adds
 * the prefix and writes under g_stLogLock. Opening and closing take the same lock, so the stream
 * cannot change in the middle of a line.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/device.h"

FILE *g_pLogFile = nullptr;

namespace {
// Guards g_pLogFile: a line is written only while the stream is open, never through a closed one.
std::mutex g_stLogLock;

// Returns a pointer into pszFile, not a copy: "common/exec.cpp" gives its tail "exec.cpp".
const char *BaseName(const char *pszFile) {
    const char *pszSlash = std::strrchr(pszFile, '/');
    return pszSlash ? pszSlash + 1 : pszFile;
}

std::string FormatV(const char *pszFmt, va_list args) {
    char szSmall[1024];
    va_list copy;
    // vsnprintf uses up its va_list, so the first pass works on a copy and args is kept for the
    // second.
    va_copy(copy, args);
    int iLen = std::vsnprintf(szSmall, sizeof(szSmall), pszFmt, copy);
    va_end(copy);
    if (iLen < 0) return {};
    // iLen leaves out the terminator: 1023 characters still fit, 1024 need the second pass.
    if (static_cast<size_t>(iLen) < sizeof(szSmall)) return std::string(szSmall, iLen);
    std::string strText(static_cast<size_t>(iLen) + 1, '\0');
    std::vsnprintf(strText.data(), strText.size(), pszFmt, args);
    strText.resize(static_cast<size_t>(iLen));
    return strText;
}
}  // namespace

int UPDATE_OpenLog(const char *pszDevPath) {
    // Opened before the old stream is touched, so a failure leaves the current log in use.
    FILE *pFile = PLATFORM_Fopen(pszDevPath, "a+");
    if (pFile == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_stLogLock);
    if (g_pLogFile) std::fclose(g_pLogFile);
    g_pLogFile = pFile;
    return 0;
}

void UPDATE_CloseLog() {
    std::lock_guard<std::mutex> lock(g_stLogLock);
    if (g_pLogFile) std::fclose(g_pLogFile);
    g_pLogFile = nullptr;
}

bool UPDATE_LogIsOpen() {
    std::lock_guard<std::mutex> lock(g_stLogLock);
    return g_pLogFile != nullptr;
}

int UPDATE_FormatLogPrefix(char *pszBuf, size_t ulCap, const char *pszFile, int iLine) {
    time_t now = PLATFORM_Time();
    struct tm stTm {};
    localtime_r(&now, &stTm);
    char szDate[12];
    char szTime[12];
    std::snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1,
                  stTm.tm_mday);
    std::snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
    // As with snprintf, the result is the full length, which can reach or pass ulCap when the text
    // was cut.
    return std::snprintf(pszBuf, ulCap, "%s %s[%s %d]", szDate, szTime, BaseName(pszFile), iLine);
}

void UPDATE_VLogAt(const char *pszFile, int iLine, bool bConsole, const char *pszFmt,
                   va_list args) {
    va_list copy;
    va_copy(copy, args);
    std::string strText = FormatV(pszFmt, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> lock(g_stLogLock);
        if (g_pLogFile) {
            char szPrefix[256];
            UPDATE_FormatLogPrefix(szPrefix, sizeof(szPrefix), pszFile, iLine);
            // Prefix and text go out in one write, and the flush hands the line to the system even
            // if the process dies right after.
            std::string strLine = std::string(szPrefix) + strText;
            std::fwrite(strLine.data(), 1, strLine.size(), g_pLogFile);
            std::fflush(g_pLogFile);
        }
    }
    // Does not depend on the log being open, and runs outside the lock.
    if (bConsole) {
        std::fwrite(strText.data(), 1, strText.size(), stdout);
        std::fflush(stdout);
    }
}

void UPDATE_LogAt(const char *pszFile, int iLine, bool bConsole, const char *pszFmt, ...) {
    va_list args;
    va_start(args, pszFmt);
    UPDATE_VLogAt(pszFile, iLine, bConsole, pszFmt, args);
    va_end(args);
}
