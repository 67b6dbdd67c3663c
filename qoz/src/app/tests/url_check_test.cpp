/*
 * Table tests of IsOpenableUrl and UrlForLog. They cover scheme case, user information, ports,
 * bracketed hosts, empty hosts, other schemes, blanks, control bytes and the length limit.
 */
#include "app/url_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(UrlCheckTest, OnlyPlainWebAddressesAreOpened) {
    struct Case {
        std::string url;
        bool openable;
    };
    const std::vector<Case> cases = {
        {"https://kestro.example/help", true},
        {"HTTP://kestro.example", true},
        {"https://user@kestro.example:8443/a?b=c#d", true},
        {"https://[2001:db8::1]/x", true},
        {"", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://[]/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://kestro.example", false},
        {"-x https://kestro.example", false},
        {"https://kestro.example/a b", false},
        {"https://kestro.example/\n--flag", false},
        {std::string("https://kestro.example/\0x", 24), false},
        {"https://kestro.example/\x7f", false},
        {"https://kestro.example/" + std::string(8 * 1024, 'a'), false},
        {"https://k.example/" + std::string(8 * 1024 - 18, 'a'), true},
    };
    for (const Case& c : cases) {
        // The message is cut to 60 characters so the 8 KiB cases stay readable.
        EXPECT_EQ(QOZ::IsOpenableUrl(c.url), c.openable) << c.url.substr(0, 60);
    }
}

TEST(UrlCheckTest, TheLogLeavesOutQueryAndFragment) {
    EXPECT_EQ(QOZ::UrlForLog("https://a.example/p?token=secret#x"), "https://a.example/p");
    // The cut is at whichever of '?' or '#' comes first.
    EXPECT_EQ(QOZ::UrlForLog("https://a.example/p#frag?x"), "https://a.example/p");
    EXPECT_EQ(QOZ::UrlForLog("https://a.example/p"), "https://a.example/p");
}

}  // namespace
