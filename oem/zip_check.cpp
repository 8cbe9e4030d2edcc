/*
 * Decides from a zip file's own records, without unpacking anything, whether its entries would
 * stay inside the folder they are unpacked into. UPDATE_CheckZipArchive finds the end record near
 * the end of the file, walks the central directory it points to, and then walks the local headers
 * from offset 0. Both walks put the names through UPDATE_CheckZipEntryName, and the first one
 * collects the offsets and sizes the second needs for entries with a data descriptor. Reads go
 * through ZipReader, which keeps them within the file size taken at the start. The first objection
 * ends the check with a logged reason and -1.
 */
#include "oem/zip_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "platform/device.h"
#include "platform/io.h"

namespace {

constexpr uint32_t ZIP_LOCAL_SIG = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_SIG = 0x02014b50;
constexpr uint32_t ZIP_END_SIG = 0x06054b50;
constexpr uint32_t ZIP_DESCRIPTOR_SIG = 0x08074b50;
// Lengths of the fixed parts. The name, extra field and comment follow them and have their own
// length fields.
constexpr size_t ZIP_LOCAL_LEN = 30;
constexpr size_t ZIP_CENTRAL_LEN = 46;
constexpr size_t ZIP_END_LEN = 22;
constexpr size_t ZIP_MAX_COMMENT = 0xFFFF;
constexpr uint16_t ZIP_FLAG_DESCRIPTOR = 0x0008;
constexpr uint8_t ZIP_HOST_UNIX = 3;

// Zip numbers are stored low byte first. Putting them together byte by byte works on any host byte
// order and at odd addresses.
uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char *p) {
    // The bytes are widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One central directory entry, as far as the check needs it.
struct ZIP_ENTRY_S {
    // Sort key of the entry list, and the position by which the second walk finds its entry again.
    uint32_t ulLocalOffset;
    uint32_t ulCompSize;
};

// Entry names go into the log: keep them printable and short.
std::string Printable(const char *pszName, size_t ulLen) {
    std::string strOut;
    for (size_t i = 0; i < ulLen && i < 128; ++i) {
        unsigned char c = static_cast<unsigned char>(pszName[i]);
        strOut += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    // A name of 200 bytes is logged as its first 128 characters followed by the dots.
    if (ulLen > 128) strOut += "...";
    return strOut;
}

// Borrows the descriptor and does not close it, so the descriptor must stay open as long as the
// reader is used.
class ZipReader {
public:
    explicit ZipReader(int iFd, uint64_t ullSize) : m_iFd(iFd), m_ullSize(ullSize) {}

    // Reads exactly ulLen bytes at ullOffset; false when the file is shorter.
    bool ReadAt(uint64_t ullOffset, void *pBuf, size_t ulLen) const {
        // Written as a subtraction so that a huge offset cannot wrap the sum. The first test keeps
        // the subtraction from going below zero: with size 100 and offset 90, a length of 20 fails
        // because just 10 bytes are left.
        if (ullOffset > m_ullSize || ulLen > m_ullSize - ullOffset) return false;
        return PLATFORM_PreadFull(m_iFd, pBuf, ulLen, static_cast<off_t>(ullOffset));
    }

    bool ReadName(uint64_t ullOffset, size_t ulLen, std::string &strName) const {
        // The buffer gets its full length before the read. An empty name succeeds here without a
        // read and is turned down later by the name check.
        strName.assign(ulLen, '\0');
        return ulLen == 0 || ReadAt(ullOffset, strName.data(), ulLen);
    }

    uint64_t Size() const { return m_ullSize; }

private:
    int m_iFd;
    uint64_t m_ullSize;
};

// The fixed result of -1 lets callers log and leave in one statement. An empty name gives the
// message without brackets.
int Refuse(const char *pszPath, const char *pszWhy, const std::string &strName = {}) {
    if (strName.empty()) {
        UPDATE_LogFileOnly("refuse archive %s: %s.\n", pszPath, pszWhy);
    } else {
        UPDATE_LogFileOnly("refuse archive %s: %s (%s).\n", pszPath, pszWhy,
                           Printable(strName.data(), strName.size()).c_str());
    }
    return -1;
}

// Finds the end-of-central-directory record: the last signature in the final 64 KiB whose record
// (comment included) fits inside the file.
bool FindEnd(const ZipReader &stZip, uint64_t &ullEndPos) {
    if (stZip.Size() < ZIP_END_LEN) return false;
    // The comment length is a 16-bit field, so the record starts at most 22 + 65,535 bytes before
    // the end of the file.
    uint64_t ullTail = std::min<uint64_t>(stZip.Size(), ZIP_END_LEN + ZIP_MAX_COMMENT);
    std::vector<unsigned char> abyTail(static_cast<size_t>(ullTail));
    uint64_t ullBase = stZip.Size() - ullTail;
    if (!stZip.ReadAt(ullBase, abyTail.data(), abyTail.size())) return false;
    // Goes backwards from the last place where a whole record fits down to 0. With a tail of
    // exactly 22 bytes, i starts at 1 and position 0 is the one place tried.
    for (size_t i = abyTail.size() - ZIP_END_LEN + 1; i-- > 0;) {
        if (Le32(&abyTail[i]) != ZIP_END_SIG) continue;
        uint16_t usComment = Le16(&abyTail[i + 20]);
        // In a tail of 30 bytes, a signature at 5 with a comment length of 3 just fits (5 + 22 +
        // 3). A length of 4 does not, and the search goes on towards the front.
        if (i + ZIP_END_LEN + usComment > abyTail.size()) continue;
        ullEndPos = ullBase + i;
        return true;
    }
    return false;
}

}  // namespace

// Returns 0 when the name stays below the folder at every step, else -1. It counts the depth part
// by part: "oem/../x" goes 1, 0, 1 and passes, while "oem/../../y" goes 1, 0, -1 and is refused.
// Backslashes count as separators too.
int UPDATE_CheckZipEntryName(const char *pszName, size_t ulLen) {
    if (pszName == nullptr || ulLen == 0) return -1;
    // Code that treats the name as a C string would stop at the zero byte and use a different name
    // from the one checked here.
    if (std::memchr(pszName, '\0', ulLen) != nullptr) return -1;
    if (pszName[0] == '/' || pszName[0] == '\\') return -1;
    long lDepth = 0;
    size_t ulStart = 0;
    // Runs one step past the end so that the last part, which has no separator after it, is
    // handled as well; the length test comes first and prevents a read there.
    for (size_t i = 0; i <= ulLen; ++i) {
        if (i < ulLen && pszName[i] != '/' && pszName[i] != '\\') continue;
        size_t ulPart = i - ulStart;
        if (ulPart == 2 && pszName[ulStart] == '.' && pszName[ulStart + 1] == '.') {
            if (--lDepth < 0) return -1;
        } else if (!(ulPart == 0 || (ulPart == 1 && pszName[ulStart] == '.'))) {
            ++lDepth;
        }
        ulStart = i + 1;
    }
    return 0;
}

int UPDATE_CheckZipArchive(const char *pszDevPath) {
    UniqueFd fdZip(PLATFORM_Open(pszDevPath, O_RDONLY));
    struct stat stStat {};
    if (!fdZip || ::fstat(fdZip.Get(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
        return Refuse(pszDevPath, "cannot be read");
    }
    ZipReader stZip(fdZip.Get(), static_cast<uint64_t>(stStat.st_size));

    // The central directory.
    uint64_t ullEndPos = 0;
    unsigned char abyEnd[ZIP_END_LEN];
    if (!FindEnd(stZip, ullEndPos) || !stZip.ReadAt(ullEndPos, abyEnd, sizeof(abyEnd))) {
        return Refuse(pszDevPath, "not a zip archive");
    }
    uint16_t usDisk = Le16(abyEnd + 4);
    uint16_t usCdDisk = Le16(abyEnd + 6);
    uint16_t usDiskEntries = Le16(abyEnd + 8);
    uint16_t usEntries = Le16(abyEnd + 10);
    uint32_t ulCdSize = Le32(abyEnd + 12);
    uint32_t ulCdOffset = Le32(abyEnd + 16);
    // These highest values mark a ZIP64 archive, whose real numbers are kept in further records
    // that this check does not read.
    if (usEntries == 0xFFFF || ulCdSize == 0xFFFFFFFF || ulCdOffset == 0xFFFFFFFF) {
        return Refuse(pszDevPath, "ZIP64 archive");
    }
    if (usDisk != 0 || usCdDisk != 0 || usDiskEntries != usEntries) {
        return Refuse(pszDevPath, "multi-part archive");
    }
    // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap round to 0x10 in 32 bits and look as if it
    // fitted.
    if (static_cast<uint64_t>(ulCdOffset) + ulCdSize > ullEndPos) {
        return Refuse(pszDevPath, "central directory outside the file");
    }

    std::vector<ZIP_ENTRY_S> astEntries;
    astEntries.reserve(usEntries);
    std::string strName;
    std::string strLocalName;
    uint64_t ullPos = ulCdOffset;
    const uint64_t ullCdEnd = static_cast<uint64_t>(ulCdOffset) + ulCdSize;
    for (uint32_t i = 0; i < usEntries; ++i) {
        unsigned char abyHead[ZIP_CENTRAL_LEN];
        // The header must lie inside the directory, not merely inside the file.
        if (ullPos + ZIP_CENTRAL_LEN > ullCdEnd ||
            !stZip.ReadAt(ullPos, abyHead, sizeof(abyHead)) || Le32(abyHead) != ZIP_CENTRAL_SIG) {
            return Refuse(pszDevPath, "broken central directory");
        }
        // High byte of the "made by" field. It says which system's rules the external attributes
        // follow.
        uint8_t ucHost = abyHead[5];
        uint32_t ulCompSize = Le32(abyHead + 20);
        uint32_t ulSize = Le32(abyHead + 24);
        uint16_t usNameLen = Le16(abyHead + 28);
        uint16_t usExtraLen = Le16(abyHead + 30);
        uint16_t usCommentLen = Le16(abyHead + 32);
        uint32_t ulExtAttr = Le32(abyHead + 38);
        uint32_t ulLocal = Le32(abyHead + 42);
        uint64_t ullNext = ullPos + ZIP_CENTRAL_LEN + usNameLen + usExtraLen + usCommentLen;
        if (ullNext > ullCdEnd || !stZip.ReadName(ullPos + ZIP_CENTRAL_LEN, usNameLen, strName)) {
            return Refuse(pszDevPath, "broken central directory");
        }
        if (ulCompSize == 0xFFFFFFFF || ulSize == 0xFFFFFFFF || ulLocal == 0xFFFFFFFF) {
            return Refuse(pszDevPath, "ZIP64 entry", strName);
        }
        if (UPDATE_CheckZipEntryName(strName.data(), strName.size()) != 0) {
            return Refuse(pszDevPath, "unsafe entry name", strName);
        }
        // A link could point anywhere and a later entry would then be written through it.
        if (ucHost == ZIP_HOST_UNIX && ((ulExtAttr >> 16) & S_IFMT) == S_IFLNK) {
            return Refuse(pszDevPath, "symbolic link entry", strName);
        }
        // The local header this entry points at must carry a safe name too.
        unsigned char abyLocal[ZIP_LOCAL_LEN];
        if (!stZip.ReadAt(ulLocal, abyLocal, sizeof(abyLocal)) || Le32(abyLocal) != ZIP_LOCAL_SIG ||
            !stZip.ReadName(static_cast<uint64_t>(ulLocal) + ZIP_LOCAL_LEN, Le16(abyLocal + 26),
                            strLocalName)) {
            return Refuse(pszDevPath, "broken local header", strName);
        }
        if (UPDATE_CheckZipEntryName(strLocalName.data(), strLocalName.size()) != 0) {
            return Refuse(pszDevPath, "unsafe entry name", strLocalName);
        }
        astEntries.push_back({ulLocal, ulCompSize});
        ullPos = ullNext;
    }

    // The directory may list entries in any order, but the binary search below needs them sorted
    // by offset.
    std::sort(astEntries.begin(), astEntries.end(), [](const ZIP_ENTRY_S &a, const ZIP_ENTRY_S &b) {
        return a.ulLocalOffset < b.ulLocalOffset;
    });

    // The local headers in file order, as an unpacker that streams the archive sees them.
    ullPos = 0;
    for (;;) {
        unsigned char abyLocal[ZIP_LOCAL_LEN];
        // Four bytes first, since the record here may be shorter than a local header: an empty
        // archive has just its 22-byte end record, and a read of 30 would fail.
        if (!stZip.ReadAt(ullPos, abyLocal, 4)) return Refuse(pszDevPath, "truncated archive");
        uint32_t ulSig = Le32(abyLocal);
        if (ulSig == ZIP_CENTRAL_SIG || ulSig == ZIP_END_SIG) break;
        if (ulSig != ZIP_LOCAL_SIG || !stZip.ReadAt(ullPos, abyLocal, sizeof(abyLocal))) {
            return Refuse(pszDevPath, "unknown record in archive");
        }
        uint16_t usFlags = Le16(abyLocal + 6);
        uint32_t ulCompSize = Le32(abyLocal + 18);
        uint16_t usNameLen = Le16(abyLocal + 26);
        uint16_t usExtraLen = Le16(abyLocal + 28);
        if (!stZip.ReadName(ullPos + ZIP_LOCAL_LEN, usNameLen, strName)) {
            return Refuse(pszDevPath, "truncated archive");
        }
        if (UPDATE_CheckZipEntryName(strName.data(), strName.size()) != 0) {
            return Refuse(pszDevPath, "unsafe entry name", strName);
        }
        if (usFlags & ZIP_FLAG_DESCRIPTOR) {
            // The sizes follow the data; the central directory knows them.
            auto it = std::lower_bound(astEntries.begin(), astEntries.end(), ullPos,
                                       [](const ZIP_ENTRY_S &stEntry, uint64_t ullAt) {
                                           return stEntry.ulLocalOffset < ullAt;
                                       });
            // lower_bound gives the first entry at or after this position; a later one belongs to
            // another header and its size must not be used.
            if (it == astEntries.end() || it->ulLocalOffset != ullPos) {
                return Refuse(pszDevPath, "entry missing from directory", strName);
            }
            ulCompSize = it->ulCompSize;
        }
        if (ulCompSize == 0xFFFFFFFF) return Refuse(pszDevPath, "ZIP64 entry", strName);
        // An "oem/cfginfo.txt" entry holding 3 stored bytes and no extra field takes 30 + 15 + 0 +
        // 3 = 48 bytes, so the next record starts 48 further on.
        ullPos += ZIP_LOCAL_LEN + usNameLen + usExtraLen + static_cast<uint64_t>(ulCompSize);
        if (usFlags & ZIP_FLAG_DESCRIPTOR) {
            unsigned char abySig[4];
            if (!stZip.ReadAt(ullPos, abySig, sizeof(abySig))) {
                return Refuse(pszDevPath, "truncated archive");
            }
            // The descriptor holds a checksum and two sizes of 4 bytes each, 12 in all. Its
            // signature is optional and adds another 4.
            ullPos += Le32(abySig) == ZIP_DESCRIPTOR_SIG ? 16 : 12;
        }
        if (ullPos > stZip.Size()) return Refuse(pszDevPath, "truncated archive");
    }
    return 0;
}
