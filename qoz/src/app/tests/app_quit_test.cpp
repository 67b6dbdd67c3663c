// Quit handling: which requests hide the windows, which one wins, and how the
// program ends with and without a client that reports its stop.
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

using QOZ::AppState;
using QOZ::QuitReason;

// Counts the calls whose text starts with "HideWindow". rfind with position 0 can only match at
// the start of the string.
std::size_t Hidden(const FakeWindowManager& windows) {
    std::size_t count = 0;
    for (const auto& call : windows.calls) {
        count += call.rfind("HideWindow", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Tries every reason from every starting state on a fresh App. Only Shortcut and WindowClosed hide
// the windows, one hide per window, whatever the state. The call returns 2147483647 in every case.
// Only a quit from Running stops the client and records the code and the reason.
TEST_F(AppFixture, QuitByReasonStateAndClient) {
    const std::vector<QuitReason> reasons = {QuitReason::Overlay, QuitReason::PowerButton, QuitReason::Shortcut,
                                             QuitReason::WindowClosed, QuitReason::RendererFatalError};
    const std::vector<AppState> states = {AppState::Running, AppState::Stopping, AppState::Stopped};
    for (const QuitReason reason : reasons) {
        for (const AppState before : states) {
            SCOPED_TRACE(std::to_string(static_cast<int>(reason)) + " in " + std::string(QOZ::AppStateName(before)));
            // The old App is dropped before new fakes replace the ones it holds.
            app.reset();
            windows = std::make_shared<FakeWindowManager>();
            windows->screens[500] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
            factory = std::make_shared<FakeFactory>();
            ASSERT_EQ(BuildAndInit(), 0);
            ASSERT_FALSE(windows->windows.empty());
            windows->calls.clear();
            // The state is forced so that a quit can be tried from states a normal Init would not
            // leave behind.
            app->SetStateForTest(before);

            const int32_t result = app->OnKestroQuit(-985, reason);
            const bool hides = reason == QuitReason::Shortcut || reason == QuitReason::WindowClosed;
            EXPECT_EQ(Hidden(*windows), hides ? windows->windows.size() : 0u);
            EXPECT_EQ(result, 2147483647);
            if (before == AppState::Running) {
                EXPECT_EQ(app->GetState(), AppState::Stopping);
                EXPECT_EQ(factory->client->stops, std::vector<int32_t>{APP_ASKED_TO_QUIT});
                EXPECT_EQ(app->GetQuitCode(), -985);
                EXPECT_EQ(app->GetQuitReason(), reason);
                // A second request changes nothing but the windows.
                app->OnKestroQuit(-2000, QuitReason::Overlay);
                EXPECT_EQ(factory->client->stops.size(), 1u);
                EXPECT_EQ(app->GetQuitCode(), -985);
                EXPECT_EQ(app->GetQuitReason(), reason);
            } else {
                EXPECT_EQ(app->GetState(), before);
                EXPECT_TRUE(factory->client->stops.empty());
                // Outside Running, the given reason is never recorded.
                EXPECT_NE(app->GetQuitReason(), reason);
            }
        }
    }
}

// Built without Init, there is no started client to wait for. The quit therefore ends the App at
// once, with exactly one stop report and one "comchan finish" channel error.
TEST_F(AppFixture, QuitWithoutAClientEndsAtOnce) {
    Build();
    app->SetStateForTest(AppState::Running);
    EXPECT_EQ(app->OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::Overlay), 0);
    EXPECT_EQ(app->GetState(), AppState::Stopped);
    ASSERT_EQ(observer->stopped.size(), 1u);
    EXPECT_EQ(observer->stopped[0].second, QuitReason::Overlay);
    ASSERT_EQ(observer->channelErrors.size(), 1u);
    EXPECT_EQ(observer->channelErrors[0].rfind("comchan finish", 0), 0u) << observer->channelErrors[0];
    // Nothing further ends it twice.
    app->OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::Overlay);
    // Advancing the loop by twice the watchdog timeout shows that no timer reports the stop a
    // second time.
    windows->loop.AdvanceBy(QOZ::App::kQuitWatchdogTimeout.count() * 2);
    EXPECT_EQ(observer->stopped.size(), 1u);
    EXPECT_EQ(observer->channelErrors.size(), 1u);
}

TEST_F(AppFixture, QuitEventThroughTheInterface) {
    ASSERT_EQ(BuildAndInit(), 0);
    EXPECT_EQ(app->Quit(QuitReason::Overlay), 0);
    windows->loop.RunPending();
    EXPECT_EQ(app->GetState(), AppState::Stopping);
    EXPECT_EQ(app->GetQuitCode(), APP_ASKED_TO_QUIT);
    EXPECT_EQ(app->GetQuitReason(), QuitReason::Overlay);
    // Refused once the quit began.
    EXPECT_EQ(app->Quit(QuitReason::Shortcut), APP_INVALID_STATE);
}

// With no report from the client, only the watchdog ends the quit. One tick before its timeout
// nothing happens; on the last tick the App reaches Stopped and no timer is left running.
TEST_F(AppFixture, WatchdogEndsAQuitWhoseClientNeverReports) {
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    app->OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::WindowClosed);
    EXPECT_TRUE(observer->stopped.empty());
    windows->loop.AdvanceBy(QOZ::App::kQuitWatchdogTimeout.count() - 1);
    EXPECT_TRUE(observer->stopped.empty());
    windows->loop.AdvanceBy(1);
    ASSERT_EQ(observer->stopped.size(), 1u);
    EXPECT_EQ(observer->stopped[0].second, QuitReason::WindowClosed);
    EXPECT_EQ(app->GetState(), AppState::Stopped);
    EXPECT_EQ(windows->loop.LiveTimerCount(), 0u);
}

// The client's stop report ends the quit before the watchdog. Letting the full timeout pass
// afterwards adds no second stop report and no second channel error.
TEST_F(AppFixture, WatchdogStaysQuietWhenTheClientReports) {
    options->disable_state_timeout = true;
    ASSERT_EQ(BuildAndInit(), 0);
    app->OnKestroQuit(APP_ASKED_TO_QUIT, QuitReason::Overlay);
    Deliver(KestroClientStoppedEvent{factory->client->GetId(), APP_ASKED_TO_QUIT});
    ASSERT_EQ(observer->stopped.size(), 1u);
    windows->loop.AdvanceBy(QOZ::App::kQuitWatchdogTimeout.count());
    EXPECT_EQ(observer->stopped.size(), 1u);
    EXPECT_EQ(observer->channelErrors.size(), 1u);
}

}  // namespace
}  // namespace AppTest
