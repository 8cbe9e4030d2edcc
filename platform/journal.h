// The simulated recorder's records of what was run: the journal (DIR/sim/journal.log) holds one
// line a tool call, the tool's device path and its arguments; the simulator's stand-ins and the
// seam's stand-in for the nvram driver write it, tests read it back.
#pragma once

#include <string>
#include <vector>

// A journal line: the words separated by blanks; a word that is empty or holds blanks, tabs, line
// feeds, quotes or backslashes is shown in double quotes with '"' and '\\' escaped by a backslash
// and a line feed written as "\\n". Ends with "\n".
std::string PLATFORM_FormatJournalLine(const std::vector<std::string> &astrWords);
// Splits a journal line back into its words (the inverse of PLATFORM_FormatJournalLine).
std::vector<std::string> PLATFORM_SplitJournalLine(const std::string &strLine);
// Appends one record to a file under an exclusive lock on it, so that processes writing at the
// same time never interleave (the file is created when missing). 0 or -1 (errno).
int PLATFORM_AppendLocked(const std::string &strPath, const std::string &strData);
int PLATFORM_AppendLockedFd(int iFd, const std::string &strData);
// Appends the words to the journal of the device root, when there is one with a journal.
void PLATFORM_Journal(const std::vector<std::string> &astrWords);
