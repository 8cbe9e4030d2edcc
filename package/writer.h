// Writing packages (host tools and tests): the one writer of the layout that package.h reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One sub-image of a package to write: from a file (strSourcePath) or from memory (strData).
struct UPDATE_PKG_ENTRY_S {
    uint32_t ulSlot = 0;
    std::string strName;        // shown in log lines; defaults to the source file's base name
    std::string strSourcePath;  // empty: the data is strData
    std::string strData;
    uint32_t ulFlashOffset = 0;
};

struct UPDATE_PKG_SPEC_S {
    std::string strInner;       // field 1 of the version text
    std::string strSkipped;     // field 2 (not read by the updater)
    std::string strPub;         // field 3
    std::string strCompatList;  // board type names separated by '$'
    // When set, the version text is exactly this (no fields are joined, no checksum is added).
    bool bRawVersion = false;
    std::string strRawVersion;
    std::vector<UPDATE_PKG_ENTRY_S> astEntry;
    uint32_t ulFileCount = 0;  // 0: highest slot + 1
    bool bBadCrc = false;      // write a checksum that does not match the body
};

// Writes the package; 0, or -1 with a message in *pstrErr. Sub-image data starts at offset 4096
// (or behind the table when it reaches further) and follows in slot order.
int UPDATE_WritePackage(const UPDATE_PKG_SPEC_S &stSpec, const char *pszOutPath,
                        std::string *pstrErr);
// The version text the writer puts into a package: inner$skipped$pub$crc.
std::string UPDATE_FormatVersionText(const UPDATE_PKG_SPEC_S &stSpec, uint32_t ulCrc);
