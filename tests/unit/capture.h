// Captures what the code under test writes to standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Points descriptor 1 at an unlinked temporary file, so output from printf, std::cout or a child
// lands there until Restore() puts the saved descriptor back.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char szTemplate[] = "/tmp/update-capture.XXXXXX";
        m_iFile = mkstemp(szTemplate);
        unlink(szTemplate);
        m_iSaved = dup(STDOUT_FILENO);
        dup2(m_iFile, STDOUT_FILENO);
    }
    ~StdoutCapture() { Restore(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Text() {
        std::fflush(stdout);
        std::string strText;
        char szBuf[4096];
        off_t llPos = 0;
        for (;;) {
            // pread takes its own offset, so reading leaves alone the one shared with descriptor
            // 1, where the next write lands.
            ssize_t iLen = pread(m_iFile, szBuf, sizeof(szBuf), llPos);
            if (iLen <= 0) break;
            strText.append(szBuf, static_cast<size_t>(iLen));
            llPos += iLen;
        }
        return strText;
    }

private:
    void Restore() {
        if (m_iSaved < 0) return;
        // Buffered text must go out while descriptor 1 still names the capture file.
        std::fflush(stdout);
        dup2(m_iSaved, STDOUT_FILENO);
        close(m_iSaved);
        close(m_iFile);
        m_iSaved = -1;
    }
    int m_iFile = -1;
    int m_iSaved = -1;
};
