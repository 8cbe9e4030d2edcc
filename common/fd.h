// Owners for descriptors, streams and clean-up, so every path closes and frees by construction.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

// Sole owner of a descriptor; a negative value means it owns nothing. It can be moved but not
// copied, since two owners would close the same number twice.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int iFd) : m_iFd(iFd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    // The source is left at -1, so its destructor closes nothing.
    UniqueFd(UniqueFd &&other) noexcept : m_iFd(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~UniqueFd() { Reset(); }

    int Get() const { return m_iFd; }
    bool Valid() const { return m_iFd >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release() { return std::exchange(m_iFd, -1); }
    // Closes the old descriptor before taking the new one, so the one already held must not be
    // passed in.
    void Reset(int iFd = -1) {
        if (m_iFd >= 0) ::close(m_iFd);
        m_iFd = iFd;
    }
    // Closes now and reports close()'s result (0 when nothing was open).
    int Close() {
        // Emptied before the close, so the destructor cannot close the number again, even when
        // close() fails.
        int iFd = Release();
        return iFd >= 0 ? ::close(iFd) : 0;
    }

private:
    int m_iFd = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *pFile) : m_pFile(pFile) {}
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    UniqueFile(UniqueFile &&other) noexcept : m_pFile(std::exchange(other.m_pFile, nullptr)) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept {
        if (this != &other) Reset(std::exchange(other.m_pFile, nullptr));
        return *this;
    }
    ~UniqueFile() { Reset(); }

    FILE *Get() const { return m_pFile; }
    explicit operator bool() const { return m_pFile != nullptr; }
    void Reset(FILE *pFile = nullptr) {
        if (m_pFile) std::fclose(m_pFile);
        m_pFile = pFile;
    }
    int Close() {
        // Returns fclose()'s result, which can carry a failed last flush; Reset and the destructor
        // drop it.
        FILE *pFile = std::exchange(m_pFile, nullptr);
        return pFile ? std::fclose(pFile) : 0;
    }

private:
    FILE *m_pFile = nullptr;
};

// Runs fn when the scope is left, by return or exception, unless Dismiss came first. fn must not
// throw: that would leave a destructor and end the program.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F fn) : m_fn(std::move(fn)) {}
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    ~ScopeGuard() {
        if (m_bActive) m_fn();
    }
    void Dismiss() { m_bActive = false; }

private:
    F m_fn;
    bool m_bActive = true;
};
