/*
 * Tests SplitUrl, which splits a URL into scheme, user, host, port, path and query. An absent port
 * is 0, a bracketed IPv6 host keeps its brackets, and text that is not a URL gives all-empty
 * parts. Also tests GetIpFamilyFromString, which returns AF_INET or AF_INET6 and logs the family.
 */
#include "utils/network_utils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "logger/logger.h"

namespace KestroUtils {
namespace {

TEST(NetworkUtilsTest, SplitUrl) {
    const struct {
        std::string url;
        UrlParts parts;
    } cases[] = {
        {"https://alice@example.com:8443/api/v1?mode=full",
         {"https", "alice", "example.com", 8443, "/api/v1", "mode=full"}},
        {"https://alice@example.com/api/v1?mode=full",
         {"https", "alice", "example.com", 0, "/api/v1", "mode=full"}},
        {"http://[::1]:80/", {"http", "", "[::1]", 80, "/", ""}},
        {"not a url", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitUrl(c.url), c.parts) << c.url;
    }
}

TEST(NetworkUtilsTest, IpFamily) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    const struct {
        std::string address;
        int family;
        std::string logged;
    } cases[] = {
        {"127.0.0.1", AF_INET, "[info ] IP 127.0.0.1 has family IPv4"},
        {"::1", AF_INET6, "[info ] IP ::1 has family IPv6"},
        {"", 0, "[error] uv_getaddrinfo failed for IP : "},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(GetIpFamilyFromString(c.address), c.family) << c.address;
        const auto log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
}

}  // namespace
}  // namespace KestroUtils
