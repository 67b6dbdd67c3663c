// The local pointer placed on the remote screen, the remote cursor drawn in
// the window that holds the pointer, the local cursor following it, the
// position sent just before the pointer is locked, and the VR vertical sync.
#include <string>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"
#include "utils/defines.h"

namespace AppTest {
namespace {

// Fixture for the pointer tests. SetUp builds an App whose mouse is under user control and can be
// locked or unlocked, then brings video to the ready state so the windows show. The remote output
// is 1920x1080 and the window is 1280x720, so window coordinates scale by 1.5.
class PointerTest : public AppFixture {
  protected:
    void SetUp() override {
        // Both modes are offered so that Ask can move between Locked and Unlocked in either
        // direction.
        caps->mouseModes = {QOZ::MouseUserState::Locked, QOZ::MouseUserState::Unlocked};
        options->disable_state_timeout = true;
        options->mouse_control = MouseControl::User;
        ASSERT_EQ(BuildAndInit(), 0);
        primary = app->GetPrimaryWindowId();
        // The remote output is 1920x1080, shown in the 1280x720 window.
        Deliver(KestroVideoChannelStartedEvent{0, 0});
        Deliver(KestroDisplayResolutionChangedEvent{1080, 1920, 60.0f, 1.0f, 0, 0, 0, 0, 0});
        Deliver(KestroVideoRenderingStartEvent{0, 0, 0});  // Ready: the windows show
        // Start-up may already have sent motions. Clearing them here means each test only sees
        // motions caused by what it delivers itself.
        client().motions.clear();
    }
    FakeClient& client() { return *factory->client; }
    // Builds an absolute motion in window coordinates, aimed at the primary window. The App scales
    // it to the remote output: 100,200 becomes 150,300 at the ratio 1920/1280 = 1.5.
    KestroMouseMotionEvent Absolute(uint32_t x, uint32_t y) const {
        KestroMouseMotionEvent event;
        event.motion = MouseAbsoluteMotion{x, y};
        event.windowId = primary;
        return event;
    }
    // Builds a cursor event for this client's main output. The visible flag goes into mouseMode,
    // which the App writes to the client as 1 only while the pointer is over the window. The width
    // of 32 matches the 32x32 image used below.
    KestroCursorReceivedEvent Cursor(bool visible, std::vector<uint8_t> image = {}) const {
        KestroCursorReceivedEvent event;
        event.clientId = factory->client->GetId();
        event.mouseMode = visible;
        event.outputId = KestroCursorReceivedEvent::kMainOutput;
        event.image = std::move(image);
        event.values.width = 32;
        return event;
    }
    // The mode change is applied through posted tasks, so the loop is run before the result is
    // checked.
    void Ask(QOZ::MouseUserState mode) {
        app->SetMouseMode(mode, nullptr);
        windows->loop.RunPending();
    }
    // Stays -1 until SetUp reads the primary window id.
    int32_t primary = -1;
};

// A motion reaches the client only when all of these hold: the client is in state 9, the overlay
// does not hold the mouse, the role has kInput, the event is for a known window and an absolute
// point lies inside the window.
TEST_F(PointerTest, MotionReachesTheVmOnlyWhenItCan) {
    struct Case {
        const char* name;
        int32_t clientState;
        bool overlayHasMouse;
        uint16_t permissions;
        KestroMouseMotionEvent event;
        std::vector<std::string> sent;
    };
    KestroMouseMotionEvent relative;
    relative.motion = MouseRelativeMotion{3, -4};
    KestroMouseMotionEvent otherWindow = Absolute(10, 10);
    otherWindow.windowId = 77;
    // noInput clears only the kInput bit, so that case tests the permission check and nothing
    // else.
    const uint16_t all = client().config.role.GetPermissions();
    const uint16_t noInput = all & static_cast<uint16_t>(~QOZ::Permission::kInput);
    // Scaling truncates: 1279,719 times 1.5 gives 1918.5,1078.5, which is sent as 1918,1078. A
    // coordinate equal to the window's width or height is out of range, and the motion is dropped.
    const std::vector<Case> cases = {
        {"placed", 9, false, all, Absolute(100, 200), {"abs 0 150,300"}},
        {"last pixel", 9, false, all, Absolute(1279, 719), {"abs 0 1918,1078"}},
        {"x at the width", 9, false, all, Absolute(1280, 10), {}},
        {"y at the height", 9, false, all, Absolute(10, 720), {}},
        {"relative", 9, false, all, relative, {"rel 3,-4"}},
        {"unknown window", 9, false, all, otherWindow, {}},
        {"client not ready", 3, false, all, Absolute(100, 200), {}},
        {"overlay holds the mouse", 9, true, all, Absolute(100, 200), {}},
        {"no input permission", 9, false, noInput, relative, {}},
    };
    // All cases run on one App, so each case sets the client state, the role and the overlay grab
    // again rather than inheriting the previous case's values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client().clientState = c.clientState;
        client().config.role = QOZ::ClientRole(client().config.role.IsSecondary(), c.permissions);
        // The loop is run so that the overlay grab takes effect before the motion is delivered.
        app->GrabMouse(c.overlayHasMouse, nullptr);
        windows->loop.RunPending();
        // Clearing after the grab drops any motion the grab itself produced, leaving only the
        // delivered event's result.
        client().motions.clear();
        Deliver(c.event);
        EXPECT_EQ(client().motions, c.sent);
    }
}

// Going from Unlocked to Locked first sends the pointer's position, scaled as in Absolute. This
// happens only when the remote cursor is visible and the pointer is over the primary window. The
// lock is applied in every case.
TEST_F(PointerTest, LockingSendsThePointerPositionFirstWhenTheRemoteCursorShows) {
    struct Case {
        const char* name;
        bool remoteCursorVisible;
        int32_t pointerWindow;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"visible, over the window", true, 0, {"abs 0 150,300"}},
        {"hidden", false, 0, {}},
        {"over no window", true, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlocking first makes every case a real change from Unlocked to Locked.
        Ask(QOZ::MouseUserState::Unlocked);
        client().cursorVisible = c.remoteCursorVisible;
        // windows->cursor holds the id of the window under the pointer, or -1 for none, followed
        // by the pointer's coordinates.
        windows->cursor = {c.pointerWindow == 0 ? primary : -1, 100, 200};
        client().motions.clear();
        Ask(QOZ::MouseUserState::Locked);
        EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Locked);
        EXPECT_EQ(client().motions, c.sent);
    }
}

