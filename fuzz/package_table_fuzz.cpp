// The table reader, the unpacker and the signature check on arbitrary package files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/crc.h"
#include "package/package.h"
#include "package/reader.h"
#include "package/signature.h"
#include "package/signer.h"
#include "platform/device.h"

namespace {
std::string g_strDir;
UPDATE_SIG_KEYRING_S g_stRing;

void Init() {
    char szTemplate[] = "/tmp/fuzz_pkg.XXXXXX";
    if (::mkdtemp(szTemplate) == nullptr) std::abort();
    g_strDir = szTemplate;
    ::unsetenv("UPDATE_DEVICE_ROOT");
    PLATFORM_ReloadDeviceRoot();
    // The package code reports on standard output; keep the fuzzer's output readable.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    // A key of this run: no input can carry its signature.
    std::string strPriv, strPub, strErr;
    if (UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr) != 0 ||
        !UPDATE_ParsePublicKeys(reinterpret_cast<const uint8_t *>(strPub.data()), strPub.size(),
                                &g_stRing.astKey, &strErr)) {
        std::abort();
    }
    g_stRing.bArmed = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize) {
    if (g_strDir.empty()) Init();
    std::string strPkg = g_strDir + "/Program.bin";
    std::string strOut = g_strDir + "/out.bin";
    {
        int iFd = ::open(strPkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (iFd < 0) std::abort();
        if (ulSize && ::write(iFd, pData, ulSize) != static_cast<ssize_t>(ulSize)) std::abort();
        ::close(iFd);
    }
    UPDATE_FILE_TABLE_S *pstTable = UPDATE_ReadFileTable(strPkg.c_str());
    if (pstTable) {
        // Every slot a caller may ask for, inside and past the table.
        for (uint32_t ulSlot = 0; ulSlot < pstTable->ulFileCount + 3 && ulSlot < 64; ++ulSlot) {
            const UPDATE_FILE_INFO_S *pst = UPDATE_GetFileInfo(pstTable, ulSlot);
            if (pst == nullptr) std::abort();
            if (ulSlot >= pstTable->ulFileCount && pst->ulFileLength != 0) std::abort();
            if (pst->ulFileLength == 0) continue;
            if (UPDATE_UnpackFile(strPkg.c_str(), pst->ulFileOffset, pst->ulFileLength,
                                  strOut.c_str()) != 0) {
                std::abort();
            }
            // The copy holds what exists of the sub-image, never more than its length.
            uint64_t ullEnd = uint64_t{pst->ulFileOffset} + pst->ulFileLength;
            uint64_t ullExpect = pst->ulFileOffset >= ulSize
                                     ? 0
                                     : (ullEnd > ulSize ? ulSize : ullEnd) - pst->ulFileOffset;
            int iFd = ::open(strOut.c_str(), O_RDONLY);
            off_t lLen = ::lseek(iFd, 0, SEEK_END);
            ::close(iFd);
            if (static_cast<uint64_t>(lLen) != ullExpect) std::abort();
        }
        UPDATE_FreeFileTable(pstTable);
    }
    // The one read: its checksum is the file checksum's, the block lies inside the head, and the
    // verdict does not depend on how the bytes are cut into pieces.
    UPDATE_PKG_VERDICT_S stVerdict;
    if (UPDATE_ReadPackageOnce(strPkg.c_str(), g_stRing, &stVerdict) != 0) std::abort();
    const uint32_t ulBodyCrc =
        ulSize > 4096 ? UPDATE_CountCrcBytewise(pData + 4096, ulSize - 4096, 0xFFFFFFFFu)
                      : 0xFFFFFFFFu;
    if (stVerdict.ulCrc != ulBodyCrc || stVerdict.ullSize != ulSize) std::abort();
    const UPDATE_SIG_RESULT_S &stSig = stVerdict.stSig;
    if (stSig.lBlockOffset >= 0 && (stSig.lBlockOffset < 2052 || stSig.lBlockOffset + 128 > 4096))
        std::abort();
    if (stSig.enSig == UPDATE_SIG_GOOD || stSig.enSig == UPDATE_SIG_NOT_CHECKED) std::abort();
    UPDATE_SigCheck stCheck(g_stRing);
    for (size_t ulPos = 0, ulStep = 1 + (ulSize % 977); ulPos < ulSize; ulPos += ulStep) {
        stCheck.Feed(pData + ulPos, std::min(ulStep, ulSize - ulPos));
    }
    const UPDATE_SIG_RESULT_S stPieces = stCheck.End();
    if (stPieces.enSig != stSig.enSig || stPieces.enDigest != stSig.enDigest) std::abort();
    // The fast checksum equals the byte rule on the same bytes.
    if (UPDATE_CountCrc(pData, ulSize, 0xFFFFFFFFu) !=
        UPDATE_CountCrcBytewise(pData, ulSize, 0xFFFFFFFFu)) {
        std::abort();
    }
    if (FUNC_Crc32Raw(0x1234u, pData, ulSize) != FUNC_Crc32RawBytewise(0x1234u, pData, ulSize))
        std::abort();
    return 0;
}
