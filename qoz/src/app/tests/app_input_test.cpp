/*
 * Drives input and session events through a started App and checks what the fake client and window
 * manager receive. The input covers keys, the power key, mouse buttons, the wheel, touches and
 * pointer warping, plus the input permission, end-of-session warnings and client reports.
 * InputTest's SetUp reports a 1920x1080 remote output shown in the primary window, so window
 * coordinates scale by 1.5 (1920 / 1280) on the way to the VM. It then clears the client's call
 * log, so each test's expectations list only its own calls.
 */
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

class InputTest : public AppFixture {
  protected:
    // Init must succeed before the primary window id exists. The calls are cleared last, so
    // whatever the video-start and resolution events sent is not counted.
    void SetUp() override {
        ASSERT_EQ(BuildAndInit(), 0);
        primary = app->GetPrimaryWindowId();
        // The remote output is 1920x1080, its video shown in the window.
        Deliver(KestroVideoChannelStartedEvent{0, 0});
        // The event's field order puts 1080 before 1920.
        Deliver(KestroDisplayResolutionChangedEvent{1080, 1920, 60.0f, 1.0f, 0, 0, 0, 0, 0});
        factory->client->calls.clear();
    }
    // Builds a press or release of button 1 at window coordinates on the primary window.
    KestroMouseButtonEvent Button(int32_t x, int32_t y, bool pressed) {
        KestroMouseButtonEvent event;
        event.positionKind = KestroMouseButtonEvent::kWindowPosition;
        event.button = 1;
        event.pressed = pressed;
        event.x = x;
        event.y = y;
        event.windowId = primary;
        return event;
    }
    int32_t primary = -1;
};

// Traced: 0x1E is taken by the shortcut and never sent. 0x1F goes as scan code 31, pressed, so
// "down". The character 0x263A goes as Unicode 9786 with pressed false, so "up". The all-zero
// event sends nothing.
TEST_F(InputTest, KeysGoToShortcutsFirstThenToTheVm) {
    Deliver(KestroKeyboardEvent{true, 0, 0x1E, 0, 0});   // completes a shortcut
    Deliver(KestroKeyboardEvent{true, 0, 0x1F, 0, 0});   // a plain key
    Deliver(KestroKeyboardEvent{false, 0, 0, 0x263A, 0});  // a character
    Deliver(KestroKeyboardEvent{true, 0, 0, 0, 0});      // neither: dropped
    EXPECT_EQ(factory->client->calls, (std::vector<std::string>{"ScanCode 31 down", "Unicode 9786 up"}));
}

// With powerKeyQuits false, the key is forwarded like any other (one client call) and the app
// keeps running. With it true, the same key quits with the PowerButton reason.
TEST_F(InputTest, ThePowerKeyQuitsOnlyWhenTheFrontEndSaysSo) {
    caps->powerKeyQuits = false;
    Deliver(KestroKeyboardEvent{true, 0, KestroKeyboardEvent::kPowerKeyScanCode, 0, 0});
    EXPECT_EQ(factory->client->calls.size(), 1u);
    EXPECT_EQ(app->GetState(), QOZ::AppState::Running);
    caps->powerKeyQuits = true;
    Deliver(KestroKeyboardEvent{true, 0, KestroKeyboardEvent::kPowerKeyScanCode, 0, 0});
    EXPECT_EQ(app->GetQuitReason(), QOZ::QuitReason::PowerButton);
}

// (100,200) times 1.5 is (150,300). (5000,-30) maps to (7500,-45), outside 1920x1080. The press
// there is dropped, but the release is clamped to (1919,0).
TEST_F(InputTest, AReleaseOutsideTheScreenIsClampedAPressIsDropped) {
    // The 1280x720 window shows the remote screen scaled by 1.5.
    Deliver(Button(100, 200, true));
    Deliver(Button(5000, -30, true));
    Deliver(Button(5000, -30, false));
    EXPECT_EQ(factory->client->calls,
              (std::vector<std::string>{"Button 0 1 150,300 down at", "Button 0 1 1919,0 up at"}));
}

// Traced: three 40s reach 120, so one notch. 100 then -40 flips direction, so the 100 is dropped
// and -40 kept. -80 makes -120, one notch down. 250 sends 240 and keeps 10. A horizontal -130
// sends -120.
TEST_F(InputTest, WheelTurnsAreSentInWholeNotches) {
    struct Step {
        double h, v;
    };
    const std::vector<Step> steps = {{0, 40}, {0, 40}, {0, 40},     // one notch on the third
                                     {0, 100}, {0, -40},             // direction change drops 100
                                     {0, -80}, {0, 0},               // a notch down, then reset
                                     {0, 250}, {-130, 0}};          // 240 sent, 10 kept; a left notch
    for (const Step& s : steps) {
        KestroMouseWheelEvent event;
        event.horizontal = s.h;
        event.vertical = s.v;
        Deliver(event);
    }
    EXPECT_EQ(factory->client->wheels,
              (std::vector<std::pair<int32_t, int32_t>>{{0, 120}, {0, -120}, {0, 240}, {-120, 0}}));
}

