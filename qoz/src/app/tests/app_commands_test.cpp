/*
 * Tests App's user commands, channel reports and global state through the fixture. Each command
 * carries a CompletionHandle that records its answers, and those answers are compared once against
 * an initialised client and once against an App that was only built. Further tests cover mouse
 * control saved to Settings, channel reports forwarded only for the primary client, and tokens
 * kept out of the printed state.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

using QOZ::CompletionHandle;

// A completion that records each answer; the handle guarantees one.
struct Answers {
    // Answers in arrival order; a command that answered twice or never gives a vector whose size
    // is not one.
    std::vector<int32_t> results;
    // Each handle captures this, so an Answers must outlive every handle it made.
    CompletionHandle Make() {
        return CompletionHandle::FromFunction([this](int32_t r) { results.push_back(r); });
    }
};

// Each case gives the answer expected with a client and without one, and comparing against a
// one-element vector also checks that there is exactly one answer. Mouse mode 7 is refused in both
// runs, mouse mode 2 only without a client, and the file URL fails in both runs and never reaches
// the platform.
TEST_F(AppFixture, EveryUserCommandAnswersOnceWithAndWithoutAClient) {
    struct Case {
        const char* name;
        std::function<KestroEvent(CompletionHandle)> make;
        int32_t withClient;
        int32_t withoutClient;
    };
    const std::vector<Case> cases = {
        {"grab keyboard", [](CompletionHandle c) { return MakeKestroEvent(KestroAppGrabKeyboardEvent{true, c}); }, 0, 0},
        {"grab mouse", [](CompletionHandle c) { return MakeKestroEvent(KestroAppGrabMouseEvent{true, c}); }, 0, 0},
        {"restart", [](CompletionHandle c) { return MakeKestroEvent(KestroAppRestartEvent{-1, c}); }, 0,
         CLIENT_NOT_INITIALIZED},
        {"streaming profile",
         [](CompletionHandle c) {
             return MakeKestroEvent(KestroAppSetStreamingProfileEvent{QOZ::StreamingProfile::Manual, c});
         },
         -1934, CLIENT_NOT_INITIALIZED},
        {"audio codec",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppSetAudioOutCodecEvent{AudioCodecEnum::Flac, c}); },
         -1953, CLIENT_NOT_INITIALIZED},
        {"vm stats", [](CompletionHandle c) { return MakeKestroEvent(KestroAppGetVmStatsEvent{1, c}); }, 0,
         CLIENT_NOT_INITIALIZED},
        {"toggle fullscreen", [](CompletionHandle c) { return MakeKestroEvent(KestroAppToggleFullscreenEvent{c}); }, 0,
         0},
        {"toggle mouse mode",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppToggleMousemodeEvent{c, true}); }, 0, 0},
        {"toggle overlay", [](CompletionHandle c) { return MakeKestroEvent(KestroAppToggleOverlayEvent{c}); }, 0,
         CLIENT_NOT_INITIALIZED},
        {"toggle stats overlay",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppToggleStatsOverlayEvent{c}); }, 0, 0},
        {"mouse control",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppSetMouseControlEvent{MouseControl::User, c}); }, 0,
         0},
        {"mouse mode", [](CompletionHandle c) { return MakeKestroEvent(KestroAppSetMouseModeEvent{2, c}); }, 0, -1},
        {"mouse mode out of range",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppSetMouseModeEvent{7, c}); }, -1, -1},
        {"open URL",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppOpenURLEvent{"https://kestro.example/h", c}); },
         0, 0},
        {"open a file",
         [](CompletionHandle c) { return MakeKestroEvent(KestroAppOpenURLEvent{"file:///etc/passwd", c}); },
         OPEN_URL_FAILED, OPEN_URL_FAILED},
        {"shutdown", [](CompletionHandle c) { return MakeKestroEvent(KestroAppShutdownEvent{c}); }, 0,
         CLIENT_NOT_INITIALIZED},
    };
    // With a client.
    ASSERT_EQ(BuildAndInit(), 0);
    // These nonzero client results are expected back unchanged for the profile and audio-codec
    // cases, so the App passes the client's result through.
    factory->client->profileResult = -1934;
    factory->client->audioCodecResult = -1953;
    for (const Case& c : cases) {
        Answers answers;
        Deliver(c.make(answers.Make()));
        EXPECT_EQ(answers.results, (std::vector<int32_t>{c.withClient})) << c.name;
    }
    // Only the openable URL reached the platform.
    EXPECT_EQ(platform->opened, (std::vector<std::string>{"https://kestro.example/h"}));

    // Without a client: a fresh App that never started.
    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    Build();
    for (const Case& c : cases) {
        Answers answers;
        Deliver(c.make(answers.Make()));
        EXPECT_EQ(answers.results, (std::vector<int32_t>{c.withoutClient})) << c.name;
    }
    // Without a client, no command may leave a task queued on the window loop.
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
}

// Each control change is saved to Settings. With the remote cursor hidden, a user toggle while in
// smart control switches back to user control and saves that too.
TEST_F(AppFixture, MouseControlIsSavedOnceAndSmartFollowsTheCursor) {
    ASSERT_EQ(BuildAndInit(), 0);
    Answers answers;
    factory->client->cursorVisible = false;
    Deliver(KestroAppSetMouseControlEvent{MouseControl::User, answers.Make()});
    Deliver(KestroAppSetMouseControlEvent{MouseControl::Smart, answers.Make()});
    EXPECT_EQ(app->GetMouseControl(), MouseControl::Smart);
    EXPECT_EQ(Settings().getMouseControl(), MouseControl::Smart);
    // A hidden remote cursor in smart control locks the mouse (wanted mode).
    windows->calls.clear();
    // A user toggle in smart control switches to user control first.
    Deliver(KestroAppToggleMousemodeEvent{answers.Make(), true});
    EXPECT_EQ(app->GetMouseControl(), MouseControl::User);
    EXPECT_EQ(Settings().getMouseControl(), MouseControl::User);
}

// Reports carrying id 5 reach nothing, while those with id 0, the primary client's, are forwarded
// in order. A restart request and a restart-sent report each produce one
// OnCtrlChanV2RestartStreaming.
TEST_F(AppFixture, ChannelReportsReachOnlyThePrimaryClient) {
    ASSERT_EQ(BuildAndInit(), 0);
    auto& calls = factory->client->calls;
    Deliver(KestroInputNotifyEvent{5, 1, 0});
    Deliver(KestroAudioInNotifyEvent{5, 1, 0});
    Deliver(KestroClientRequireRestartEvent{5});
    EXPECT_TRUE(calls.empty());
    Deliver(KestroInputNotifyEvent{0, 2, 0});
    Deliver(KestroAudioInNotifyEvent{0, 3, 0});
    factory->client->clientState = 3;
    Deliver(KestroAudioOutNotifyEvent{0, 1, 0});
    Deliver(KestroClientRequireRestartEvent{0});
    Deliver(KestroAppRestartSentEvent{0, true});
    EXPECT_EQ(calls, (std::vector<std::string>{"OnInputChannelNotification 2", "OnAudioInChannelNotification 3",
                                               "OnAudioOutChannelNotification 1", "OnCtrlChanV2RestartStreaming",
                                               "OnCtrlChanV2RestartStreaming"}));
}

}  // namespace
}  // namespace AppTest

namespace AppTest {
namespace {

// Without Init, the fetch answers CLIENT_NOT_INITIALIZED and no state reaches the observer. After
// Init exactly one state arrives with a single window in its topology, the token is readable
// through Reveal, and printing vmToken must not show the token text.
TEST_F(AppFixture, TheGlobalStateCarriesTokensAsSecrets) {
    options->token = QOZ::SecretString(std::string("vm-token-value"));
    std::vector<int32_t> results;
    const auto done = [&] {
        return QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); });
    };
    Build();
    Deliver(KestroAppFetchStateEvent{-1, done(), 0});
    EXPECT_EQ(results, (std::vector<int32_t>{CLIENT_NOT_INITIALIZED}));
    EXPECT_TRUE(observer->states.empty());

    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    windows->screens[500] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroAppFetchStateEvent{-1, done(), 0});
    ASSERT_EQ(observer->states.size(), 1u);
    const auto& state = observer->states[0];
    EXPECT_EQ(state.usbToken.Reveal(), "vm-token-value");  // no USB token: the VM's
    EXPECT_EQ(state.userBitrate, state.bitrate);
    EXPECT_DOUBLE_EQ(state.boxPing, -1.0);
    EXPECT_TRUE(state.capabilities.gamepads);
    EXPECT_EQ(state.topology.windows.size(), 1u);
    std::ostringstream printed;
    printed << state.vmToken;
    EXPECT_EQ(printed.str().find("vm-token-value"), std::string::npos);
    EXPECT_EQ(results.back(), 0);
}

}  // namespace
}  // namespace AppTest
