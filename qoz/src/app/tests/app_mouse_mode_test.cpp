// The user's mouse mode: the permission a locked pointer needs, what is
// saved, and the mode in force when the pointer cannot be held.
#include <memory>
#include <vector>

#include "app_fixture.h"
#include "settings/settings.h"

namespace AppTest {
namespace {

// A window manager whose input-monitoring access a test can withdraw, and which records every
// mouse mode the App applies to it.
class MonitoringWindowManager : public FakeWindowManager {
  public:
    bool HasInputMonitoringAccess() override { return monitoring; }
    void SetMouseMode(QOZ::MouseUserState mode) override { applied.push_back(mode); }
    bool monitoring = true;
    std::vector<QOZ::MouseUserState> applied;
};

// Records each announced mode and, for each missing-authorization report, whether input monitoring
// was among the missing ones.
class MouseObserver : public QOZ::Observer {
  public:
    void OnMouseModeChanged(QOZ::MouseUserState mode) override { modes.push_back(mode); }
    void OnAuthorizationMissing(const QOZ::SystemAuthorizations& a) override {
        missing.push_back(a.inputMonitoring);
    }
    std::vector<QOZ::MouseUserState> modes;
    std::vector<bool> missing;
};

class MouseModeTest : public AppFixture {
  protected:
    // The recording window manager is swapped in before Build and given the same screens, and the
    // capabilities offer both modes so that a lock can be requested.
    void Start(MouseControl control) {
        monitoring = std::make_shared<MonitoringWindowManager>();
        monitoring->screens = windows->screens;
        windows = monitoring;
        caps->mouseModes = {QOZ::MouseUserState::Locked, QOZ::MouseUserState::Unlocked};
        options->disable_state_timeout = true;
        options->mouse_control = control;
        ASSERT_EQ(BuildAndInit(), 0);
        app->AddObserver(mouse);
        // The control is applied through the loop; the announcements it causes are then cleared so
        // that each test sees only its own.
        app->SetMouseControl(control, nullptr);
        windows->loop.RunPending();
        mouse->modes.clear();
    }
    // A mode request takes effect only when the loop runs, so each request is followed by a pump.
    void Ask(QOZ::MouseUserState mode) {
        app->SetMouseMode(mode, nullptr);
        windows->loop.RunPending();
    }
    std::shared_ptr<MonitoringWindowManager> monitoring;
    std::shared_ptr<MouseObserver> mouse = std::make_shared<MouseObserver>();
};

TEST_F(MouseModeTest, LockingWithoutInputMonitoringStaysUnlocked) {
    Start(MouseControl::User);
    // Starting from Unlocked makes the later lock request a real change.
    Ask(QOZ::MouseUserState::Unlocked);
    monitoring->monitoring = false;
    mouse->modes.clear();
    Ask(QOZ::MouseUserState::Locked);
    // Without input monitoring, the lock yields one report of the missing authorization, no
    // announcement, and the mode stays Unlocked.
    EXPECT_EQ(mouse->missing, std::vector<bool>{true});
    EXPECT_TRUE(mouse->modes.empty());  // already unlocked: nothing changes
    EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Unlocked);
}

TEST_F(MouseModeTest, UserControlSavesTheModeAndAnnouncesIt) {
    Start(MouseControl::User);
    Ask(QOZ::MouseUserState::Unlocked);
    mouse->modes.clear();
    Ask(QOZ::MouseUserState::Locked);
    // A request for the mode already in force announces nothing, so only one Locked is heard.
    Ask(QOZ::MouseUserState::Locked);  // the second time changes nothing
    EXPECT_EQ(mouse->modes, std::vector<QOZ::MouseUserState>{QOZ::MouseUserState::Locked});
    // The mode is saved per window state, so it is read back with the state the primary window is
    // actually in.
    const WindowState shown = windows->IsWindowFullscreen(app->GetPrimaryWindowId()) ? WindowState::Fullscreen
                                                                                      : WindowState::Windowed;
    Settings settings;
    EXPECT_EQ(settings.getMouseMode(shown), SavedMouseMode::Locked);
}

TEST_F(MouseModeTest, APointerThatCannotBeHeldLeavesTheModeUnlocked) {
    Start(MouseControl::User);
    Ask(QOZ::MouseUserState::Unlocked);
    mouse->modes.clear();
    // An unfocused window cannot hold the pointer.
    windows->focused = false;
    Ask(QOZ::MouseUserState::Locked);
    // The user's choice is announced as Locked, while the mode in force stays Unlocked.
    EXPECT_EQ(mouse->modes, std::vector<QOZ::MouseUserState>{QOZ::MouseUserState::Locked});
    EXPECT_EQ(app->GetMouseMode(), QOZ::MouseUserState::Unlocked);
    // The window manager was never told to lock, and holds the mode in force.
    for (const auto mode : monitoring->applied) {
        EXPECT_NE(mode, QOZ::MouseUserState::Locked);
    }
    ASSERT_FALSE(monitoring->applied.empty());
    // The last mode applied to the window manager is the mode in force.
    EXPECT_EQ(monitoring->applied.back(), app->GetMouseMode());
}

TEST_F(MouseModeTest, ToggleFlushesTheKeyboard) {
    Start(MouseControl::User);
    windows->calls.clear();
    app->ToggleMouseModeRequest(true, nullptr);
    windows->loop.RunPending();
    ASSERT_FALSE(mouse->modes.empty());
    // The toggle also flushes the keyboard, recorded as "FlushKeys 0".
    EXPECT_TRUE(windows->Called("FlushKeys 0"));
}

}  // namespace
}  // namespace AppTest
