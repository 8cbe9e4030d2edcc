// One verdict on a whole package, from one read of it.
//
// The package is read once, from its first byte to its end, through one 256 KiB buffer, and
// every check of its content is computed from that one read: the package checksum (CRC-32/MPEG-2
// from offset 4096 on, against the value its head carries) and, on a recorder with a package key,
// the package signature (ECDSA P-256 over SHA-256 of every byte but the signature block's,
// package/signature.h), and on every recorder the digest block of a package built without a key.
// Each check is a row of the check table in verdict.cpp with its running
// state in UPDATE_PACKAGE_READ_S: every row runs wherever a verdict is asked for, before anything
// is erased, without a second read.
#pragma once

#include <cstdint>
#include <memory>

#include "common/package_types.h"
#include "package/signature.h"

// The running state of the signature row: the recorder's keys and the check fed by the read.
struct UPDATE_SIG_READ_S;

// Which file was read: device and inode, size, modification and change times (nanoseconds).
struct UPDATE_FILE_ID_S {
    uint64_t ullDev, ullIno, ullSize;
    int64_t llMtimeNs, llCtimeNs;
    bool operator==(const UPDATE_FILE_ID_S &) const = default;
};

// What the read saw and computed.
struct UPDATE_PACKAGE_READ_S {
    UPDATE_FILE_ID_S stFile;  // the file as it was opened
    bool bChangedWhileRead;   // its size or times were others when the read had ended
    uint64_t ullSize;         // bytes read: the package's length
    uint32_t ulExpectedCrc;   // the checksum the head carries
    uint32_t ulCrc;           // the checksum of the bytes read
    bool bCrcFailed;          // the checksum differs from the expected one
    // The signature: its verdict (UPDATE_SIG_NOT_CHECKED on a recorder without a key), and
    // whether the row refused the package (it logged "update check signature failed: REASON.").
    UPDATE_SIG_RESULT_S stSig;
    bool bSigRefused;
    // A digest block that does not match refused it ("update check digest failed: REASON.").
    bool bDigestRefused;
    // The version text as read (the head's first 256 bytes), and whether the recorder's version
    // floor refused the package ("update check version failed: REASON.").
    char acVersion[UPDATE_HEAD_VERSION_LEN];
    bool bFloorRefused;
    std::shared_ptr<UPDATE_SIG_READ_S> pstSigRead;
};

// The signature row hashes the whole package. A run checks a package more than once before it
// writes (the admission of the request, then of each pass); when the file is the one whose
// signature was found good earlier in the same run (same device, inode, size, modification and
// change times, and the same checksum now), with the same keys, the row takes that verdict
// instead of hashing the package again. Any change to the file (rewritten in place, replaced)
// makes it hash anew; a file that changes while it is read is refused when its verdict was taken
// from before, and its verdict is never kept for a later read.
//
// Reads the package once and applies every check. 0 when it passes all of them; -4 when its
// checksum differs from ulExpectedCrc (bCrcFailed; the caller says "update check crc failed.")
// or its signature is refused (bSigRefused; the row said why); -1 when it cannot be read (the
// caller says "update check crc failed."). *pstRead holds what the read saw whenever the read got
// to the end.
int UPDATE_ReadPackageVerdict(const char *pszBinFile, uint32_t ulExpectedCrc,
                              UPDATE_PACKAGE_READ_S *pstRead);

// The device file of the recorder's version floor: a public version text (one line) that the
// program image ships. On a recorder with a package key, a package whose public version orders
// below it is refused by every verdict, forced or not; a version ending in 'T' is ordered by its
// number. Without a key the floor is not looked at.
inline constexpr const char *UPDATE_FLOOR_FILE = "/etc/update/floor";

// Hashes a package while a download tool writes it, so that the verdict after the download need
// not hash it again: on a recorder with a package key, a thread of its own reads the file as it
// grows, with the checksum and the signature check of the verdict. When the writer has ended
// with success (Finish(true)) it reads what is left; a good signature of the whole file, as it is
// then, is kept for the verdicts that follow, exactly as a verdict keeps one for the next (same
// device, inode, size and times, same keys, the same checksum in the later read). Anything else
// keeps nothing and the verdict hashes the package itself: a refusal is the verdict's to say.
//
// Each attempt of the writer must make a new file (remove the old one first): the follower goes
// with the file it has open, and when the path names another file it starts over with that one.
// A file that shrinks under it is given up. It logs to the file only, and never refuses.
// Without a key it starts no thread. Finish may be called once; the destructor finishes with
// failure when it was not, and waits for the thread.
class UPDATE_PackageFollow {
public:
    explicit UPDATE_PackageFollow(const char *pszBinFile);
    ~UPDATE_PackageFollow();
    UPDATE_PackageFollow(const UPDATE_PackageFollow &) = delete;
    UPDATE_PackageFollow &operator=(const UPDATE_PackageFollow &) = delete;

    void Finish(bool bWriterOk);
    struct State;

private:
    std::unique_ptr<State> m_pstState;
};

// 0 when the range of a sub-image lies inside the package that was read; otherwise -1 after the
// message "image NAME: LENGTH bytes at offset OFFSET, but the package has only N bytes from there;
// nothing erased.".
int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName,
                             uint32_t ulFileOffset, uint32_t ulFileLength);
