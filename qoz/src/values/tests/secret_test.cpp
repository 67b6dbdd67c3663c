/*
 * Checks that SecretString and SecretBytes never show their clear value when streamed, formatted
 * with fmt, returned by Redacted or written through KLOG_INFO. Reveal is the only way back to the
 * clear text. Copies compare equal by value.
 */
#include "values/secret.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/logger.h"

namespace {

using QOZ::SecretBytes;
using QOZ::SecretString;

// Leaks are detected by searching the printed forms for the "password-value" part of this value.
const std::string kPassword = "sftp-password-value-0123456789";

// Every way a secret can be printed shows the redacted form only; the clear
// value is reachable through Reveal alone.
TEST(Secret, PrintedFormsAreRedacted) {
    const SecretString password(kPassword);
    // A 32-byte key; the formatted form checked further down shows only this length.
    const SecretBytes key(std::vector<uint8_t>(32, 0x41));

    std::ostringstream stream;
    stream << password << ' ' << key;
    const std::string formatted = fmt::format("{} {}", password, key);
    // Each of the three printed forms must contain neither the password text nor the key's bytes
    // as text.
    for (const std::string& printed : {stream.str(), formatted, password.Redacted()}) {
        EXPECT_EQ(printed.find("password-value"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("AAAA"), std::string::npos) << printed;
    }
    // SecretBytes formats as an ellipsis followed by its byte count.
    EXPECT_EQ(fmt::format("{}", key), "\u2026(32 bytes)");
    // Redacted is exactly what the framework's Redact gives for the clear text.
    EXPECT_EQ(password.Redacted(), Kestro::Redact(kPassword));
    EXPECT_EQ(password.Reveal(), kPassword);
    EXPECT_EQ(password.size(), kPassword.size());
}

TEST(Secret, LogLineShowsTheRedactedForm) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    // Goes through the real logger, so the formatting used by log lines is checked as well.
    KLOG_INFO("session password {}", SecretString(kPassword));
    const std::string out = testing::internal::GetCapturedStdout();
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
    EXPECT_NE(out.find("session password"), std::string::npos) << out;
    EXPECT_EQ(out.find("password-value"), std::string::npos) << out;
}

// A copy equals its source, changing a single byte makes the values unequal, and a default
// SecretString is empty.
TEST(Secret, CopiesCompareByValue) {
    const SecretBytes a(std::vector<uint8_t>{1, 2, 3});
    const SecretBytes b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, SecretBytes(std::vector<uint8_t>{1, 2, 4}));
    EXPECT_TRUE(SecretString().empty());
}

}  // namespace
