#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "network/http_message.h"

namespace Kestro {

// Longest wait before a retry, whatever the server asks for in "retry-after"
// or "x-retry-in": a server must not be able to park a request for hours.
inline constexpr std::chrono::milliseconds kMaxHttpRetryDelay{60'000};

// Response headers of one attempt, names lower-cased.
using HttpResponseHeaders = std::map<std::string, std::string>;

// Splits one response header line ("Name: value\r\n") into the lower-cased
// name and the value (leading white space removed, trailing spaces kept).
// The status line and the blank line give nothing.
std::optional<std::pair<std::string, std::string>> ParseHttpHeaderLine(std::string_view line);

// "retry-after" as seconds (fractions allowed, leading numeric text read):
// the delay in milliseconds, or the reason it cannot be used.
struct RetryDelayParse {
    std::optional<std::chrono::milliseconds> delay;
    std::string error;
};
RetryDelayParse ParseRetryAfter(std::string_view value);
// "x-retry-in" as "<digits>[.<digits>][ms]": the integer part in milliseconds.
std::optional<std::chrono::milliseconds> ParseXRetryIn(std::string_view value);

// Delay before retry number `retryCount` (1 for the first retry): one second
// per retry already made, unless the failed attempt's headers ask for another
// delay ("retry-after" wins over "x-retry-in"). Always within
// [0, kMaxHttpRetryDelay]. Logs a warning for an unusable header value.
std::chrono::milliseconds ComputeHttpRetryDelay(uint32_t retryCount, const HttpResponseHeaders& headers);

// Whether a transfer that failed with libcurl result `curlCode` may be sent
// again. GET, PUT and DELETE are idempotent and always may; a POST only when
// nothing of it can have reached the server (name resolution or connection
// failed, or not one byte of the request was sent), since repeating it could
// repeat its side effects.
bool IsHttpRetryAllowed(HttpMethod method, int curlCode, uint64_t requestBytesSent);

// libcurl result to transport outcome: 0 None; 5, 6 HostUnreachable; 7, 28
// Timeout; 60 TlsVerification; anything else Other.
NetworkError CurlCodeToNetworkError(int curlCode);

}  // namespace Kestro
