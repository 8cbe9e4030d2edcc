// One verdict on a whole package, from one read of it.
//
// The package is read once, from its first byte to its end (package/reader.h), and every check of
// its content is computed from that one read: the package checksum (CRC-32/MPEG-2 from offset
// 4096 on, against the value its head carries) and, on a recorder with a package key, the package
// signature (ECDSA P-256 over SHA-256 of every byte but the signature block's,
// package/signature.h), and on every recorder the digest block of a package built without a key;
// on a recorder with a key, the version floor judges the version text the read saw. The same
// read keeps what the consumers after it need to use only the
// checked bytes: a copy of the package (when the caller names one), the start of the package
// (so the caller can compare the head and table it parsed before), and the SHA-256 of the ranges
// the consumers will read again from the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/package_types.h"
#include "package/reader.h"
#include "package/signature.h"

// Which file was read: device and inode, size, modification and change times (nanoseconds).
struct UPDATE_FILE_ID_S {
    uint64_t ullDev, ullIno, ullSize;
    int64_t llMtimeNs, llCtimeNs;
    bool operator==(const UPDATE_FILE_ID_S &) const = default;
};

// What the follower of a download found (UPDATE_PackageFollow::Result): bValid when it read the
// whole file the writer left, as it was then.
struct UPDATE_FOLLOW_RESULT_S {
    bool bValid = false;
    UPDATE_FILE_ID_S stFile{};
    std::string strKeys;  // the keys it checked with: their ids and sources
    uint64_t ullSize = 0;
    uint32_t ulCrc = 0;
    UPDATE_SIG_RESULT_S stSig;
    std::vector<uint8_t> vecHead;  // the first UPDATE_FOLLOW_HEAD_LEN bytes (fewer when shorter)
};
inline constexpr size_t UPDATE_FOLLOW_HEAD_LEN = 64 * 1024;

// What a check is asked for besides the checksum and the signature.
struct UPDATE_PACKAGE_CHECK_S {
    uint32_t ulExpectedCrc = 0;
    size_t ulKeep = 0;                          // bytes of the package's start to keep
    std::vector<UPDATE_PKG_RANGE_S> vecRanges;  // ranges whose SHA-256 to take
    const char *pszCopyTo = nullptr;  // a new file to copy the bytes read into; null: none
    // What the follower of the download found; it stands for a read when it is of this very file
    // (same device, inode, size and modification time: the change time is left out, since the
    // landing's rename into the run's folder changes it), with the same keys, and it kept as much
    // of the start as ulKeep asks and no ranges are asked.
    const UPDATE_FOLLOW_RESULT_S *pstFollowed = nullptr;
};

// What the read saw and computed.
struct UPDATE_PACKAGE_READ_S {
    UPDATE_FILE_ID_S stFile{};       // the file as it was opened
    bool bChangedWhileRead = false;  // its size or times were others when the read had ended
    bool bFollowed = false;          // the follower's read stood for this one (nothing read)
    bool bCopied = false;            // the copy holds every byte read
    uint64_t ullSize = 0;            // bytes read: the package's length
    uint32_t ulExpectedCrc = 0;      // the checksum the head carries
    uint32_t ulCrc = 0;              // the checksum of the bytes read
    bool bCrcFailed = false;         // the checksum differs from the expected one
    // The signature: its verdict (UPDATE_SIG_NOT_CHECKED on a recorder without a key), and
    // whether the check refused the package (it logged "update check signature failed: REASON.").
    UPDATE_SIG_RESULT_S stSig;
    bool bSigRefused = false;
    // A digest block that does not match refused it ("update check digest failed: REASON.").
    bool bDigestRefused = false;
    // The version text as read (the head's first 256 bytes), and whether the recorder's version
    // floor refused the package ("update check version failed: REASON.").
    char acVersion[UPDATE_HEAD_VERSION_LEN] = {};
    bool bFloorRefused = false;
    bool bArmed = false;                        // the recorder has a package key
    std::vector<uint8_t> vecKept;               // the start of the package as read
    std::vector<UPDATE_PKG_RANGE_S> vecRanges;  // the ranges asked for, with their digests
};

