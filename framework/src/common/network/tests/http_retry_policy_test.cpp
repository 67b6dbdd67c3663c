#include "network/http_retry_policy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "network/curl_http_channel.h"

namespace {

using namespace std::chrono_literals;
using Kestro::HttpMethod;
using Kestro::NetworkError;

TEST(HttpRetryPolicy, RetryAfterSeconds) {
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> expected;
    };
    const Case cases[] = {
        {"1.5", 1500ms},
        {"2abc", 2000ms},
        {"0", 0ms},
        {"-3", 0ms},
        {"100000", Kestro::kMaxHttpRetryDelay},
        {"1e400", std::nullopt},
        {"abc", std::nullopt},
        {"inf", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = Kestro::ParseRetryAfter(c.value);
        EXPECT_EQ(parsed.delay, c.expected) << c.value;
        if (!c.expected) {
            EXPECT_FALSE(parsed.error.empty()) << c.value;
        }
    }
}

TEST(HttpRetryPolicy, XRetryIn) {
    struct Case {
        const char* value;
        std::optional<std::chrono::milliseconds> expected;
    };
    const Case cases[] = {
        {"1500ms", 1500ms}, {"1500.9", 1500ms},     {"1500", 1500ms},
        {"250.ms", 250ms},  {"1.5s", std::nullopt}, {"ms", std::nullopt},
        {"", std::nullopt}, {" 10", std::nullopt},  {"99999999999999999999999", Kestro::kMaxHttpRetryDelay},
    };
    for (const auto& c : cases) EXPECT_EQ(Kestro::ParseXRetryIn(c.value), c.expected) << c.value;
}

TEST(HttpRetryPolicy, DelayChoosesHeaderOrDefault) {
    struct Case {
        uint32_t retryCount;
        Kestro::HttpResponseHeaders headers;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {1, {}, 1000ms},
        {2, {}, 2000ms},
        {255, {}, Kestro::kMaxHttpRetryDelay},
        {1, {{"retry-after", "0.25"}}, 250ms},
        {1, {{"x-retry-in", "40ms"}}, 40ms},
        {1, {{"retry-after", "3"}, {"x-retry-in", "40ms"}}, 3000ms},     // retry-after wins
        {2, {{"retry-after", "soon"}, {"x-retry-in", "40ms"}}, 2000ms},  // invalid: default, no fallback
        {2, {{"x-retry-in", "1.5s"}}, 2000ms},
        {1, {{"retry-after", "86400"}}, Kestro::kMaxHttpRetryDelay},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kestro::ComputeHttpRetryDelay(c.retryCount, c.headers), c.expected) << c.retryCount;
    }
}

TEST(HttpRetryPolicy, PostIsRetriedOnlyWhenNothingWasSent) {
    struct Case {
        HttpMethod method;
        int code;
        uint64_t sent;
        bool allowed;
    };
    const Case cases[] = {
        {HttpMethod::Get, CURLE_GOT_NOTHING, 120, true},
        {HttpMethod::Put, CURLE_RECV_ERROR, 120, true},
        {HttpMethod::Delete, CURLE_OPERATION_TIMEDOUT, 120, true},
        {HttpMethod::Post, CURLE_COULDNT_CONNECT, 0, true},
        {HttpMethod::Post, CURLE_COULDNT_RESOLVE_HOST, 0, true},
        {HttpMethod::Post, CURLE_OPERATION_TIMEDOUT, 0, true},
        {HttpMethod::Post, CURLE_GOT_NOTHING, 120, false},
        {HttpMethod::Post, CURLE_OPERATION_TIMEDOUT, 120, false},
        {HttpMethod::Post, CURLE_RECV_ERROR, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kestro::IsHttpRetryAllowed(c.method, c.code, c.sent), c.allowed)
            << static_cast<int>(c.method) << " " << c.code;
    }
}

TEST(HttpRetryPolicy, CurlCodes) {
    const std::pair<int, NetworkError> cases[] = {
        {CURLE_OK, NetworkError::None},
        {CURLE_COULDNT_RESOLVE_PROXY, NetworkError::HostUnreachable},
        {CURLE_COULDNT_RESOLVE_HOST, NetworkError::HostUnreachable},
        {CURLE_COULDNT_CONNECT, NetworkError::Timeout},
        {CURLE_OPERATION_TIMEDOUT, NetworkError::Timeout},
        {CURLE_PEER_FAILED_VERIFICATION, NetworkError::TlsVerification},
        {CURLE_GOT_NOTHING, NetworkError::Other},
    };
    for (const auto& [code, error] : cases) EXPECT_EQ(Kestro::CurlCodeToNetworkError(code), error) << code;
}

TEST(HttpRetryPolicy, HeaderLines) {
    using Pair = std::pair<std::string, std::string>;
    struct Case {
        const char* line;
        std::optional<Pair> expected;
    };
    const Case cases[] = {
        {"Retry-After: 5\r\n", Pair{"retry-after", "5"}},
        {"X-Retry-In:\t 40ms  \n", Pair{"x-retry-in", "40ms  "}},
        {"Empty:\r\n", Pair{"empty", ""}},
        {"HTTP/1.1 503 Service Unavailable\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {": no name\r\n", std::nullopt},
        {"No-Line-End: x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Kestro::ParseHttpHeaderLine(c.line), c.expected) << c.line;
}

TEST(HttpRetryPolicy, StreamReopenBackOffDoublesUpToTheCap) {
    EXPECT_EQ(Kestro::SseReopenDelay(1), 500ms);
    EXPECT_EQ(Kestro::SseReopenDelay(2), 1000ms);
    EXPECT_EQ(Kestro::SseReopenDelay(5), 8000ms);
    EXPECT_EQ(Kestro::SseReopenDelay(7), Kestro::kMaxSseReopenDelay);
    EXPECT_EQ(Kestro::SseReopenDelay(1000000), Kestro::kMaxSseReopenDelay);
}

}  // namespace
