// Addresses of the cloud download as they may be shown: a URL's user information ("user:pass@")
// and its query and fragment can carry secrets (logins, signed-address tokens), so every URL that
// is logged or printed goes through UPDATE_MaskUrls first.
#pragma once

#include <string>
#include <vector>

// What logs and the screen show instead of a URL's user information or query.
inline constexpr const char *UPDATE_URL_MASK = "******";

// The text with every URL in it ("scheme://..." up to the next blank or quote) masked: the user
// information becomes "******@" and a non-empty query or fragment "?******" ("#******").
// Everything else stays as it is, so the line still names the server and the path.
std::string UPDATE_MaskUrls(const std::string &strText);

// One address as the library takes it, masked the same way: the whole text is the address, with
// or without a scheme (the library takes an address without one for HTTP), blanks and all, so
// that a query after a blank or a login before a host without a scheme is masked too.
std::string UPDATE_MaskUrl(const std::string &strUrl);
// Command words as they may be shown: the word after "-mycloud" (the address the library gets)
// masked as one address, every other word's addresses masked as in free text.
std::vector<std::string> UPDATE_MaskWords(const std::vector<std::string> &vecWords);

// The scheme of a URL in lower case ("https"), or "" when the text has none (a relative
// address, such as the target of a redirect within the same server).
std::string UPDATE_UrlScheme(const std::string &strUrl);