// Reads the package once and applies every check. 0 when it passes all of them; -4 when its
// checksum differs from the expected one (bCrcFailed; the caller says "update check crc failed.")
// or its signature, its digest or the version floor refuses it (bSigRefused, bDigestRefused,
// bFloorRefused; the check said why); -1 when it cannot be read or the
// copy cannot be written (logged; the caller says "update check crc failed."; a copy begun is
// removed). *pstRead holds what the read saw whenever the read got to the end.
int UPDATE_CheckPackage(const char *pszBinFile, const UPDATE_PACKAGE_CHECK_S &stAsk,
                        UPDATE_PACKAGE_READ_S *pstRead);
// The same with nothing asked but the expected checksum.
int UPDATE_ReadPackageVerdict(const char *pszBinFile, uint32_t ulExpectedCrc,
                              UPDATE_PACKAGE_READ_S *pstRead);

// The device file of the recorder's version floor: a public version text (one line) that the
// program image ships. On a recorder with a package key, a package whose public version orders
// below it is refused by every verdict, forced or not; a version ending in 'T' is ordered by its
// number. Without a key the floor is not looked at.
inline constexpr const char *UPDATE_FLOOR_FILE = "/etc/update/floor";

// Hashes a package while a download tool writes it, so that the verdict after the download need
// not read it again: on a recorder with a package key, a thread of its own reads the file as it
// grows, into the accumulator of package/reader.h. When the writer has ended with success
// (Finish(true)) it reads what is left; Result() then tells what it found for the whole file, as
// it was then, and the caller passes that record to the check (UPDATE_PACKAGE_CHECK_S). Anything
// else leaves the result invalid and the check reads the package itself: a refusal is the
// check's to say.
//
// Each attempt of the writer must make a new file (remove the old one first): the follower goes
// with the file it has open, and when the path names another file it starts over with that one.
// A file that shrinks under it is given up. It logs to the file only, and never refuses. Without
// a key it starts no thread; when no thread can be started, nothing is hashed during the
// download. Finish may be called once; the destructor finishes with failure when it was not, and
// waits for the thread.
class UPDATE_PackageFollow {
public:
    explicit UPDATE_PackageFollow(const char *pszBinFile);
    ~UPDATE_PackageFollow();
    UPDATE_PackageFollow(const UPDATE_PackageFollow &) = delete;
    UPDATE_PackageFollow &operator=(const UPDATE_PackageFollow &) = delete;

    void Finish(bool bWriterOk);
    // What the follow found; valid only after Finish(true).
    UPDATE_FOLLOW_RESULT_S Result() const;
    struct State;

private:
    std::unique_ptr<State> m_pstState;
};

// Hashes a package from the bytes a download writes into it (the cloud download's write
// callback), as the follower does from the file: the checksum and the signature check of the
// verdict, fed in file order, so that the verdict after the download need not hash it again.
// Begin: a body starts whose first byte goes to offset ullAt of the file: 0 starts the hash again
// (a whole new body), the end of what was fed continues it (a resumed body); any other offset is
// a body for bytes it did not see, and it keeps nothing. Data: bytes written at ullAt; a gap or
// an overlap with what was fed keeps nothing either. Finish: when the writer ended with success,
// Result holds what the feed found for the file at the path (its identity then, its size, the
// checksum, the signature, the kept head), valid only when the file holds exactly as many bytes
// as were fed; the check after the download takes it as it takes the follower's. It never
// refuses; without a key it does nothing.
class UPDATE_PackageFeed {
public:
    explicit UPDATE_PackageFeed(const char *pszBinFile);
    ~UPDATE_PackageFeed();
    UPDATE_PackageFeed(const UPDATE_PackageFeed &) = delete;
    UPDATE_PackageFeed &operator=(const UPDATE_PackageFeed &) = delete;
    void Begin(uint64_t ullAt);
    void Data(uint64_t ullAt, const unsigned char *pucData, size_t ulLen);
    void Finish(bool bWriterOk);
    // What it found, for the check after the download (as the follower's Result); not valid
    // unless the writer ended with success and the feed saw the whole file.
    UPDATE_FOLLOW_RESULT_S Result() const;

    struct State;

private:
    std::unique_ptr<State> m_pstState;
};

// 0 when the range of a sub-image lies inside the package that was read; otherwise -1 after the
// message "image NAME: LENGTH bytes at offset OFFSET, but the package has only N bytes from there;
// nothing erased.".
int UPDATE_CheckPackageRange(const UPDATE_PACKAGE_READ_S *pstRead, const char *pszName,
                             uint32_t ulFileOffset, uint32_t ulFileLength);