// Only the low 16 bits of the coordinates are kept. 65536+100 and 65536+200 become 100 and 200,
// which scale to 150,300.
TEST_F(PointerTest, PositionBeforeLockKeepsTheLow16Bits) {
    Ask(QOZ::MouseUserState::Unlocked);
    windows->cursor = {primary, 65536 + 100, 65536 + 200};
    Ask(QOZ::MouseUserState::Locked);
    EXPECT_EQ(client().motions, std::vector<std::string>{"abs 0 150,300"});
}

// The same setup, but with a secondary role that holds video and input, so the client acts as an
// extra screen.
class ExtraScreenPointerTest : public PointerTest {
  protected:
    void SetUp() override {
        // The role is set before PointerTest::SetUp because BuildAndInit reads the options.
        options->role = QOZ::ClientRole(true, QOZ::Permission::kVideo | QOZ::Permission::kInput);
        PointerTest::SetUp();
    }
};

TEST_F(ExtraScreenPointerTest, ALockUndoneByThePositionItSendsLeavesThePointerFree) {
    // In smart control a hidden remote cursor locks; the position sent first
    // is an extra screen's absolute motion, which shows the cursor and so
    // asks for the unlocked mode while the lock is being applied. (The
    // client still reads its cursor as visible: the fake keeps the flag the
    // App reads apart from the one it writes.)
    app->SetMouseControl(MouseControl::Smart, nullptr);
    windows->loop.RunPending();
    // The test starts from smart control with the pointer unlocked.
    ASSERT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Unlocked);
    client().cursorVisible = true;
    windows->cursor = {primary, 100, 200};
    // Cleared so that the last applied mode checked below comes only from the hidden cursor event.
    windows->appliedMouseModes.clear();
    Deliver(Cursor(false));
    EXPECT_EQ(client().motions, std::vector<std::string>{"abs 0 150,300"});
    EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Unlocked);
    ASSERT_FALSE(windows->appliedMouseModes.empty());
    // The windows end up with Unlocked applied, so the lock asked for by the hidden cursor does
    // not last.
    EXPECT_EQ(windows->appliedMouseModes.back(), QOZ::MouseUserState::Unlocked);
}

