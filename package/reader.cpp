/*
 * Computes the package checksum, signature result and range digests in a single pass. The path
 * variant opens the file and delegates to the descriptor variant, which pushes each piece through
 * UPDATE_PackageSum and takes the verdict only after the whole read succeeded. Feed receives no
 * offset and counts bytes itself, so pieces must arrive in order and without gaps.
 */
#include "package/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/fd.h"
#include "common/package_types.h"
#include "package/crc.h"
#include "package/package.h"
#include "platform/device.h"
#include "platform/fault.h"

uint32_t UPDATE_BodyCrc(uint32_t ulCrc, uint64_t ullOffset, const uint8_t *pucData, size_t ulLen) {
    // A piece ending at or before the start leaves the checksum as it was; one straddling it loses
    // its front: 200 bytes at offset 4000 skip 96 and sum 104.
    if (ullOffset + ulLen <= UPDATE_CRC_START) return ulCrc;
    const size_t ulSkip =
        ullOffset < UPDATE_CRC_START ? static_cast<size_t>(UPDATE_CRC_START - ullOffset) : 0;
    return UPDATE_CountCrc(pucData + ulSkip, ulLen - ulSkip, ulCrc);
}

UPDATE_PackageSum::UPDATE_PackageSum(const UPDATE_SIG_KEYRING_S &stKeys, size_t ulKeep,
                                     std::vector<UPDATE_PKG_RANGE_S> vecRanges)
    : m_stSig(stKeys), m_ulKeep(ulKeep), m_vecRanges(std::move(vecRanges)) {
    // Hashers pair with ranges by index, which Feed and End rely on.
    for (size_t i = 0; i < m_vecRanges.size(); ++i)
        m_vecSha.push_back(std::make_unique<UPDATE_Sha256>());
}

void UPDATE_PackageSum::Feed(const uint8_t *puc, size_t ulLen) {
    const uint64_t ullAt = m_ullSize;
    m_ulCrc = UPDATE_BodyCrc(m_ulCrc, ullAt, puc, ulLen);
    m_stSig.Feed(puc, ulLen);
    if (m_vecKept.size() < m_ulKeep) {
        const size_t ulTake = std::min(ulLen, m_ulKeep - m_vecKept.size());
        m_vecKept.insert(m_vecKept.end(), puc, puc + ulTake);
    }
    for (size_t i = 0; i < m_vecRanges.size(); ++i) {
        // Intersect piece and range: 100 bytes at 100 against a range of 100 at 150 give 150 to
        // 200, so 50 bytes from puc + 50 are hashed.
        const uint64_t ullBeg = std::max(ullAt, m_vecRanges[i].ullOffset);
        const uint64_t ullEnd =
            std::min(ullAt + ulLen, m_vecRanges[i].ullOffset + m_vecRanges[i].ullLength);
        if (ullBeg < ullEnd)
            m_vecSha[i]->Update(puc + (ullBeg - ullAt), static_cast<size_t>(ullEnd - ullBeg));
    }
    m_ullSize += ulLen;
}

UPDATE_PKG_VERDICT_S UPDATE_PackageSum::End() {
    for (size_t i = 0; i < m_vecRanges.size(); ++i) m_vecSha[i]->Finish(m_vecRanges[i].aucSha);
    UPDATE_PKG_VERDICT_S stVerdict;
    stVerdict.ullSize = m_ullSize;
    stVerdict.ulCrc = m_ulCrc;
    stVerdict.stSig = m_stSig.End();
    return stVerdict;
}

int UPDATE_ReadPackageOnceFd(int iFd, const UPDATE_SIG_KEYRING_S &stKeys,
                             UPDATE_PKG_VERDICT_S *pstVerdict) {
    *pstVerdict = UPDATE_PKG_VERDICT_S{};
    UPDATE_PackageSum stSum(stKeys);
    const int iRet = UPDATE_ReadPackagePieces(iFd, [&](uint64_t, const uint8_t *puc, size_t ulLen) {
        stSum.Feed(puc, ulLen);
        return true;
    });
    // On failure the caller keeps the cleared verdict, not partial sums.
    if (iRet != 0) return iRet;
    *pstVerdict = stSum.End();
    return 0;
}

int UPDATE_ReadPackageOnce(const char *pszBinFile, const UPDATE_SIG_KEYRING_S &stKeys,
                           UPDATE_PKG_VERDICT_S *pstVerdict) {
    UniqueFd fd(PLATFORM_Open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *pstVerdict = UPDATE_PKG_VERDICT_S{};
        return -1;
    }
    return UPDATE_ReadPackageOnceFd(fd.Get(), stKeys, pstVerdict);
}
