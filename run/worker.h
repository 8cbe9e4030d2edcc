// The update worker: one request carried from the package to the flash, and its helpers (failure
// publication, the operator's boot-loader confirmation). The package paths of a request are the
// landing rule's (acquire/landing.h).
#pragma once

#include <cstddef>

#include "common/types.h"

inline constexpr unsigned UPDATE_ANSWER_LEN = 512;
// The operator's last answer (at most 511 characters).
extern char g_szAnswer[UPDATE_ANSWER_LEN];

// Thread function: pstParam is the request (UPDATE_PARAM_S *), only read. The outcome is published
// through the shared update state; the returned pointer is always null.
void *UPDATE_LoadUpdate(void *pstParam);

// Publishes a failure: rate file 101, then the code (the watch sees -1 when the code is 0).
void UPDATE_ReportFail(int iErrCode);

// How a request ends on a failure: logs the message (standard output and log file) when one is
// given, publishes iErrCode through UPDATE_ReportFail, and returns the code the watch then sees
// (iErrCode, or -1 when it is 0). Through UPDATE_FailRequest the log line names the caller's
// source line, as with UPDATE_Log.
int UPDATE_FailRequestAt(const char *pszFile, int iLine, int iErrCode);
int UPDATE_FailRequestAt(const char *pszFile, int iLine, int iErrCode, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));
#define UPDATE_FailRequest(iErrCode, ...) \
    UPDATE_FailRequestAt(__FILE__, __LINE__, iErrCode __VA_OPT__(, ) __VA_ARGS__)

// Asks the operator before the boot loader is written: 0 when confirmed, -1 otherwise.
int UPDATE_ConfirmUboot();

// Reads one answer line from standard input into pszAnswer (UPDATE_ANSWER_LEN bytes): stops at a
// carriage return (returns 0), or at the end of input or on a read error (returns -1; the answer
// holds what was read, and a caller never takes it as confirmed).
int UPDATE_ReadAnswer(char *pszAnswer);
