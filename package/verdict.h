// One verdict on a whole package, from one read of it.
//
// The package is read once, from its first byte to its end, through one 256 KiB buffer, and
// every check of its content is computed from that one read: the package checksum (CRC-32/MPEG-2
// from offset 4096 on, against the value its head carries) and, on a recorder with a package key,
// the package signature (ECDSA P-256 over SHA-256 of every byte but the signature block's,
// package/signature.h). Each check is a row of the check table in verdict.cpp with its running
// state in UPDATE_PACKAGE_READ_S: every row runs wherever a verdict is asked for, before anything
// is erased, without a second read.
#pragma once

#include <cstdint>
#include <memory>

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

// 0 when the range of a sub-image lies inside the package that was read; otherwise -1 after the
// message "image NAME: LENGTH bytes at offset OFFSET, but the package has only N bytes from there;
// nothing erased.".
int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName,
                             uint32_t ulFileOffset, uint32_t ulFileLength);
