/*
 * Checks the encryption decision for each stream kind with its real channel lists, the parsing of
 * the mask variable, and the start-up warning. The fixture clears the variable before each test
 * and restores its earlier value or absence afterwards. It also routes log output to the console
 * so that CaptureStdout sees what each decision logs. Decide captures stdout only around the one
 * EnableEncryption call.
 */
#include "streaming_capabilities/enable_encryption.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace {

// Sets or clears the variable for one test and restores what was there.
class EncryptionDecision : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* previous = std::getenv(kEncryptedChannelsVariable)) {
            // The value is copied because the pointer getenv returned may not outlive the unsetenv
            // below.
            saved = previous;
        }
        unsetenv(kEncryptedChannelsVariable);
        // Logs are checked by reading stdout, which needs the console fallback on; TearDown turns
        // it off again.
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    }
    void TearDown() override {
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
        if (saved) {
            setenv(kEncryptedChannelsVariable, saved->c_str(), 1);
        } else {
            unsetenv(kEncryptedChannelsVariable);
        }
    }

    static void SetVariable(const char* value) { setenv(kEncryptedChannelsVariable, value, 1); }

    // Runs the decision with the stream kind's own lists and returns the
    // result and what was logged.
    static std::pair<bool, std::string> Decide(CapabilityStream stream, ChannelType session, bool tls) {
        const StreamChannelCapabilities lists = ChannelCapabilitiesOf(stream);
        testing::internal::CaptureStdout();
        const bool result = EnableEncryption(stream, lists.encryptable, lists.accepted, session, tls);
        return {result, testing::internal::GetCapturedStdout()};
    }

  private:
    std::optional<std::string> saved;
};

TEST_F(EncryptionDecision, DecisionsWithoutTheVariable) {
    // The logged numbers are ChannelType values as printed: 1 for UDP, 2 for TCP, 4 for QUIC.
    // Clipboard on UDP fails the accepted check, and Gamepad on UDP ignores the missing TLS.
    // AudioIn on TCP is accepted but only encryptable on UDP, so it is refused without a log.
    const struct {
        CapabilityStream stream;
        ChannelType session;
        bool tls;
        bool expected;
        const char* logged;  // "" for nothing
    } cases[] = {
        {CapabilityStream::Clipboard, ChannelType::UDP, true, false,
         "Unsupported channel protocol 1 for Clipboard"},
        {CapabilityStream::Gamepad, ChannelType::UDP, false, true, ""},
        {CapabilityStream::Gamepad, ChannelType::TCP, true, false,
         "Unsupported channel protocol 2 for Gamepad"},
        {CapabilityStream::Video, ChannelType::TCP, false, false,
         "Streamer doesn't support TLS for streaming"},
        {CapabilityStream::Video, ChannelType::TCP, true, true, ""},
        {CapabilityStream::Video, ChannelType::UDP, false, true, ""},
        {CapabilityStream::Input, ChannelType::TCP, true, true, ""},
        {CapabilityStream::AudioIn, ChannelType::TCP, true, false, ""},  // accepted, not encryptable on TCP
        {CapabilityStream::AudioIn, ChannelType::UDP, false, true, ""},
        {CapabilityStream::AudioOut, ChannelType::UDP, true, true, ""},
        {CapabilityStream::Cursor, ChannelType::TCP, true, true, ""},
        {CapabilityStream::Clipboard, ChannelType::TCP, true, true, ""},
        {CapabilityStream::Video, ChannelType::QUIC, true, false, "Unsupported channel protocol 4 for Video"},
        {CapabilityStream::Cursor, ChannelType::QUIC, true, false,
         "Unsupported channel protocol 4 for Cursor"},
        {CapabilityStream::FileTransfer, ChannelType::TCP, true, false,
         "Unsupported channel protocol 2 for FileTransfer"},
    };
    // The label shows the session type as its number, so a failure names its case.
    for (const auto& c : cases) {
        const auto [result, out] = Decide(c.stream, c.session, c.tls);
        const std::string label =
            CapabilityStreamToString(c.stream) + " on " + std::to_string(static_cast<int>(c.session));
        EXPECT_EQ(result, c.expected) << label;
        if (*c.logged == '\0') {
            EXPECT_EQ(out, "") << label;
        } else {
            // The expected text only needs to appear somewhere in the captured output.
            EXPECT_NE(out.find(c.logged), std::string::npos) << label << ": " << out;
        }
    }
}

