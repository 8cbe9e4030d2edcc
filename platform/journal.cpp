/*
 * Turns word lists into one-line records and back, and appends such records to files shared
 * between processes. PLATFORM_Journal formats the words and passes them to
 * PLATFORM_AppendLockedFd, which holds an exclusive lock from finding the end of the file until
 * the write is over. Journal failures are dropped, so they don't reach the caller as a result.
 */
#include "platform/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device.h"
#include "platform/io.h"

std::string PLATFORM_FormatJournalLine(const std::vector<std::string> &astrWords) {
    std::string strLine;
    for (size_t i = 0; i < astrWords.size(); ++i) {
        const std::string &strWord = astrWords[i];
        if (i) strLine += ' ';
        // An empty word needs quotes too, or it would vanish between two blanks when the line is
        // split.
        bool bQuote = strWord.empty() || strWord.find_first_of(" \t\n\"\\") != std::string::npos;
        if (!bQuote) {
            strLine += strWord;
            continue;
        }
        strLine += '"';
        for (char c : strWord) {
            if (c == '"' || c == '\\') strLine += '\\';
            // A raw line feed would break the record in two. Tabs stay as they are inside the
            // quotes.
            if (c == '\n') {
                strLine += "\\n";
                continue;
            }
            strLine += c;
        }
        strLine += '"';
    }
    strLine += '\n';
    return strLine;
}

std::vector<std::string> PLATFORM_SplitJournalLine(const std::string &strLine) {
    std::vector<std::string> astrWords;
    size_t i = 0;
    size_t ulEnd = strLine.size();
    if (ulEnd && strLine[ulEnd - 1] == '\n') --ulEnd;
    while (i < ulEnd) {
        if (strLine[i] == ' ') {
            ++i;
            continue;
        }
        std::string strWord;
        if (strLine[i] == '"') {
            ++i;
            while (i < ulEnd && strLine[i] != '"') {
                if (strLine[i] == '\\' && i + 1 < ulEnd) {
                    ++i;
                    // Only n has a special meaning after a backslash; other characters stand for
                    // themselves, which restores quotes and backslashes.
                    strWord += strLine[i] == 'n' ? '\n' : strLine[i];
                } else {
                    strWord += strLine[i];
                }
                ++i;
            }
            // Without a closing quote this steps to ulEnd + 1, which still ends the outer loop.
            ++i;  // closing quote
        } else {
            while (i < ulEnd && strLine[i] != ' ') strWord += strLine[i++];
        }
        astrWords.push_back(strWord);
    }
    return astrWords;
}

int PLATFORM_AppendLockedFd(int iFd, const std::string &strData) {
    while (::flock(iFd, LOCK_EX) != 0) {
        if (errno != EINTR) return -1;
    }
    // The record goes to the end as the lock holder sees it (an O_APPEND descriptor appends
    // whatever the offset).
    off_t llEnd = ::lseek(iFd, 0, SEEK_END);
    bool bOk = llEnd >= 0 && PLATFORM_PwriteFull(iFd, strData.data(), strData.size(), llEnd);
    // Saved before the unlock, which may change errno.
    int iErr = errno;
    ::flock(iFd, LOCK_UN);
    if (bOk) return 0;
    // A write that took nothing can leave errno at 0, and -1 must come with a reason.
    errno = iErr ? iErr : EIO;
    return -1;
}

int PLATFORM_AppendLocked(const std::string &strPath, const std::string &strData) {
    int iFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (iFd < 0) return -1;
    int iRet = PLATFORM_AppendLockedFd(iFd, strData);
    // close() may overwrite the errno of a failed append.
    int iErr = errno;
    ::close(iFd);
    errno = iErr;
    return iRet;
}

void PLATFORM_Journal(const std::vector<std::string> &astrWords) {
    const std::string &strRoot = PLATFORM_DeviceRoot();
    if (strRoot.empty()) return;
    // Only a simulated recorder keeps a journal; nothing is created elsewhere.
    std::string strJournal = strRoot + "/sim/journal.log";
    int iFd = ::open(strJournal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (iFd < 0) return;
    (void)PLATFORM_AppendLockedFd(iFd, PLATFORM_FormatJournalLine(astrWords));
    ::close(iFd);
}
