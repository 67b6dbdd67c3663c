/*
 * Checks the base64 helpers against fixed reference encodings, then covers short trailing groups,
 * malformed input and the URL-safe alphabet. Each input goes through several decoder forms: the
 * byte vector, the string, and the optional-returning checked variants. All of them must agree,
 * both on success and on failure. Failures are confirmed through the logged error line as well as
 * through the empty or missing result.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/logger.h"

namespace KestroUtils {
namespace {

// Turns each pair of hex digits into one byte. The loop needs i + 1 inside the string, so an odd
// trailing digit is ignored and an empty string gives an empty vector.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Encoded independently with Python's base64.b64encode.
const struct {
    const char* hex;
    const char* base64;
} kReference[] = {
    {"", ""},
    {"ac", "rA=="},
    {"844c", "hEw="},
    {"bbbcab", "u7yr"},
    {"08769b3f", "CHabPw=="},
    {"19d0b7992b", "GdC3mSs="},
    {"5d3f0f67a701", "XT8PZ6cB"},
    {"78999ad4cd6bec", "eJma1M1r7A=="},
    {"bfd37e1c84bd8ec1746f4ddb1cc00fa8cfb930d4e1a91e3b5c1f94a66a05ab",
     "v9N+HIS9jsF0b03bHMAPqM+5MNThqR47XB+UpmoFqw=="},
    {"08797fb8beda174a26818605e887452c7aa0b2e0efc01827937150fcd25f5e91",
     "CHl/uL7aF0omgYYF6IdFLHqgsuDvwBgnk3FQ/NJfXpE="},
    {"1d1ae4ab24c0bed4329301b862556fa54bd026b1a2d98d2815d3f398987dd4532d",
     "HRrkqyTAvtQykwG4YlVvpUvQJrGi2Y0oFdPzmJh91FMt"},
    {"9b9b7158dec4be62d8ec0d7e0336ba44a1b079e8da0b1f37e05e0e108e1bd6916700e5915e5d82c215543203ab4c9235a7febdb"
     "081bf6"
     "f47c8b3508905f7a2cc",
     "m5txWN7EvmLY7A1+Aza6RKGweejaCx834F4OEI4b1pFnAOWRXl2CwhVUMgOrTJI1p/69sIG/b0fIs1CJBfeizA=="},
};

// Each case is encoded through both the vector and the pointer overloads and then decoded back, so
// encoding and decoding must agree in both directions.
TEST(Base64Test, MatchesReference) {
    for (const auto& c : kReference) {
        const auto bytes = FromHex(c.hex);
        EXPECT_EQ(Base64Encode(bytes), c.base64) << c.hex;
        EXPECT_EQ(Base64Encode(bytes.data(), bytes.size()), c.base64) << c.hex;
        const std::string text = c.base64;
        EXPECT_EQ(Base64DecodeToBytes(text.data(), text.size()), bytes) << c.base64;
        // Padding is optional on input.
        const std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(Base64DecodeToBytes(unpadded.data(), unpadded.size()), bytes) << unpadded;
    }
}

// A trailing group of n characters carries 6 * n bits, so it yields floor(6 * n / 8) bytes: two
// characters give 12 bits and one byte, while one character gives 6 bits and nothing.
TEST(Base64Test, ShortGroups) {
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"QUI=", "AB"},  // four characters ending in one "=": two bytes
        {"QQ", "A"},     // two characters without padding: one byte
        {"Q", ""},       // a single leftover character: nothing
        {"QUJD", "ABC"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Decode(c.text.data(), c.text.size()), c.decoded) << c.text;
        EXPECT_EQ(Base64DecodeChecked(c.text), c.decoded) << c.text;
    }
}

// A malformed input must make all three decoders fail outright rather than return the bytes before
// the fault. The log must give the zero-based index of the first bad character, for example 4 for
// the '!' in "QUJD!more" and 3 for the third '=' in "Q===".
TEST(Base64Test, InvalidTextIsAnErrorNotASilentlyShorterResult) {
    // The console fallback puts log lines on stdout, where CaptureStdout can see them; it is
    // switched off again at the end.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    const struct {
        std::string text;
        std::size_t position;
    } cases[] = {
        {"QUJD!more", 4},  // a valid group followed by junk
        {"QU JD", 2},
        {"QUJD\n", 4},
        {"QQ==QQ==", 4},  // text after the padding
        {"Q===", 3},      // more than two "="
        {"QU-_", 2},      // URL alphabet in standard text
        {std::string("QU\0D", 4), 2},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(Base64DecodeChecked(c.text).has_value()) << c.text;
        EXPECT_EQ(Base64Decode(c.text.data(), c.text.size()), "") << c.text;
        EXPECT_TRUE(Base64DecodeToBytes(c.text.data(), c.text.size()).empty()) << c.text;
        const auto log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[error] Invalid base64 character at position " + std::to_string(c.position)),
                  std::string::npos)
            << log;
    }
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
}

// The URL variant accepts '-' and '_' in place of '+' and '/' and refuses the standard characters,
// so the two alphabets are not interchangeable.
TEST(Base64Test, UrlAlphabet) {
    // 0xfb 0xff 0xbf is "+/+/" in the standard alphabet.
    EXPECT_EQ(Base64UrlDecodeChecked("-_-_"), std::string("\xfb\xff\xbf"));
    EXPECT_EQ(Base64UrlDecodeChecked("-_-_"), Base64DecodeChecked("+/+/"));
    EXPECT_FALSE(Base64UrlDecodeChecked("+/+/").has_value());
}

}  // namespace
}  // namespace KestroUtils
