// The global state the page receives: what each field carries, and that the
// two tokens never show in any printed form of the record.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

// Adds Fetch to the shared fixture, so each test reads the state the way the page gets it: through
// a posted fetch event and the observer.
class GlobalStateTest : public AppFixture {
  protected:
    // Delivers a fetch event with no completion handle and returns the newest state the observer
    // holds. If none arrived, it fails the test but still returns a default GlobalState, so
    // callers never call back() on an empty vector.
    QOZ::GlobalState Fetch() {
        Deliver(KestroAppFetchStateEvent{-1, {}, 0});
        EXPECT_FALSE(observer->states.empty());
        return observer->states.empty() ? QOZ::GlobalState{} : observer->states.back();
    }
};

// Option names differ from the fields they feed: token becomes vmToken, vm_env becomes environment
// and use_mic becomes useMicrophone.
TEST_F(GlobalStateTest, FieldsComeFromTheOptionsTheAppAndTheClient) {
    options->token = QOZ::SecretString("secret-vm-token-1234567890");
    options->usb_token = QOZ::SecretString("secret-usb-token-0987654321");
    options->user_uuid = "user-1";
    options->session_id = "session-2";
    options->fair_use_total = 3600;
    options->fair_use_usage = 1200;
    options->vm_env = "prod";
    options->max_screen_count = 3;
    options->use_mic = false;
    options->display_safe_mode = true;
    ASSERT_EQ(BuildAndInit(), 0);
    const QOZ::GlobalState state = Fetch();
    EXPECT_EQ(state.userUuid, "user-1");
    EXPECT_EQ(state.sessionId, "session-2");
    EXPECT_EQ(state.fairUseTotal, 3600);
    EXPECT_EQ(state.fairUseUsage, 1200);
    EXPECT_EQ(state.environment, "prod");
    EXPECT_EQ(state.maxScreenCount, 3);
    EXPECT_FALSE(state.useMicrophone);
    EXPECT_TRUE(state.displaySafeMode);
    // This test sets neither value, so these two checks pin what the fixture's build supplies.
    EXPECT_EQ(state.vmIp, "10.1.2.3");
    EXPECT_EQ(state.vmPort, 7011);
    EXPECT_EQ(state.userBitrate, state.bitrate);
    EXPECT_DOUBLE_EQ(state.boxPing, -1.0);
    EXPECT_DOUBLE_EQ(state.vmPing, -1.0);
    // Reveal returns the raw text, so the record carries both tokens intact even though printing
    // hides them.
    EXPECT_EQ(state.vmToken.Reveal(), "secret-vm-token-1234567890");
    EXPECT_EQ(state.usbToken.Reveal(), "secret-usb-token-0987654321");

    // Every printed form of the tokens is the redacted one.
    std::ostringstream stream;
    // Stream insertion and fmt formatting are separate printing paths, so both are checked. Each
    // printed text is also the failure message, so a failure shows only redacted text.
    stream << state.vmToken << " " << state.usbToken;
    const std::string formatted = fmt::format("{} {}", state.vmToken, state.usbToken);
    for (const std::string& printed : {stream.str(), formatted}) {
        EXPECT_EQ(printed.find("secret-vm-token-1234567890"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("secret-usb-token-0987654321"), std::string::npos) << printed;
    }
}

// Only options->token is set here. Each Fetch delivers its own event, so two separate fetches are
// compared.
TEST_F(GlobalStateTest, NoSeparateUsbTokenGivesTheVmOne) {
    options->token = QOZ::SecretString("secret-vm-token-1234567890");
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_EQ(Fetch().usbToken, Fetch().vmToken);
}

TEST_F(GlobalStateTest, DisabledChromaProbeAnswersFalse) {
    options->disable_444 = true;
    options->decoder_type = DecoderType::FFmpeg;  // a pipeline that would take 4:4:4
    ASSERT_EQ(BuildAndInit(), 0);
    // The answer is false even though the decoder alone would allow 4:4:4, so disable_444 is what
    // decides it.
    EXPECT_FALSE(Fetch().supportsVideoChroma444);
}

// Per the table, channel type 1 turns on dynamic bitrate whatever the window count. Network
// notifications need channel type 1 and a single window. Gamepads and fit-to-screen stay true in
// all four cases.
TEST_F(GlobalStateTest, CapabilitiesFollowTheVideoChannelAndTheWindowCount) {
    ASSERT_EQ(BuildAndInit(), 0);
    struct Case {
        int32_t channelType;
        bool secondWindow;
        bool networkNotifications;
        bool dynamicBitrate;
    };
    const std::vector<Case> cases = {
        {1, false, true, true},
        {1, true, false, true},
        {2, false, false, false},
        {2, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channelType) + (c.secondWindow ? " two windows" : " one window"));
        // The same App is refetched after each change. Window 99 is added to or removed from the
        // fake window manager to set the window count, and erase on an absent key does nothing.
        factory->client->videoChannelType = c.channelType;
        if (c.secondWindow) {
            windows->windows[99] = FakeWindowManager::Window{};
        } else {
            windows->windows.erase(99);
        }
        const QOZ::Capabilities caps = Fetch().capabilities;
        EXPECT_EQ(caps.networkNotifications, c.networkNotifications);
        EXPECT_EQ(caps.dynamicBitrate, c.dynamicBitrate);
        EXPECT_TRUE(caps.gamepads);
        EXPECT_TRUE(caps.fitToScreen);
    }
}

// Build without Init leaves no client. The completion is answered once with
// CLIENT_NOT_INITIALIZED, and the observer receives no state.
TEST_F(GlobalStateTest, WithoutAClientNothingIsFetched) {
    Build();
    std::vector<int32_t> results;
    Deliver(KestroAppFetchStateEvent{-1, QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); }),
                                     0});
    EXPECT_EQ(results, std::vector<int32_t>{CLIENT_NOT_INITIALIZED});
    EXPECT_TRUE(observer->states.empty());
}

}  // namespace
}  // namespace AppTest
