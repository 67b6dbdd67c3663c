/*
 * Wraps libcurl's URL parser and libuv's address resolver: SplitUrl copies each part of a parsed
 * URL into UrlParts, and GetIpFamilyFromString resolves an address synchronously on libuv's
 * default loop and reports the family of its first result.
 */
#include "utils/network_utils.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <uv.h>

#include <charconv>
#include <mutex>

#include "logger/logger.h"

namespace KestroUtils {

namespace {

// Copies one URL part, leaving `field` empty when libcurl reports it missing.
void ReadPart(CURLU* handle, CURLUPart part, std::string& field) {
    char* value = nullptr;
    // curl_url_get allocates the copy, which is released with curl_free whatever the outcome.
    if (curl_url_get(handle, part, &value, 0) == CURLUE_OK && value != nullptr) {
        field = value;
    }
    curl_free(value);
}

const char* FamilyName(int family) {
    switch (family) {
        case 0:
            return "Unknown";
        case AF_INET:
            return "IPv4";
        case AF_INET6:
            return "IPv6";
        // Any other family gets an empty name in the log line.
        default:
            return "";
    }
}

}  // namespace

UrlParts SplitUrl(const std::string& url) {
    UrlParts parts;
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        KLOG_ERROR("Can't create CURLU object");
        return parts;
    }
    // Every return after a successful curl_url() releases the handle first.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        KLOG_ERROR("Can't parse URL \"{}\"", url);
        curl_url_cleanup(handle);
        return parts;
    }
    ReadPart(handle, CURLUPART_SCHEME, parts.scheme);
    ReadPart(handle, CURLUPART_USER, parts.user);
    ReadPart(handle, CURLUPART_HOST, parts.host);
    ReadPart(handle, CURLUPART_PATH, parts.path);
    ReadPart(handle, CURLUPART_QUERY, parts.query);
    std::string port;
    ReadPart(handle, CURLUPART_PORT, port);
    if (!port.empty()) {
        std::int32_t value = 0;
        // When from_chars fails (no digits, or a value beyond 32 bits) the port stays 0.
        const auto result = std::from_chars(port.data(), port.data() + port.size(), value);
        if (result.ec == std::errc()) {
            parts.port = value;
        }
    }
    curl_url_cleanup(handle);
    return parts;
}

std::int32_t GetIpFamilyFromString(const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    uv_getaddrinfo_t request{};
    int rc = 0;
    {
        // Even without a callback libuv counts the request on the loop; that
        // counter is not atomic, so callers on several threads take turns.
        static std::mutex defaultLoopMutex;
        std::lock_guard lock(defaultLoopMutex);
        // With a null callback uv_getaddrinfo runs the lookup synchronously and fills
        // request.addrinfo before returning.
        rc = uv_getaddrinfo(uv_default_loop(), &request, nullptr, address.c_str(), nullptr, &hints);
    }
    if (rc != 0) {
        KLOG_ERROR("uv_getaddrinfo failed for IP {}: {} ({})", address, rc, uv_strerror(rc));
        return 0;
    }
    // An empty result list reports family 0, the same value as a failed lookup, and is logged as
    // "Unknown".
    const int family = request.addrinfo != nullptr ? request.addrinfo->ai_family : 0;
    uv_freeaddrinfo(request.addrinfo);
    KLOG_INFO("IP {} has family {}", address, FamilyName(family));
    return family;
}

}  // namespace KestroUtils
