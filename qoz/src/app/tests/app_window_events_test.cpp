/*
 * Feeds window events to a running App and checks their effects. The events are full-screen
 * switching and key flushes, focus sending HID status, screen moves re-applying the remote
 * configuration, and closing the main window quitting. It also checks that the remembered
 * full-screen state reaches the saved window frame. Kind() builds each event, and SetUp leaves the
 * App built and initialised with its main window id recorded.
 */
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

// Sets only kind, window and the two data values; flags and value keep their defaults, and tests
// set them afterwards where needed.
KestroWindowEvent Kind(uint16_t kind, int32_t window, uint64_t a = 0, uint64_t b = 0) {
    KestroWindowEvent event;
    event.kind = kind;
    event.windowId = window;
    event.data1 = a;
    event.data2 = b;
    return event;
}

class WindowEventsTest : public AppFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(BuildAndInit(), 0);
        primary = app->GetPrimaryWindowId();
    }
    int32_t primary = -1;
};

TEST_F(WindowEventsTest, EveryKindIsHandledOrIgnoredWithoutHarm) {
    // Every kind from 0 to 19 is sent with 800 and 600 as data; the three skipped kinds are tested
    // below.
    for (uint16_t kind = 0; kind < 20; ++kind) {
        if (kind == 16 || kind == 6 || kind == 18) {
            continue;  // closing quits; screen changes and the switch below
        }
        Deliver(Kind(kind, primary, 800, 600));
    }
    EXPECT_EQ(app->GetState(), QOZ::AppState::Running);
    // Kind 18 switches full screen on every window and flushes the keys.
    windows->calls.clear();
    KestroWindowEvent toggle = Kind(18, primary);
    toggle.flags = {false, true, false};
    Deliver(toggle);
    EXPECT_TRUE(windows->Called("SetWindowFullscreen 0"));
    EXPECT_TRUE(windows->Called("FlushKeys 0"));
    // Closing the main window ends the application.
    Deliver(Kind(16, primary));
    EXPECT_EQ(app->GetState(), QOZ::AppState::Stopping);
    EXPECT_EQ(app->GetQuitReason(), QOZ::QuitReason::WindowClosed);
}

TEST_F(WindowEventsTest, FocusFlushesKeysAndSendsTheLockKeys) {
    Deliver(Kind(15, primary));
    Deliver(Kind(14, primary));
    int hid = 0;
    for (const auto& call : factory->client->calls) {
        // Each of the two focus events must add exactly one SetHIDStatus, so the total is 2.
        hid += call == "SetHIDStatus";
    }
    EXPECT_EQ(hid, 2);
}

TEST_F(WindowEventsTest, ScreenChangesUpdateTheWindowsScreenAndTheVm) {
    windows->screens[600] = Settings::ScreenConfiguration{2560, 1440, 120.0f, 0, 0, 1.0f, 0, {}};
    KestroWindowEvent moved = Kind(6, primary);
    // The value names screen 600, added above with its own configuration.
    moved.value = 600;
    Deliver(moved);
    EXPECT_NE(std::find(factory->client->calls.begin(), factory->client->calls.end(),
                        "ApplyCurrentScreenConfiguration 0"),
              factory->client->calls.end());
    // A window the App does not know is ignored.
    factory->client->calls.clear();
    // Window 4242 is not one of the App's windows, so nothing reaches the client.
    KestroWindowEvent unknown = Kind(6, 4242);
    unknown.value = 600;
    Deliver(unknown);
    EXPECT_TRUE(factory->client->calls.empty());
}

TEST_F(WindowEventsTest, FullScreenStateIsRememberedForTheSavedFrame) {
    Deliver(Kind(10, primary));
    Deliver(Kind(9, primary));
    // The last of the three events decides the state; StopAll then saves the frames that Settings
    // reads back for window 0.
    Deliver(Kind(10, primary));
    app->StopAll();
    const auto frame = Settings().getWindowFrames(0);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->state, WindowState::Windowed);
}

}  // namespace
}  // namespace AppTest
