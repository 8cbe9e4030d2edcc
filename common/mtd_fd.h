// The owner of a descriptor from PLATFORM_MtdOpen, beside the plain one of common/fd.h.
#pragma once

#include "platform/mtd.h"

// An MTD descriptor closed through the MTD access (PLATFORM_MtdClose), so what the emulation
// keeps for it goes too; -1 (a failed open) owns nothing.
class UniqueMtdFd {
public:
    explicit UniqueMtdFd(int iFd) : m_iFd(iFd) {}
    UniqueMtdFd(const UniqueMtdFd &) = delete;
    UniqueMtdFd &operator=(const UniqueMtdFd &) = delete;
    ~UniqueMtdFd() {
        if (m_iFd >= 0) PLATFORM_MtdClose(m_iFd);
    }
    int Get() const { return m_iFd; }
    explicit operator bool() const { return m_iFd >= 0; }

private:
    int m_iFd;
};
