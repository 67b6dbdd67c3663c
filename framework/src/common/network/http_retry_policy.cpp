/*
 * Reads retry hints from HTTP response headers and decides whether and when a failed libcurl
 * transfer may be sent again. ParseHttpHeaderLine turns one raw header line into a lower-cased
 * name and a value. ComputeHttpRetryDelay looks those names up in HttpResponseHeaders:
 * "retry-after" first, then "x-retry-in", otherwise one second per retry. Every delay passes
 * through Clamp, so it stays between zero and kMaxHttpRetryDelay. IsHttpRetryAllowed and
 * CurlCodeToNetworkError interpret the libcurl result code of the failed attempt.
 */
#include "network/http_retry_policy.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "logger/logger.h"

namespace Kestro {

namespace {
std::chrono::milliseconds Clamp(double ms) {
    if (!(ms > 0)) return std::chrono::milliseconds{0};
    if (ms >= static_cast<double>(kMaxHttpRetryDelay.count())) return kMaxHttpRetryDelay;
    return std::chrono::milliseconds{static_cast<int64_t>(ms)};
}

// Horizontal white space only. CR and LF are excluded, so they are never skipped as part of a
// value.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}
}  // namespace

std::optional<std::pair<std::string, std::string>> ParseHttpHeaderLine(std::string_view line) {
    // The line must end with exactly one line end.
    size_t end = line.size();
    // "Name: v\r\n" loses two characters, while "Name: v\n" or "Name: v\r" loses one. A line with
    // no terminator at all is refused.
    if (end >= 2 && line[end - 2] == '\r' && line[end - 1] == '\n') {
        end -= 2;
    } else if (end >= 1 && (line[end - 1] == '\n' || line[end - 1] == '\r')) {
        end -= 1;
    } else {
        return std::nullopt;
    }
    const std::string_view content = line.substr(0, end);
    const size_t colon = content.find(':');
    // A colon at position 0 means an empty name. No colon at all covers the status line and the
    // blank line.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    size_t valueStart = colon + 1;
    while (valueStart < content.size() && IsSpace(content[valueStart])) ++valueStart;
    const std::string_view value = content.substr(valueStart);
    // A CR or LF still inside the value, as with a "\r\r\n" ending, means more than one line end,
    // so the line is refused.
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::string name(content.substr(0, colon));
    // Passing the byte through unsigned char keeps bytes above 127 valid for tolower. Lookups such
    // as "retry-after" rely on the names being lower-case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::make_pair(std::move(name), std::string(value));
}

RetryDelayParse ParseRetryAfter(std::string_view value) {
    // The copy gives strtod a NUL-terminated string, which a string_view need not be.
    const std::string text(value);
    const char* begin = text.c_str();
    // strtod also reads hexadecimal, "inf" and "nan"; only decimal seconds
    // are meant here.
    const char* p = begin;
    while (IsSpace(*p)) ++p;
    // The sign is skipped only for the check; strtod still reads it. So "-3" parses to -3 s, and
    // Clamp turns that into 0.
    if (*p == '+' || *p == '-') ++p;
    // Requires a digit, or "." followed by a digit. This refuses "inf", "nan" and "0x10" before
    // strtod sees them.
    if (!(std::isdigit(static_cast<unsigned char>(*p)) ||
          (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1])))) ||
        (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
        return {std::nullopt, "not a number"};
    }
    errno = 0;
    char* parsedEnd = nullptr;
    // strtod reads the leading numeric text and ignores the rest. For example, "2.5 seconds" gives
    // 2.5, which becomes 2500 ms after scaling.
    const double seconds = std::strtod(begin, &parsedEnd);
    if (parsedEnd == begin) return {std::nullopt, "not a number"};
    // errno was cleared just before, so ERANGE here can only come from this strtod call.
    if (errno == ERANGE || !std::isfinite(seconds)) return {std::nullopt, "out of range"};
    return {Clamp(seconds * 1000.0), {}};
}

std::optional<std::chrono::milliseconds> ParseXRetryIn(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i]))) ++i;
    // No leading digit, as in ".5" or "ms", gives no delay.
    if (i == 0) return std::nullopt;
    const std::string_view integer = value.substr(0, i);
    if (i < value.size() && value[i] == '.') {
        ++i;
        while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i]))) ++i;
    }
    const std::string_view rest = value.substr(i);
    // Only an empty suffix or "ms" is accepted, and both count as milliseconds: "250" and "250ms"
    // each give 250 ms, while "3s" is refused. The fraction is read but dropped, so "1.9ms" gives
    // 1 ms.
    if (!rest.empty() && rest != "ms") return std::nullopt;
    double ms = 0;
    for (char c : integer) {
        ms = ms * 10 + (c - '0');
        // Accumulation stops once the value passes the cap, so a long digit string cannot keep
        // growing. Clamp then returns the cap: "9999999" gives 60000 ms.
        if (ms > static_cast<double>(kMaxHttpRetryDelay.count())) break;  // saturates below
    }
    return Clamp(ms);
}

std::chrono::milliseconds ComputeHttpRetryDelay(uint32_t retryCount, const HttpResponseHeaders& headers) {
    // The default is one second per retry: retryCount 3 gives 3000 ms, 0 gives 0, and 60 or more
    // gives the cap.
    std::chrono::milliseconds delay = Clamp(static_cast<double>(retryCount) * 1000.0);
    // A header replaces the default only when it parses. An unusable "retry-after" keeps the
    // default and does not fall back to "x-retry-in".
    if (auto it = headers.find("retry-after"); it != headers.end()) {
        RetryDelayParse parsed = ParseRetryAfter(it->second);
        if (parsed.delay) {
            delay = *parsed.delay;
        } else {
            KLOG_WARN("Invalid Retry-After header value: {} ({})", it->second, parsed.error);
        }
    } else if (auto xit = headers.find("x-retry-in"); xit != headers.end()) {
        if (auto parsed = ParseXRetryIn(xit->second)) {
            delay = *parsed;
        } else {
            KLOG_WARN("Invalid x-retry-in header value: {}", xit->second);
        }
    }
    return delay;
}

bool IsHttpRetryAllowed(HttpMethod method, int curlCode, uint64_t requestBytesSent) {
    if (method != HttpMethod::Post) return true;
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return true;
        default:
            // For any other failure, a POST may be resent only when requestBytesSent is 0.
            return requestBytesSent == 0;
    }
}

NetworkError CurlCodeToNetworkError(int curlCode) {
    switch (curlCode) {
        case CURLE_OK:
            return NetworkError::None;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return NetworkError::HostUnreachable;
        case CURLE_COULDNT_CONNECT:
        // A failed connection is reported as Timeout, alongside a real transfer timeout.
        case CURLE_OPERATION_TIMEDOUT:
            return NetworkError::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
            return NetworkError::TlsVerification;
        default:
            return NetworkError::Other;
    }
}

}  // namespace Kestro
