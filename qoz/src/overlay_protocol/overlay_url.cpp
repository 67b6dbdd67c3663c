/*
 * Chooses the overlay page URL and checks a page URL before it is used. ResolveOverlayUrl takes
 * the configured URL, or else the first existing index.html among a few fixed places.
 * CheckOverlayUrl accepts a file URL only when its resolved path lies inside the resources folder.
 * It judges a web URL by the normalised origin that WebOriginOf derives, which must be https, or a
 * loopback host when a test origin is configured.
 */
#include "overlay_protocol/overlay_url.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace QOZ {

namespace {

// stat follows symbolic links, so a link to a regular file counts as a file. Any stat failure
// counts as not a file.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> RealPath(const std::string& path) {
    // With a null buffer, realpath allocates the result, which must be released with free. Any
    // failure, such as a missing path, gives nullopt.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool IsLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

bool ResolveOverlayUrl(const std::string& configured, std::string& url, const std::string& resourcesPath,
                       const std::string& executableDirectory) {
    if (!configured.empty()) {
        url = configured.compare(0, 4, "http") == 0 ? configured : "file://" + configured;
        return true;
    }
    std::string candidates[3];
    std::size_t count = 0;
    if (!resourcesPath.empty()) {
        candidates[count++] = resourcesPath + "/overlay/index.html";
        candidates[count++] = resourcesPath + "/../../../overlay/index.html";
    }
    if (!executableDirectory.empty()) {
        candidates[count++] = executableDirectory + "/overlay/index.html";
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (IsRegularFile(candidates[i])) {
            url = "file://" + candidates[i];
            return true;
        }
    }
    // When no candidate exists, the URL still points at resourcesPath/index.html, without checking
    // the disk.
    url = "file://" + resourcesPath + "/index.html";
    return true;
}

std::optional<std::string> WebOriginOf(const std::string& url) {
    std::string_view rest(url);
    std::string_view scheme;
    uint32_t defaultPort = 0;
    if (rest.substr(0, 8) == "https://") {
        scheme = "https";
        defaultPort = 443;
        rest.remove_prefix(8);
    } else if (rest.substr(0, 7) == "http://") {
        scheme = "http";
        defaultPort = 80;
        rest.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    // Scans the whole URL, not just the authority. Any control byte, space, DEL or backslash
    // rejects it.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') {
            return std::nullopt;
        }
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host keeps its brackets and may only be followed by ":port". Otherwise the first
    // colon splits host from port.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") {
        return std::nullopt;
    }
    std::string origin(scheme);
    origin += "://";
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '[' || c == ']' || c == ':';
        if (!allowed) {
            return std::nullopt;
        }
        origin += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // A trailing colon with no digits is refused. Allowing at most five digits keeps number at or
    // below 99999. On http, "0080" reads as 80 and is dropped.
    if (!port.empty() || authority.back() == ':') {
        if (port.empty() || port.size() > 5) {
            return std::nullopt;
        }
        uint32_t number = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            number = number * 10 + static_cast<uint32_t>(c - '0');
        }
        if (number == 0 || number > 65535) {
            return std::nullopt;
        }
        if (number != defaultPort) {
            origin += ":" + std::to_string(number);
        }
    }
    return origin;
}

std::optional<OverlayPage> CheckOverlayUrl(const std::string& url, const std::string& resourcesPath,
                                           const std::string& testOrigin) {
    if (url.compare(0, 7, "file://") == 0) {
        if (resourcesPath.empty()) {
            return std::nullopt;
        }
        const auto folder = RealPath(resourcesPath);
        const auto file = RealPath(url.substr(7));
        // Both paths are resolved first, so ".." segments and links are judged by where they end.
        // The added "/" keeps a sibling folder such as "resources2" from matching "resources".
        if (!folder || !file || file->compare(0, folder->size() + 1, *folder + "/") != 0 || !IsRegularFile(*file)) {
            return std::nullopt;
        }
        // The browser reports file pages under this origin.
        return OverlayPage{"file://" + *file, "file://"};
    }
    const auto origin = WebOriginOf(url);
    if (!origin) {
        return std::nullopt;
    }
    // Any https origin is accepted unless it equals the test origin, in which case it must pass
    // the loopback rule below. Plain http passes only as the test origin.
    if (origin->compare(0, 8, "https://") == 0 && (testOrigin.empty() || *origin != testOrigin)) {
        return OverlayPage{url, *origin};
    }
    if (!testOrigin.empty() && *origin == testOrigin) {
        const auto configured = WebOriginOf(testOrigin);
        const std::string_view host = std::string_view(*origin).substr(origin->find("://") + 3);
        const std::string_view bare = host.substr(0, host.front() == '[' ? host.find(']') + 1 : host.find(':'));
        if (configured && *configured == testOrigin && IsLoopbackHost(bare)) {
            return OverlayPage{url, *origin};
        }
    }
    return std::nullopt;
}

}  // namespace QOZ