// The local cursor copies the remote cursor's visibility only while the pointer is over the
// focused primary window. Outside the window, or when it is unfocused, the local cursor is shown.
// A visibility call is made only when the state changes, so hiding an already hidden cursor
// records no call.
TEST_F(PointerTest, LocalCursorFollowsTheRemoteOneButShowsOutsideOrUnfocused) {
    struct Case {
        const char* name;
        bool shownBefore;
        int32_t pointerWindow;  // 0: the primary window
        bool focused;
        bool remoteVisible;
        std::vector<bool> calls;
    };
    const std::vector<Case> cases = {
        {"hidden over the focused window", true, 0, true, false, {false}},
        {"already hidden", false, 0, true, false, {}},
        {"shown again", false, 0, true, true, {true}},
        {"pointer over no window", true, -1, true, false, {true}},
        {"window not focused", true, 0, false, false, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // cursorShown sets the local state that the App compares against before it calls.
        windows->cursorShown = c.shownBefore;
        windows->cursor = {c.pointerWindow == 0 ? primary : -1, 10, 10};
        windows->focused = c.focused;
        windows->cursorVisibilityCalls.clear();
        Deliver(Cursor(c.remoteVisible));
        EXPECT_EQ(windows->cursorVisibilityCalls, c.calls);
    }
}

// In smart control, a hidden remote cursor locks the pointer. This lock must not flush the keys,
// so no "FlushKeys 0" call may be recorded.
TEST_F(PointerTest, SmartControlLocksWhenTheRemoteCursorHidesWithoutFlushing) {
    app->SetMouseControl(MouseControl::Smart, nullptr);
    windows->loop.RunPending();
    Ask(QOZ::MouseUserState::Unlocked);
    windows->cursor = {primary, 10, 10};
    windows->calls.clear();
    Deliver(Cursor(false));
    EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Locked);
    EXPECT_FALSE(windows->Called("FlushKeys 0"));
    // The same visibility again asks for nothing.
    Deliver(Cursor(false));
    EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Locked);
}

// The image is scaled by the window size divided by the remote size: 1280/1920 and 720/1080, two
// thirds on each axis. The image arrives with its bytes and width unchanged.
TEST_F(PointerTest, CursorImageReachesTheWindowScaledAndTheFlagIsStored) {
    windows->cursor = {primary, 10, 10};
    // -1 is a marker that shows whether the App wrote the flag.
    client().mouseMode = -1;
    Deliver(Cursor(true, std::vector<uint8_t>(32 * 32 * 4, 0xFF)));
    ASSERT_EQ(windows->cursorImages.size(), 1u);
    EXPECT_EQ(windows->cursorImages[0].bytes, 32u * 32u * 4u);
    EXPECT_FLOAT_EQ(windows->cursorImages[0].scaleX, 1280.0f / 1920.0f);
    EXPECT_FLOAT_EQ(windows->cursorImages[0].scaleY, 720.0f / 1080.0f);
    EXPECT_EQ(windows->cursorImages[0].width, 32u);
    EXPECT_EQ(client().mouseMode, 1);

    // The pointer outside the window: the flag is left alone, the image
    // still drawn (fewer than two windows).
    windows->cursor = {-1, 0, 0};
    Deliver(Cursor(false, {1, 2, 3, 4}));
    EXPECT_EQ(client().mouseMode, 1);
    EXPECT_EQ(windows->cursorImages.size(), 2u);
}

