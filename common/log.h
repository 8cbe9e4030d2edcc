// Logging: every message goes to the log file behind a date, time and source prefix, and as the
// plain text to standard output. Messages carry their own line end.
#pragma once

#include <cstdarg>
#include <cstdio>

// The process-wide log stream; null while no log is open. Open and close it only through the
// functions below: a worker still running after the close then drops its file lines.
extern FILE *g_pLogFile;

// Opens the device path in mode "a+" as the log; returns 0 or -1 (errno set).
int UPDATE_OpenLog(const char *pszDevPath);
void UPDATE_CloseLog();
bool UPDATE_LogIsOpen();

void UPDATE_LogAt(const char *pszFile, int iLine, bool bConsole, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));
void UPDATE_VLogAt(const char *pszFile, int iLine, bool bConsole, const char *pszFmt, va_list args);

// Formats the log-line prefix ("%s %s[%s %d]") for the current time into pszBuf.
int UPDATE_FormatLogPrefix(char *pszBuf, size_t ulCap, const char *pszFile, int iLine);
#define UPDATE_Log(...) UPDATE_LogAt(__FILE__, __LINE__, true, __VA_ARGS__)
#define UPDATE_LogFileOnly(...) UPDATE_LogAt(__FILE__, __LINE__, false, __VA_ARGS__)
