/*
 * Reads, builds and prints copies of the boot-loader environment held in strings. Reader and
 * builder share one checksum routine and one layout, the checksum word first and the data from
 * offset 4, so a change to the layout must be made in both. The reader finds out the size by
 * trying the known ones and takes the entries from the smallest that matches. The printer works
 * only from the reader's result and needs no image.
 */
#include "sim/simenv.h"

#include <cstdio>

namespace {

// The CRC of each byte value, bit by bit once.
struct CrcTable {
    uint32_t aulEntry[256];
    CrcTable() {
        for (uint32_t ulByte = 0; ulByte < 256; ++ulByte) {
            uint32_t ulCrc = ulByte;
            // The subtraction gives all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch. Byte 0x80 is shifted down to 1 in seven
            // rounds, and the eighth makes it 0xEDB88320.
            for (int iBit = 0; iBit < 8; ++iBit)
                ulCrc = (ulCrc >> 1) ^ (0xEDB88320u & (0u - (ulCrc & 1u)));
            aulEntry[ulByte] = ulCrc;
        }
    }
};

}  // namespace

uint32_t SIM_EnvCrc32(const char *pData, size_t ulLen) {
    static const CrcTable s_stTable;
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < ulLen; ++i) {
        ulCrc = (ulCrc >> 8) ^
                s_stTable.aulEntry[(ulCrc ^ static_cast<unsigned char>(pData[i])) & 0xFFu];
    }
    // The final inversion makes the checksum of no bytes 0.
    return ~ulCrc;
}

SIM_ENV_S SIM_ReadEnv(const std::string &strImage) {
    SIM_ENV_S stEnv;
    if (strImage.size() < 4) return stEnv;
    // Goes from the highest byte down to read a little-endian word: bytes 0a 02 c4 a3 give
    // 0xa3c4020a.
    for (int i = 3; i >= 0; --i) {
        stEnv.ulStoredCrc = (stEnv.ulStoredCrc << 8) | static_cast<unsigned char>(strImage[i]);
    }
    for (uint32_t ulSize : SIM_ENV_SIZES) {
        // The sizes ascend, so once one is too long the rest are as well.
        if (ulSize > strImage.size()) break;
        if (SIM_EnvCrc32(strImage.data() + 4, ulSize - 4) == stEnv.ulStoredCrc) {
            stEnv.aulValidSizes.push_back(ulSize);
        }
    }
    if (stEnv.aulValidSizes.empty()) return stEnv;
    size_t ulEnd = stEnv.aulValidSizes.front();
    size_t ulPos = 4;
    while (ulPos < ulEnd) {
        size_t ulNul = strImage.find('\0', ulPos);
        // A NUL beyond the area belongs to the fill, not to this entry, so the entry runs to the
        // area's end.
        if (ulNul == std::string::npos || ulNul >= ulEnd) {
            stEnv.astrVars.push_back(strImage.substr(ulPos, ulEnd - ulPos));
            return stEnv;
        }
        if (ulNul == ulPos) {
            stEnv.bTerminated = true;
            return stEnv;
        }
        stEnv.astrVars.push_back(strImage.substr(ulPos, ulNul - ulPos));
        ulPos = ulNul + 1;
    }
    // Reached when the last entry's NUL is the area's last byte: no room is left for the empty
    // entry, and bTerminated stays false.
    return stEnv;
}

std::string SIM_MakeEnv(const std::vector<std::string> &astrVars, uint32_t ulSize,
                        uint32_t ulLength, char cFill) {
    std::string strData;
    for (const auto &strVar : astrVars) strData += strVar + '\0';
    strData += '\0';
    // Sets the data area to its exact length before the checksum is taken; ulSize must be at least
    // 4, and entries that do not fit are cut.
    strData.resize(ulSize - 4, '\0');
    uint32_t ulCrc = SIM_EnvCrc32(strData.data(), strData.size());
    std::string strImage;
    for (int i = 0; i < 4; ++i) strImage += static_cast<char>(ulCrc >> (8 * i));
    strImage += strData;
    strImage.resize(ulLength, cFill);
    return strImage;
}

std::string SIM_FormatEnv(const std::string &strDevPath, const SIM_ENV_S &stEnv) {
    std::string strOut = strDevPath + ":";
    if (stEnv.aulValidSizes.empty()) return strOut + " invalid\n";
    strOut += " valid";
    for (uint32_t ulSize : stEnv.aulValidSizes) {
        char szSize[16];
        std::snprintf(szSize, sizeof(szSize), " 0x%x", ulSize);
        strOut += szSize;
    }
    if (!stEnv.bTerminated) strOut += ", unterminated";
    strOut += "\n";
    for (const auto &strVar : stEnv.astrVars) {
        strOut += "  ";
        for (char c : strVar) {
            // As a plain char, a byte from 0x80 up could be negative and would print as more than
            // two hex digits.
            auto uc = static_cast<unsigned char>(c);
            if (c == '\\') {
                strOut += "\\\\";
            } else if (uc < 0x20 || uc >= 0x7F) {
                char szHex[8];
                std::snprintf(szHex, sizeof(szHex), "\\x%02x", uc);
                strOut += szHex;
            } else {
                strOut += c;
            }
        }
        strOut += "\n";
    }
    return strOut;
}
