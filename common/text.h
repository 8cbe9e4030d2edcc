// Fixed-capacity texts: every text the updater keeps has a capacity; longer values are cut.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Copies src into dst (capacity ulCap bytes, terminator included), cutting it; returns dst.
inline char *FUNC_CopyText(char *pszDst, size_t ulCap, const char *pszSrc) {
    if (pszDst == nullptr || ulCap == 0) return pszDst;
    size_t ulLen = pszSrc ? strnlen(pszSrc, ulCap - 1) : 0;
    if (ulLen) std::memcpy(pszDst, pszSrc, ulLen);
    pszDst[ulLen] = '\0';
    return pszDst;
}

template <size_t N>
inline char *FUNC_CopyText(char (&szDst)[N], const char *pszSrc) {
    return FUNC_CopyText(szDst, N, pszSrc);
}

// Appends src to the zero-terminated text in dst, keeping it within ulCap bytes.
inline char *FUNC_AppendText(char *pszDst, size_t ulCap, const char *pszSrc) {
    if (pszDst == nullptr || ulCap == 0) return pszDst;
    size_t ulUsed = strnlen(pszDst, ulCap - 1);
    FUNC_CopyText(pszDst + ulUsed, ulCap - ulUsed, pszSrc);
    return pszDst;
}

template <size_t N>
inline char *FUNC_AppendText(char (&szDst)[N], const char *pszSrc) {
    return FUNC_AppendText(szDst, N, pszSrc);
}

// snprintf that never reports more than it wrote: returns the length kept, or -1.
inline int FUNC_FormatText(char *pszDst, size_t ulCap, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
inline int FUNC_FormatText(char *pszDst, size_t ulCap, const char *pszFmt, ...) {
    if (pszDst == nullptr || ulCap == 0) return -1;
    va_list args;
    va_start(args, pszFmt);
    int iLen = std::vsnprintf(pszDst, ulCap, pszFmt, args);
    va_end(args);
    if (iLen < 0) {
        pszDst[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(iLen) >= ulCap ? static_cast<int>(ulCap - 1) : iLen;
}
