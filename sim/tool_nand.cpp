// Stand-ins for the platform's NAND and UBI tools. They really write: the byte range of the
// package goes into the partition through the MTD access of the platform seam, so the same code
// writes an emulated partition here and a kernel MTD device on a real board.
//
//   nandwrite -p DEV -g OFFSET -l LENGTH -m FILE   the range of FILE onto DEV from its start
//   nandwrite -o DEV -g OFFSET -l LENGTH -m FILE   the same for a yaffs2 program image
//   nandwrite_mboot -g OFFSET -l LENGTH -m FILE    the same onto the boot-loader partition
//   ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE   the range as the volume's new content
//
// Writing is page by page from the partition's start, skipping blocks the device reports bad;
// the last page is padded with 0xFF. Nothing is erased (the writer erases first). A length of 0
// means the rest of the file. Each call is recorded in the recorder's journal first. A test can
// make a tool fail: DIR/sim/status/NAME holding one status gives it on every call, several
// statuses separated by blanks give one per call, the last one then staying.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "platform/device.h"
#include "platform/mtd.h"
#include "platform/io.h"
#include "sim/simlib.h"
#include "sim/standin.h"

namespace {

std::string BaseName(const std::string &strPath) {
    size_t ulPos = strPath.rfind('/');
    return ulPos == std::string::npos ? strPath : strPath.substr(ulPos + 1);
}

// The status a test asked for, taking one from a list; -1 when none was asked for.
int NextStatus(const SIM_TOOL_CTX_S &stCtx) {
    std::string strPath = stCtx.strRoot + "/sim/status/" + BaseName(stCtx.strDevPath);
    int iFd = ::open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (iFd < 0) return -1;
    ::flock(iFd, LOCK_EX);
    std::string strText;
    (void)PLATFORM_PreadAll(iFd, &strText);
    std::vector<std::string> astrWords;
    size_t ulPos = 0;
    while ((ulPos = strText.find_first_not_of(" \t\n", ulPos)) != std::string::npos) {
        size_t ulEnd = strText.find_first_of(" \t\n", ulPos);
        if (ulEnd == std::string::npos) ulEnd = strText.size();
        astrWords.push_back(strText.substr(ulPos, ulEnd - ulPos));
        ulPos = ulEnd;
    }
    int iStatus = -1;
    uint64_t ullStatus = 0;
    if (!astrWords.empty() && PLATFORM_ParseNumber(astrWords[0], &ullStatus) && ullStatus <= 255) {
        iStatus = static_cast<int>(ullStatus);
    }
    if (astrWords.size() > 1) {
        std::string strRest;
        for (size_t i = 1; i < astrWords.size(); ++i)
            strRest += astrWords[i] + (i + 1 < astrWords.size() ? " " : "\n");
        if (::ftruncate(iFd, 0) == 0) (void)!::pwrite(iFd, strRest.data(), strRest.size(), 0);
    }
    ::close(iFd);
    return iStatus;
}

struct WriteReq {
    std::string strDev;   // device path
    std::string strFile;  // device path of the package or image
    uint64_t ullOffset = 0;
    uint64_t ullLength = 0;
};

int Fail(const char *pszTool, const std::string &strText) {
    std::fprintf(stderr, "%s: %s\n", pszTool, strText.c_str());
    return 1;
}

std::string Hex(uint64_t ullValue) {
    char szBuf[24];
    std::snprintf(szBuf, sizeof(szBuf), "0x%08llx", static_cast<unsigned long long>(ullValue));
    return szBuf;
}

// Opens the source and checks the range; returns the descriptor or -1 after a message.
int OpenRange(const char *pszTool, WriteReq *pstReq) {
    int iFd = PLATFORM_Open(pstReq->strFile.c_str(), O_RDONLY);
    struct stat stStat {};
    if (iFd < 0 || ::fstat(iFd, &stStat) != 0) {
        Fail(pszTool, "can't open " + pstReq->strFile + ": " + std::strerror(errno));
        if (iFd >= 0) ::close(iFd);
        return -1;
    }
    auto ullSize = static_cast<uint64_t>(stStat.st_size);
    if (pstReq->ullOffset > ullSize) {
        Fail(pszTool, "offset " + std::to_string(pstReq->ullOffset) + " is past the end of " +
                          pstReq->strFile);
        ::close(iFd);
        return -1;
    }
    if (pstReq->ullLength == 0) pstReq->ullLength = ullSize - pstReq->ullOffset;
    if (pstReq->ullLength > ullSize - pstReq->ullOffset) {
        Fail(pszTool, "range " + std::to_string(pstReq->ullOffset) + "+" +
                          std::to_string(pstReq->ullLength) + " runs past the end of " +
                          pstReq->strFile);
        ::close(iFd);
        return -1;
    }
    return iFd;
}

bool ReadFull(int iFd, unsigned char *pucBuf, size_t ulLen, uint64_t ullAt) {
    return PLATFORM_PreadFull(iFd, pucBuf, ulLen, static_cast<off_t>(ullAt));
}

// Writes the range page by page from the start of the device, skipping bad blocks.
int WritePages(const char *pszTool, WriteReq stReq) {
    int iDev = PLATFORM_MtdOpen(stReq.strDev.c_str(), O_RDWR);
    if (iDev < 0) return Fail(pszTool, "can't open " + stReq.strDev + ": " + std::strerror(errno));
    mtd_info_user stInfo{};
    if (PLATFORM_MtdIoctl(iDev, MEMGETINFO, &stInfo) < 0 || stInfo.erasesize == 0) {
        PLATFORM_MtdClose(iDev);
        return Fail(pszTool, stReq.strDev + " is not an MTD device");
    }
    int iFile = OpenRange(pszTool, &stReq);
    if (iFile < 0) {
        PLATFORM_MtdClose(iDev);
        return 1;
    }
    uint32_t ulPage = stInfo.writesize ? stInfo.writesize : 1;
    uint64_t ullPadded = (stReq.ullLength + ulPage - 1) / ulPage * ulPage;

    // Which blocks take the data: check that the good ones suffice before writing anything.
    std::vector<uint32_t> aulBlocks;
    uint64_t ullRoom = 0;
    for (uint64_t ullBlock = 0; ullBlock < stInfo.size && ullRoom < ullPadded;
         ullBlock += stInfo.erasesize) {
        long long llOffset = static_cast<long long>(ullBlock);
        int iBad = PLATFORM_MtdIoctl(iDev, MEMGETBADBLOCK, &llOffset);
        if (iBad < 0 && errno != EOPNOTSUPP) {
            ::close(iFile);
            PLATFORM_MtdClose(iDev);
            return Fail(pszTool, "MEMGETBADBLOCK: " + std::string(std::strerror(errno)));
        }
        if (iBad > 0) {
            std::printf("Skipping bad block at %s\n", Hex(ullBlock).c_str());
            continue;
        }
        aulBlocks.push_back(static_cast<uint32_t>(ullBlock));
        ullRoom += stInfo.erasesize;
    }
    if (ullRoom < ullPadded) {
        ::close(iFile);
        PLATFORM_MtdClose(iDev);
        return Fail(pszTool, "image of " + std::to_string(stReq.ullLength) +
                                 " bytes does not fit into the good blocks of " + stReq.strDev);
    }

    std::vector<unsigned char> aucBlock(stInfo.erasesize);
    uint64_t ullDone = 0;
    for (uint32_t ulBlock : aulBlocks) {
        if (ullDone >= stReq.ullLength) break;
        size_t ulData =
            static_cast<size_t>(std::min<uint64_t>(stInfo.erasesize, stReq.ullLength - ullDone));
        size_t ulOut = (ulData + ulPage - 1) / ulPage * ulPage;
        std::fill(aucBlock.begin(), aucBlock.begin() + static_cast<long>(ulOut), 0xFF);
        if (!ReadFull(iFile, aucBlock.data(), ulData, stReq.ullOffset + ullDone)) {
            ::close(iFile);
            PLATFORM_MtdClose(iDev);
            return Fail(pszTool, "short read of " + stReq.strFile);
        }
        if (PLATFORM_MtdLseek(iDev, ulBlock, SEEK_SET) != static_cast<off_t>(ulBlock)) {
            ::close(iFile);
            PLATFORM_MtdClose(iDev);
            return Fail(pszTool, "seek to " + Hex(ulBlock) + ": " + std::strerror(errno));
        }
        for (size_t ulAt = 0; ulAt < ulOut; ulAt += ulPage) {
            ssize_t iLen = PLATFORM_MtdWrite(iDev, aucBlock.data() + ulAt, ulPage);
            if (iLen != static_cast<ssize_t>(ulPage)) {
                std::string strErr = iLen < 0 ? std::strerror(errno) : "short write";
                ::close(iFile);
                PLATFORM_MtdClose(iDev);
                return Fail(pszTool, "write error at " + Hex(ulBlock + ulAt) + " on " +
                                         stReq.strDev + ": " + strErr);
            }
        }
        ullDone += ulData;
    }
    ::close(iFile);
    PLATFORM_MtdClose(iDev);
    return 0;
}

bool Number(const std::string &strText, uint64_t *pullValue) {
    return PLATFORM_ParseNumber(strText, pullValue) && *pullValue <= UINT32_MAX;
}

// -g OFFSET -l LENGTH -m FILE, and -p DEV / -o DEV when bDevice.
int ParseNandArgs(const char *pszTool, const std::vector<std::string> &astrArgs, bool bDevice,
                  WriteReq *pstReq) {
    bool bFile = false;
    for (size_t i = 0; i < astrArgs.size(); ++i) {
        const std::string &strOpt = astrArgs[i];
        if (i + 1 >= astrArgs.size()) return Fail(pszTool, "option " + strOpt + " wants a value");
        const std::string &strValue = astrArgs[++i];
        if (bDevice && (strOpt == "-p" || strOpt == "-o")) {
            pstReq->strDev = strValue;
        } else if (strOpt == "-g" || strOpt == "-l") {
            if (!Number(strValue, strOpt == "-g" ? &pstReq->ullOffset : &pstReq->ullLength)) {
                return Fail(pszTool, "bad number " + strValue);
            }
        } else if (strOpt == "-m") {
            pstReq->strFile = strValue;
            bFile = true;
        } else {
            return Fail(pszTool, "unknown option " + strOpt);
        }
    }
    if (!bFile || (bDevice && pstReq->strDev.empty())) {
        return Fail(pszTool, bDevice ? "usage: nandwrite -p|-o DEVICE -g OFFSET -l LENGTH -m FILE"
                                     : "usage: nandwrite_mboot -g OFFSET -l LENGTH -m FILE");
    }
    return 0;
}

int NandWrite(SIM_TOOL_CTX_S &stCtx) {
    SIM_Journal(stCtx);
    if (int iStatus = NextStatus(stCtx); iStatus >= 0) return iStatus;
    WriteReq stReq;
    if (ParseNandArgs("nandwrite", stCtx.astrArgs, true, &stReq) != 0) return 1;
    return WritePages("nandwrite", stReq);
}

int NandWriteMboot(SIM_TOOL_CTX_S &stCtx) {
    SIM_Journal(stCtx);
    if (int iStatus = NextStatus(stCtx); iStatus >= 0) return iStatus;
    WriteReq stReq;
    if (ParseNandArgs("nandwrite_mboot", stCtx.astrArgs, false, &stReq) != 0) return 1;
    // The boot loader has its own partition, the boot-loader role's device of the platform.
    PLATFORM_INFO_S *pstInfo = nullptr;
    if (UPDATE_GetPlatformInfo(&pstInfo) != 0 ||
        pstInfo->astPart[PLATFORM_PART_UBOOT].pszDevPath == nullptr) {
        return Fail("nandwrite_mboot", "the platform has no boot-loader partition");
    }
    stReq.strDev = pstInfo->astPart[PLATFORM_PART_UBOOT].pszDevPath;
    return WritePages("nandwrite_mboot", stReq);
}

int UbiUpdateVol(SIM_TOOL_CTX_S &stCtx) {
    SIM_Journal(stCtx);
    if (int iStatus = NextStatus(stCtx); iStatus >= 0) return iStatus;
    const auto &astrArgs = stCtx.astrArgs;
    WriteReq stReq;
    std::string strVolume;
    for (size_t i = 0; i < astrArgs.size(); ++i) {
        if ((astrArgs[i] == "--skip" || astrArgs[i] == "-s") && i + 1 < astrArgs.size()) {
            if (!Number(astrArgs[i + 1],
                        astrArgs[i] == "-s" ? &stReq.ullLength : &stReq.ullOffset)) {
                return Fail("ubiupdatevol", "bad number " + astrArgs[i + 1]);
            }
            ++i;
        } else if (strVolume.empty()) {
            strVolume = astrArgs[i];
        } else if (stReq.strFile.empty()) {
            stReq.strFile = astrArgs[i];
        } else {
            return Fail("ubiupdatevol", "unexpected argument " + astrArgs[i]);
        }
    }
    if (strVolume.empty() || stReq.strFile.empty()) {
        return Fail("ubiupdatevol", "usage: ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE");
    }
    int iFile = OpenRange("ubiupdatevol", &stReq);
    if (iFile < 0) return 1;
    // The volume's content is replaced by the image as a whole.
    int iVol = PLATFORM_Open(strVolume.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (iVol < 0) {
        ::close(iFile);
        return Fail("ubiupdatevol", "can't open " + strVolume + ": " + std::strerror(errno));
    }
    std::vector<unsigned char> aucBuf(65536);
    uint64_t ullDone = 0;
    int iRet = 0;
    while (ullDone < stReq.ullLength) {
        size_t ulChunk =
            static_cast<size_t>(std::min<uint64_t>(aucBuf.size(), stReq.ullLength - ullDone));
        if (!ReadFull(iFile, aucBuf.data(), ulChunk, stReq.ullOffset + ullDone) ||
            ::write(iVol, aucBuf.data(), ulChunk) != static_cast<ssize_t>(ulChunk)) {
            iRet = Fail("ubiupdatevol", "copy to " + strVolume + " failed");
            break;
        }
        ullDone += ulChunk;
    }
    ::close(iVol);
    ::close(iFile);
    return iRet;
}

SIM_APPLET("nandwrite", "/usr/sbin/nandwrite", NandWrite);
SIM_APPLET("nandwrite_mboot", "/usr/sbin/nandwrite_mboot", NandWriteMboot);
SIM_APPLET("ubiupdatevol", "/usr/sbin/ubiupdatevol", UbiUpdateVol);

}  // namespace