// An accepted type that is neither UDP nor TCP reaches the last step.
TEST_F(EncryptionDecision, AcceptedTypeWithoutEncryptionIsRefused) {
    // QUIC in both lists passes the accepted check and the unset mask, and reaches the default
    // branch, whose message carries no stream name.
    const ChannelType accepted[] = {ChannelType::QUIC};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(EnableEncryption(CapabilityStream::Video, accepted, accepted, ChannelType::QUIC, true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unsupported channel protocol 4"), std::string::npos) << out;
    EXPECT_EQ(out.find(" for "), std::string::npos) << out;
}

TEST_F(EncryptionDecision, VariableSwitchesStreamsOffSilently) {
    // 31 sets bits 0 to 4, Video to Cursor, so Gamepad (5) is refused without a log while Cursor
    // (4) stays encrypted.
    SetVariable("31");  // bits 0 to 4
    auto [gamepad, gamepadLog] = Decide(CapabilityStream::Gamepad, ChannelType::UDP, true);
    EXPECT_FALSE(gamepad);
    EXPECT_EQ(gamepadLog, "");
    auto [cursor, cursorLog] = Decide(CapabilityStream::Cursor, ChannelType::UDP, true);
    EXPECT_TRUE(cursor);
    EXPECT_EQ(cursorLog, "");
    // An unsupported transport is still reported before the variable is read.
    auto [clipboard, clipboardLog] = Decide(CapabilityStream::Clipboard, ChannelType::UDP, true);
    EXPECT_FALSE(clipboard);
    EXPECT_NE(clipboardLog.find("Unsupported channel protocol 1 for Clipboard"), std::string::npos);

    // 0 clears every bit, so even Video is refused; -1 parses to 0xFFFFFFFF, setting all bits.
    SetVariable("0");
    EXPECT_FALSE(Decide(CapabilityStream::Video, ChannelType::UDP, true).first);
    SetVariable("-1");
    EXPECT_TRUE(Decide(CapabilityStream::Gamepad, ChannelType::UDP, true).first);
}

TEST_F(EncryptionDecision, ParsingTheVariable) {
    // Values are read by strtoll in base 10 after a manual digit check. Trailing text is ignored,
    // and only numbers that fit a signed 32-bit int give a mask.
    const struct {
        const char* value;
        std::optional<uint32_t> mask;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"31", 31u},
        {"  +31", 31u},
        {"31 bits", 31u},
        {"5x", 5u},
        {"0x1F", 0u},  // decimal only: the digits stop at 'x'
        {"-1", 0xFFFFFFFFu},
        {"2147483647", 0x7FFFFFFFu},
        {"2147483648", std::nullopt},  // outside the 32-bit range: as if unset
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseEncryptedChannelsMask(c.value), c.mask) << (c.value ? c.value : "(null)");
    }
}

TEST_F(EncryptionDecision, UnusableVariableKeepsEveryStreamEncrypted) {
    // Each value yields no mask and behaves as if the variable were unset; "" counts as set but
    // empty.
    for (const char* value : {"none", "4294967296", ""}) {
        SetVariable(value);
        EXPECT_TRUE(Decide(CapabilityStream::Gamepad, ChannelType::UDP, true).first) << value;
        EXPECT_TRUE(StreamsLeftUnencrypted(EncryptedChannelsMaskFromEnvironment()).empty()) << value;
    }
}

TEST_F(EncryptionDecision, StartWarningNamesEachUnencryptedStream) {
    // With the variable cleared by SetUp, nothing is returned or logged.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(WarnAboutUnencryptedStreams().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    SetVariable("31");
    testing::internal::CaptureStdout();
    const std::vector<CapabilityStream> off = WarnAboutUnencryptedStreams();
    const std::string out = testing::internal::GetCapturedStdout();
    // The kinds come back in enum order, bits 5 to 7.
    EXPECT_EQ(off, (std::vector<CapabilityStream>{CapabilityStream::Gamepad, CapabilityStream::Clipboard,
                                                  CapabilityStream::FileTransfer}));
    for (const char* name : {"Gamepad", "Clipboard", "FileTransfer"}) {
        EXPECT_NE(out.find(std::string("KESTRO_CLIENT_ENCRYPTED_CHANNELS leaves the ") + name +
                           " stream unencrypted"),
                  std::string::npos)
            << out;
    }
    // Video's bit is set, so Video must not be named.
    EXPECT_EQ(out.find("Video"), std::string::npos) << out;
    // "[warn" is looked for as the warning-level tag in the console output.
    EXPECT_NE(out.find("[warn"), std::string::npos) << out;
}

TEST(CapabilityStreamNames, TextForms) {
    EXPECT_EQ(CapabilityStreamToString(CapabilityStream::Video), "Video");
    EXPECT_EQ(CapabilityStreamToString(CapabilityStream::AudioOut), "AudioOut");
    EXPECT_EQ(CapabilityStreamToString(CapabilityStream::FileTransfer), "FileTransfer");
    // 8 is outside the enum, so the switch falls through to the decimal form.
    EXPECT_EQ(CapabilityStreamToString(static_cast<CapabilityStream>(8)), "8");
}

}  // namespace
