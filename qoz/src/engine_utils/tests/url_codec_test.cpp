/*
 * Tests for the percent codec. They cover encoding of unreserved and reserved bytes, decoding of
 * well-formed escapes, a round trip over all 256 byte values and the error path for malformed
 * escapes.
 */
#include "engine_utils/url_codec.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

TEST(UrlEncode, EverythingOutsideTheUnreservedSetIsEscaped) {
    // The last case builds its input with an explicit length of 4, since the leading NUL would
    // otherwise end the literal.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"/?", "%2F%3F"},
        // Characters that would change what a URL means.
        {"a&b=c", "a%26b%3Dc"},
        {"100%+#frag", "100%25%2B%23frag"},
        {"user@host:80", "user%40host%3A80"},
        {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
    }
}

TEST(UrlDecode, WellFormedEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},           {"a%2Fb", "a/b"},       {"a%2fb", "a/b"},
        {"a+b", "a+b"},     {"%C3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
    }
}

TEST(UrlDecode, RoundTripsWhatEncodeProduces) {
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every.push_back(static_cast<char>(b));
    }
    // Every byte from 0 to 255 is encoded and then decoded back, so any byte either side
    // mishandles (high bytes, NUL, '%') breaks the equality.
    EXPECT_EQ(UrlDecode(UrlEncode(every)), every);
}

// The text decoded may be a query holding a token: it never reaches the log.
TEST(UrlDecode, MalformedEscapesGiveEmptyTextAndKeepTheInputOutOfTheLog) {
    // In each input the '%' is at index 12. The message counts bytes from 0 and gives the input
    // length as the total, and a bad first or second digit gives the same message.
    const struct {
        std::string in;
        std::string message;
    } cases[] = {
        {"token=SECRET%", "Can't decode URI: no hex digit following percent sign (at byte 12 of 13)"},
        {"token=SECRET%4", "Can't decode URI: two hex digits must follow percent sign (at byte 12 of 14)"},
        {"token=SECRET%G1", "Can't decode URI: higher digit is not a hex digit (at byte 12 of 15)"},
        {"token=SECRET%1G", "Can't decode URI: higher digit is not a hex digit (at byte 12 of 15)"},
    };
    for (const auto& c : cases) {
        // Seeded non-empty so that the check proves UrlDecode really returned an empty string.
        std::string result = "not empty";
        const std::string out = CaptureLog([&] { result = UrlDecode(c.in); });
        EXPECT_EQ(result, "") << c.in;
        EXPECT_TRUE(Contains(out, "[error] " + c.message)) << out;
        EXPECT_TRUE(Contains(out, "[error] Can't decode URL (" + std::to_string(c.in.size()) + " bytes)"))
            << out;
        EXPECT_FALSE(Contains(out, "SECRET")) << out;
    }
}

}  // namespace
