/*
 * Tests DecodeJwt, which splits a token at its dots, decodes the payload from base64url and parses
 * it as a JSON object, returning nothing on any failure. Each failing case logs an error whose
 * prefix shows the stage that failed. Fewer than three parts gives the internal-error message. Bad
 * base64url in the payload or the signature, or a payload that is JSON but not an object, gives
 * the decode message. Text that is not JSON, including JSON with comments, gives the parse
 * message.
 */
#include "utils/jwt_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "logger/logger.h"

namespace KestroUtils {
namespace {

// Parts made with Python: base64.urlsafe_b64encode(...).rstrip(b"=").
constexpr const char* kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";  // {"alg":"HS256","typ":"JWT"}
// {"sub":"user-1","exp":1900000000,"n":"\u00e9?>"} -- its encoding uses "-" and "_".
constexpr const char* kPayload = "eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE5MDAwMDAwMDAsIm4iOiJcdTAwZTk_PiJ9";
constexpr const char* kSignature = "c2lnbmF0dXJl";

std::string Token(const std::string& header, const std::string& payload, const std::string& signature) {
    return header + "." + payload + "." + signature;
}

TEST(JwtHelpersTest, DecodesThePayloadWithoutTrustingIt) {
    // The payload's "-" and "_" characters mean this passes only if the decoder accepts the
    // url-safe alphabet.
    const auto payload = DecodeJwt(Token(kHeader, kPayload, kSignature).c_str());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["sub"], "user-1");
    EXPECT_EQ((*payload)["exp"], 1900000000);
    EXPECT_EQ((*payload)["n"], "\u00e9?>");
}

TEST(JwtHelpersTest, FailuresAreLoggedAndEmpty) {
    const struct {
        std::string token;
        std::string logged;
    } cases[] = {
        {"no dots at all", "Internal error decoding and parsing JWT: "},
        {std::string(kHeader) + "." + kPayload, "Internal error decoding and parsing JWT: "},
        {Token(kHeader, "not*base64url", kSignature), "Failed to decode JWT: "},
        {Token(kHeader, kPayload, "sig!"), "Failed to decode JWT: "},
        // "[1,2]": JSON, but not an object.
        {Token(kHeader, "WzEsMl0", kSignature), "Failed to decode JWT: "},
        // "{oops": not JSON.
        {Token(kHeader, "e29vcHM", kSignature), "Failed to parse decoded JWT: "},
        // "{} // c": comments are not accepted.
        {Token(kHeader, "e30gLy8gYw", kSignature), "Failed to parse decoded JWT: "},
    };
    // Errors reach stdout only while the console fallback is on, so it is switched off again after
    // the loop.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(DecodeJwt(c.token.c_str()).has_value()) << c.token;
        const auto log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[error] " + c.logged), std::string::npos) << c.token << " -> " << log;
    }
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
}

}  // namespace
}  // namespace KestroUtils