// (100,200) lands at x 150. The second touch maps outside the remote screen, so it is still sent
// but with state and flag zeroed. A window id of -1 or an empty batch forwards nothing.
TEST_F(InputTest, TouchesArePlacedOnTheRemoteScreen) {
    KestroTouchEvent touch;
    touch.windowId = primary;
    touch.batch.touches.resize(2);
    touch.batch.touches[0].pointer.point0 = {100, 200};
    touch.batch.touches[0].pointer.state = 1;
    touch.batch.touches[1].pointer.point0 = {5000, 10};  // outside: sent, but not down
    touch.batch.touches[1].pointer.state = 1;
    touch.batch.touches[1].pointer.flag = 1;
    Deliver(touch);
    ASSERT_EQ(factory->client->forwarded, (std::vector<std::string>{"KestroTouchEvent"}));
    const auto& sent = factory->client->lastTouch.batch.touches;
    EXPECT_EQ(sent[0].pointer.point0.x, 150);
    EXPECT_EQ(sent[0].pointer.state, 1);
    EXPECT_EQ(sent[1].pointer.state, 0);
    EXPECT_EQ(sent[1].pointer.flag, 0);
    // No window, or nothing in the batch: nothing is sent.
    touch.windowId = -1;
    Deliver(touch);
    KestroTouchEvent empty;
    empty.windowId = primary;
    Deliver(empty);
    EXPECT_EQ(factory->client->forwarded.size(), 1u);
}

// Before the window is shown and the mouse locked, a remote position moves nothing. After the
// listed events it warps the cursor, with remote 300,600 divided by 1.5.
TEST_F(InputTest, TheRemotePointerMovesTheLocalOneOnlyWhileLocked) {
    Deliver(KestroInputPositionEvent{0, 300, 600, 0, 0});
    EXPECT_FALSE(windows->Called("WarpCursor " + std::to_string(primary)));
    // Shown and locked: the pointer follows (remote 300,600 is window 200,400).
    windows->windows[primary].shown = true;
    // In smart control the visible remote cursor would unlock the mouse.
    Deliver(KestroAppSetMouseControlEvent{MouseControl::User, {}});
    Deliver(KestroAppSetMouseModeEvent{1, {}});
    KestroWindowEvent shown;
    shown.kind = 14;
    shown.windowId = primary;
    Deliver(shown);
    Deliver(KestroVideoRenderingStartEvent{0, 0, 0});
    Deliver(KestroInputPositionEvent{0, 300, 600, 0, 0});
    EXPECT_TRUE(windows->Called("WarpCursor " + std::to_string(primary)));
}

// Rebuilds the App with a fresh window manager and a role holding only the video permission.
// Neither the key nor a 240 wheel turn reaches the client.
TEST_F(InputTest, NothingReachesTheVmWithoutTheInputPermission) {
    app.reset();
    windows = std::make_shared<FakeWindowManager>();
    options->role = QOZ::ClientRole(false, QOZ::Permission::kVideo);
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroKeyboardEvent{true, 0, 0x1F, 0, 0});
    KestroMouseWheelEvent wheel;
    wheel.vertical = 240;
    Deliver(wheel);
    EXPECT_TRUE(factory->client->calls.empty());
    EXPECT_TRUE(factory->client->wheels.empty());
}

// The clock is pinned to now. endIn formats now plus seconds in UTC without a zone.
TEST_F(AppFixture, EndOfSessionWarnings) {
    uint32_t now = 1700000000;
    ASSERT_EQ(BuildAndInit(), 0);
    app->SetClock([&] { return now; });
    const auto endIn = [&](int seconds) {
        const std::time_t t = static_cast<std::time_t>(now) + seconds;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(text);
    };
    // 20 minutes left: a warning after 5 minutes, the last after 15.
    Deliver(KestroVmProxyClientCreatedEvent{0, "", "", 0, 0, 0, endIn(20 * 60)});
    windows->loop.AdvanceBy(5 * 60 * 1000);
    // With 1200 s left, the first warning fires at 900 s left, after 5 minutes, and the next at
    // 300 s left, 10 minutes later.
    EXPECT_EQ(observer->endOfSession, (std::vector<int32_t>{900}));
    windows->loop.AdvanceBy(10 * 60 * 1000);
    EXPECT_EQ(observer->endOfSession, (std::vector<int32_t>{900, 300}));
    // 3 minutes left: at once.
    observer->endOfSession.clear();
    Deliver(KestroVmProxyClientCreatedEvent{0, "", "", 0, 0, 0, endIn(180)});
    // With 180 s left, already under both marks, one warning fires at once with the seconds
    // remaining.
    EXPECT_EQ(observer->endOfSession, (std::vector<int32_t>{180}));
    // A later date replaces the pending warnings; a bad one arms nothing.
    Deliver(KestroVmProxyClientCreatedEvent{0, "", "", 0, 0, 0, endIn(3600)});
    // A one-hour end replaces the pending warnings with two live timers. An unparseable date
    // cancels them and arms none.
    EXPECT_EQ(windows->loop.LiveTimerCount(), 2u);
    Deliver(KestroVmProxyClientCreatedEvent{0, "", "", 0, 0, 0, "tomorrow"});
    EXPECT_EQ(windows->loop.LiveTimerCount(), 0u);
}

// Only reports whose first field is 0 are forwarded, so the notify tagged 3 is dropped. The BSOD
// report stops the client with VMPROXY_VM_BSOD and reports a channel error naming the code 1234.
TEST_F(AppFixture, ClientReportsAreHandedToThePrimaryClientOnly) {
    ASSERT_EQ(BuildAndInit(), 0);
    Deliver(KestroVmProxyNotifyEvent{3, 100, 0});
    Deliver(KestroCtrlChanV2NotifyEvent{0, 1, 0});
    Deliver(KestroVmProxyNotifyEvent{0, 100, 0});
    Deliver(KestroVmProxyBsodEvent{0, 1234});
    EXPECT_EQ(factory->client->forwarded,
              (std::vector<std::string>{"KestroCtrlChanV2NotifyEvent", "KestroVmProxyNotifyEvent"}));
    EXPECT_EQ(factory->client->stops, (std::vector<int32_t>{VMPROXY_VM_BSOD}));
    ASSERT_FALSE(observer->channelErrors.empty());
    EXPECT_EQ(observer->channelErrors.back(), "comchan bsod 1234 10");
}

}  // namespace
}  // namespace AppTest
