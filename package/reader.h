// The one read of a package and the one accumulator of what is checked in it.
//
// Every whole-package read of the updater and of the host tools goes through
// UPDATE_ReadPackagePieces (from offset 0 to the end, through one UPDATE_COPY_BUF_LEN buffer),
// and every check of a package's content is carried by UPDATE_PackageSum, fed with the pieces in
// file order: the package checksum (CRC-32/MPEG-2 from offset 4096 on), the signature check
// (package/signature.h), the bytes of the package's start that the caller parsed before (so the
// caller can see that the head and table it uses are the ones checked), and the SHA-256 of
// ranges a later consumer reads again from the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "package/pieces.h"
#include "package/sha256.h"
#include "package/signature.h"

// What one read of a package found.
struct UPDATE_PKG_VERDICT_S {
    uint64_t ullSize = 0;  // bytes read
    uint32_t ulCrc = 0;    // package checksum (from offset 4096 on)
    UPDATE_SIG_RESULT_S stSig;
};

// A range of the package and the SHA-256 of its bytes as they were read.
struct UPDATE_PKG_RANGE_S {
    uint64_t ullOffset = 0;
    uint64_t ullLength = 0;
    uint8_t aucSha[UPDATE_SHA256_LEN] = {};
};

// The package checksum carried on over the piece at ullOffset: the checksummed area starts at
// offset 4096; the head and the table before it are not covered.
uint32_t UPDATE_BodyCrc(uint32_t ulCrc, uint64_t ullOffset, const uint8_t *pucData, size_t ulLen);

// The accumulator: Feed the package from its first byte in pieces of any size, then End once.
// stKeys must outlive it. ulKeep bytes of the start are kept (fewer when the package is shorter);
// each range of vecRanges gets the SHA-256 of the bytes read in it.
class UPDATE_PackageSum {
public:
    explicit UPDATE_PackageSum(const UPDATE_SIG_KEYRING_S &stKeys, size_t ulKeep = 0,
                               std::vector<UPDATE_PKG_RANGE_S> vecRanges = {});
    UPDATE_PackageSum(const UPDATE_PackageSum &) = delete;
    UPDATE_PackageSum &operator=(const UPDATE_PackageSum &) = delete;

    void Feed(const uint8_t *puc, size_t ulLen);
    UPDATE_PKG_VERDICT_S End();

    uint64_t Size() const { return m_ullSize; }
    uint32_t Crc() const { return m_ulCrc; }
    // The kept start of the package.
    const std::vector<uint8_t> &Kept() const { return m_vecKept; }
    // The ranges with their digests (filled by End).
    const std::vector<UPDATE_PKG_RANGE_S> &Ranges() const { return m_vecRanges; }

private:
    UPDATE_SigCheck m_stSig;
    uint32_t m_ulCrc = 0xFFFFFFFFu;
    uint64_t m_ullSize = 0;
    size_t m_ulKeep;
    std::vector<uint8_t> m_vecKept;
    std::vector<UPDATE_PKG_RANGE_S> m_vecRanges;
    std::vector<std::unique_ptr<UPDATE_Sha256>> m_vecSha;
};

// The checksum and the signature check of the key ring over one read of the package (a device
// path, or an open descriptor read from offset 0). 0; -1 when it cannot be opened or read (errno
// set); -2 when the buffer cannot be allocated.
int UPDATE_ReadPackageOnce(const char *pszBinFile, const UPDATE_SIG_KEYRING_S &stKeys,
                           UPDATE_PKG_VERDICT_S *pstVerdict);
int UPDATE_ReadPackageOnceFd(int iFd, const UPDATE_SIG_KEYRING_S &stKeys,
                             UPDATE_PKG_VERDICT_S *pstVerdict);