// A cursor for another client id, or for an output other than the main one, leaves the image, the
// local cursor and the stored flag untouched.
TEST_F(PointerTest, CursorsThatAreNotOursChangeNothing) {
    windows->cursor = {primary, 10, 10};
    auto unknownClient = Cursor(false, {1, 2, 3, 4});
    unknownClient.clientId = client().GetId() + 1;
    auto unownedOutput = Cursor(false, {1, 2, 3, 4});
    unownedOutput.outputId = 5;
    for (const auto& event : {unknownClient, unownedOutput}) {
        windows->cursorVisibilityCalls.clear();
        Deliver(event);
        EXPECT_TRUE(windows->cursorImages.empty());
        EXPECT_TRUE(windows->cursorVisibilityCalls.empty());
        EXPECT_EQ(client().mouseMode, 0);  // as start-up left it
    }
}

// Adding window 99 gives two windows. Then only the window under the pointer draws the cursor, and
// the primary window draws it when the pointer is over neither.
TEST_F(PointerTest, WithTwoWindowsOnlyTheOneHoldingThePointerDrawsTheCursor) {
    windows->windows[99] = {};
    windows->cursor = {99, 10, 10};  // over the other window
    Deliver(Cursor(false, {1, 2, 3, 4}));
    EXPECT_TRUE(windows->cursorImages.empty());
    EXPECT_TRUE(windows->cursorVisibilityCalls.empty());

    windows->cursor = {-1, 0, 0};  // over neither: this one draws
    Deliver(Cursor(false, {1, 2, 3, 4}));
    EXPECT_EQ(windows->cursorImages.size(), 1u);
}

// SendVideoVrVsync only posts a task, and the record reaches the client when the loop runs. Once
// the App is Stopping, the call returns APP_INVALID_STATE and posts no task.
TEST_F(PointerTest, VrVsyncIsHandedToTheClientOnTheLoop) {
    QOZ::VideoVrVsync record;
    // Distinct byte values let the comparison catch bytes that are reordered or cut short.
    for (uint8_t i = 0; i < record.bytes.size(); ++i) {
        record.bytes[i] = i;
    }
    EXPECT_EQ(app->SendVideoVrVsync(record), 0);
    EXPECT_TRUE(client().vsyncs.empty());
    windows->loop.RunPending();
    ASSERT_EQ(client().vsyncs.size(), 1u);
    EXPECT_EQ(client().vsyncs[0].bytes, record.bytes);

    app->SetStateForTest(QOZ::AppState::Stopping);
    EXPECT_EQ(app->SendVideoVrVsync(record), APP_INVALID_STATE);
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
}

// A vsync task that is still pending when the App is destroyed causes one invalid-pointer report
// and never reaches the client.
TEST_F(PointerTest, AVrVsyncTaskAfterTheAppDiedTouchesNoClient) {
    std::vector<std::string> reports;
    SetInvalidPointerHandler([&reports](const char* file, int32_t) { reports.emplace_back(file); });
    // Holding the client keeps it alive after app.reset(), so its vsyncs can still be checked.
    const auto kept = factory->client;
    EXPECT_EQ(app->SendVideoVrVsync({}), 0);
    app->WaitForDiagnosis();
    app.reset();
    windows->loop.RunPending();
    // Restores the default handler so later tests are not affected.
    SetInvalidPointerHandler({});
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(kept->vsyncs.empty());
}

}  // namespace
}  // namespace AppTest
