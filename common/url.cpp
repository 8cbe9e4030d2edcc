#include "common/url.h"

#include <cctype>
#include <cstring>

namespace {

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A URL ends at a blank, a control character or a quote.
bool EndsUrl(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

// The address from its authority on (ulAuthority: where the part after the scheme and its
// slashes starts) masked; what stands before it is kept. The authority ends at the first '/', '?'
// or '#'; the host follows its last '@', whatever stands before that is a login. The path is kept,
// a non-empty query or fragment after it masked.
std::string MaskFromAuthority(const std::string &strUrl, size_t ulAuthority) {
    size_t ulAuthorityEnd = strUrl.find_first_of("/?#", ulAuthority);
    if (ulAuthorityEnd == std::string::npos) ulAuthorityEnd = strUrl.size();
    std::string strOut = strUrl.substr(0, ulAuthority);
    size_t ulAt = ulAuthorityEnd > ulAuthority ? strUrl.rfind('@', ulAuthorityEnd - 1)
                                               : std::string::npos;
    if (ulAt != std::string::npos && ulAt >= ulAuthority) {
        strOut += UPDATE_URL_MASK;
        strOut += strUrl.substr(ulAt, ulAuthorityEnd - ulAt);
    } else {
        strOut += strUrl.substr(ulAuthority, ulAuthorityEnd - ulAuthority);
    }
    size_t ulTail = strUrl.find_first_of("?#", ulAuthorityEnd);
    strOut += strUrl.substr(ulAuthorityEnd, (ulTail == std::string::npos ? strUrl.size() : ulTail) -
                                                ulAuthorityEnd);
    if (ulTail != std::string::npos) {
        strOut += strUrl[ulTail];
        if (ulTail + 1 < strUrl.size()) strOut += UPDATE_URL_MASK;
    }
    return strOut;
}

// Masks one URL, given as the text from its scheme to its end.
std::string MaskOne(const std::string &strUrl) {
    size_t ulAuthority = strUrl.find("://");
    if (ulAuthority == std::string::npos) return strUrl;
    return MaskFromAuthority(strUrl, ulAuthority + 3);
}

}  // namespace

std::string UPDATE_MaskUrls(const std::string &strText) {
    std::string strOut;
    size_t ulDone = 0;
    size_t ulSep = strText.find("://");
    while (ulSep != std::string::npos) {
        // The scheme: the letters, digits and "+-." right before "://".
        size_t ulStart = ulSep;
        while (ulStart > ulDone && IsSchemeChar(strText[ulStart - 1])) --ulStart;
        size_t ulEnd = ulSep + 3;
        while (ulEnd < strText.size() && !EndsUrl(strText[ulEnd])) ++ulEnd;
        strOut += strText.substr(ulDone, ulStart - ulDone);
        strOut += MaskOne(strText.substr(ulStart, ulEnd - ulStart));
        ulDone = ulEnd;
        ulSep = strText.find("://", ulDone);
    }
    strOut += strText.substr(ulDone);
    return strOut;
}

std::string UPDATE_MaskUrl(const std::string &strUrl) {
    // A scheme counts only when a slash follows its colon, as the library reads it: in
    // "user:pass@host" the "user:" is no scheme but a login.
    size_t ulAuthority = 0;
    size_t ulColon = strUrl.find(':');
    if (!UPDATE_UrlScheme(strUrl).empty() && ulColon + 1 < strUrl.size() &&
        strUrl[ulColon + 1] == '/')
        ulAuthority = ulColon + 1;
    while (ulAuthority < strUrl.size() && strUrl[ulAuthority] == '/') ++ulAuthority;
    return MaskFromAuthority(strUrl, ulAuthority);
}

std::vector<std::string> UPDATE_MaskWords(const std::vector<std::string> &vecWords) {
    std::vector<std::string> vecOut;
    vecOut.reserve(vecWords.size());
    bool bAddress = false;
    for (const auto &strWord : vecWords) {
        vecOut.push_back(bAddress ? UPDATE_MaskUrl(strWord) : UPDATE_MaskUrls(strWord));
        bAddress = strWord == "-mycloud";
    }
    return vecOut;
}

std::string UPDATE_UrlScheme(const std::string &strUrl) {
    size_t ulColon = strUrl.find(':');
    if (ulColon == std::string::npos || ulColon == 0 ||
        !std::isalpha(static_cast<unsigned char>(strUrl[0])))
        return "";
    std::string strScheme;
    for (size_t i = 0; i < ulColon; ++i) {
        if (!IsSchemeChar(strUrl[i])) return "";
        strScheme += static_cast<char>(std::tolower(static_cast<unsigned char>(strUrl[i])));
    }
    return strScheme;
}
