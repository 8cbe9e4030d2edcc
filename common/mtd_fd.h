// The owner of a descriptor from PLATFORM_MtdOpen, beside the plain one of common/fd.h.
#pragma once

#include "platform/mtd.h"

// An MTD descriptor closed through the MTD access (PLATFORM_MtdClose), so what the emulation
// keeps for it goes too; -1 (a failed open) owns nothing.
class UniqueMtdFd {
public:
    explicit UniqueMtdFd(int iFd = -1) : m_iFd(iFd) {}
    UniqueMtdFd(const UniqueMtdFd &) = delete;
    UniqueMtdFd &operator=(const UniqueMtdFd &) = delete;
    ~UniqueMtdFd() { Reset(); }
    int Get() const { return m_iFd; }
    // Closes what it owns, then owns iFd.
    void Reset(int iFd = -1) {
        if (m_iFd >= 0) PLATFORM_MtdClose(m_iFd);
        m_iFd = iFd;
    }
    explicit operator bool() const { return m_iFd >= 0; }

private:
    int m_iFd;
};
