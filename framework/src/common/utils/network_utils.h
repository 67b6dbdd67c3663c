#pragma once

#include <cstdint>
#include <string>

namespace KestroUtils {

// The parts of a URL; a part the URL lacks is empty (port 0).
struct UrlParts {
    std::string scheme;
    std::string user;
    std::string host;
    std::int32_t port = 0;  // only a port written in the URL; no scheme default
    std::string path;       // with its leading "/"
    std::string query;      // without "?"

    bool operator==(const UrlParts&) const = default;
};

// Splits a URL with libcurl's URL parser; all parts empty after an error line
// when the text is not a URL. Any thread.
UrlParts SplitUrl(const std::string& url);

// Address family (AF_INET, AF_INET6, ...) of the first result of resolving
// `address`; 0 after an error line when it does not resolve. Blocks for the
// lookup (no network for an address literal). Any thread.
std::int32_t GetIpFamilyFromString(const std::string& address);

}  // namespace KestroUtils
