// Running other programs: through the shell, or as an argument vector without one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Set to 1 by UPDATE_StopDaemons.
extern int g_bDaemonStopped;

// system()-like: 0, the shell's non-zero exit code, or -1 (no shell, or killed by a signal).
int FUNC_RunShellCmd(const char *pszCmd);
// Runs argv[0] (a path) with argv, waits: exit code 0..255, -1 when killed or not started.
int FUNC_ExecArgv(char *const argv[]);
// Same, with the child's standard output / error sent to the given descriptors (-1: inherited).
int FUNC_ExecArgvIo(char *const argv[], int iStdoutFd, int iStderrFd);
// Same, with the child's standard error appended to a device file (e.g. the log file).
int FUNC_ExecArgvErrTo(char *const argv[], const char *pszErrDevPath);
// The same runners for a command kept as words (each word one argument, never seen by a shell).
int FUNC_ExecWords(const std::vector<std::string> &astrWords, int iStdoutFd = -1,
                   int iStderrFd = -1);
int FUNC_ExecWordsErrTo(const std::vector<std::string> &astrWords, const char *pszErrDevPath);

// The limits of the command runner: a command line under UPDATE_CMD_LEN (512) characters, at
// most 30 words of at most 63 characters each.
inline constexpr size_t FUNC_CMD_MAX_WORDS = 30;
inline constexpr size_t FUNC_CMD_MAX_WORD_LEN = 63;
// Runs the words with FUNC_ExecArgv when they keep the runner's limits, ulLineLen being the
// length of the command line they stand for. Beyond a limit nothing runs: the limit is logged
// ("Invalid argument: cmd len %d", "Invalid argument: arg num %d arg len %d") and -1 returned.
int FUNC_RunWords(const std::vector<std::string> &astrWords, size_t ulLineLen);
// The words of a line: the runs of characters between the separator characters (runs of
// separators count as one; leading and trailing ones give no word).
std::vector<std::string> FUNC_SplitWords(const std::string &strLine, const char *pszSeparators);
// Splits a command line at blanks and tabs and runs the words with FUNC_RunWords.
int FUNC_RunCmd(const char *pszCmd);
// A command's words as the log shows them, one blank apart; with bQuote each word as
// PLATFORM_QuoteWord gives it, so the line reads back as the words that were passed.
std::string FUNC_CommandText(const std::vector<std::string> &astrWords, bool bQuote);
// Number of processes pidof reports for the name, or -1.
int FUNC_CountPid(const char *pszName);

int UPDATE_StopDaemons();
int UPDATE_CleanTmp();
int UPDATE_CleanAll();
