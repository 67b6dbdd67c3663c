// The gamepad-to-mouse toggle from the interface: announced at once, held
// while the overlay has the mouse, cancelled by a second toggle meanwhile.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "errors/kestro_error_codes.h"

namespace AppTest {
namespace {

// ModeObserver keeps every OnGamepadToMouseMode argument in the order it was called, so tests can
// check the whole sequence of announcements and not just the last one.
class ModeObserver : public QOZ::Observer {
  public:
    void OnGamepadToMouseMode(bool enabled) override { modes.push_back(enabled); }
    std::vector<bool> modes;
};

// The callback is handed over as a unique_ptr, so Answer and the callback share one results
// vector. The test can still read the completion codes after the app has taken ownership of the
// callback.
struct Answer {
    std::shared_ptr<std::vector<int32_t>> results = std::make_shared<std::vector<int32_t>>();
    QOZ::CmdCallback Make() const {
        class Cb : public QOZ::CmdCompletionCb {
          public:
            explicit Cb(std::shared_ptr<std::vector<int32_t>> r) : r(std::move(r)) {}
            void OnCompleted(int32_t result) override { r->push_back(result); }
            std::shared_ptr<std::vector<int32_t>> r;
        };
        return std::make_unique<Cb>(results);
    }
};

class GamepadToMouseTest : public AppFixture {
  protected:
    void SetUp() override {
        // This is set before BuildAndInit, so the option is already in place when the app is
        // built.
        options->disable_state_timeout = true;
        ASSERT_EQ(BuildAndInit(), 0);
        app->AddObserver(modes);
    }
    // Running the pending loop tasks here lets the grab change, and any toggle waiting on it, take
    // effect before the test checks anything.
    void GrabMouse(bool grab) {
        app->GrabMouse(grab, nullptr);
        windows->loop.RunPending();
    }
    std::shared_ptr<ModeObserver> modes = std::make_shared<ModeObserver>();
};

TEST_F(GamepadToMouseTest, OverlayToggleIsAnnouncedOnceAndLocksTheMouse) {
    Answer answer;
    EXPECT_EQ(app->ToggleGamepadToMouse(2, answer.Make()), 0);
    windows->loop.RunPending();
    EXPECT_TRUE(factory->gamepadToMouse->enabled);
    EXPECT_EQ(modes->modes, std::vector<bool>{true});
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
}

TEST_F(GamepadToMouseTest, AToggleWaitsWhileTheOverlayHoldsTheMouse) {
    GrabMouse(true);
    Answer answer;
    EXPECT_EQ(app->ToggleGamepadToMouse(2, answer.Make()), 0);
    windows->loop.RunPending();
    EXPECT_FALSE(factory->gamepadToMouse->enabled);
    EXPECT_EQ(modes->modes, std::vector<bool>{true});  // the coming state, at once
    // While the overlay holds the mouse, the completion is held back along with the state change.
    EXPECT_TRUE(answer.results->empty());

    GrabMouse(false);
    // No extra RunPending is needed: GrabMouse(false) already ran the loop, and that applied the
    // waiting toggle and completed it.
    EXPECT_TRUE(factory->gamepadToMouse->enabled);
    EXPECT_EQ(modes->modes, std::vector<bool>{true});  // the overlay's own request: no second word
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
}

TEST_F(GamepadToMouseTest, ASecondToggleCancelsTheWaitingOne) {
    GrabMouse(true);
    Answer first;
    Answer second;
    app->ToggleGamepadToMouse(2, first.Make());
    windows->loop.RunPending();
    app->ToggleGamepadToMouse(2, second.Make());
    windows->loop.RunPending();
    // The cancelled toggle completes with 1 and the cancelling one with 0. Between them they
    // produce one announcement each: true, then false.
    EXPECT_EQ(*first.results, std::vector<int32_t>{1});
    EXPECT_EQ(*second.results, std::vector<int32_t>{0});
    EXPECT_EQ(modes->modes, (std::vector<bool>{true, false}));
    GrabMouse(false);
    // Because the two toggles cancelled out, releasing the mouse leaves the emulation off and
    // announces nothing more.
    EXPECT_FALSE(factory->gamepadToMouse->enabled);
    EXPECT_EQ(modes->modes, (std::vector<bool>{true, false}));
}

TEST_F(GamepadToMouseTest, ToggleFromAnotherThreadRunsOnTheLoop) {
    Answer answer;
    // The result starts at 1, so only the value returned on the other thread can make the check
    // for 0 pass.
    std::atomic<int> result{1};
    std::thread caller([&] { result = app->ToggleGamepadToMouse(0, answer.Make()); });
    caller.join();
    EXPECT_EQ(result.load(), 0);
    // The call returns 0 at once, but the change is only queued for the loop thread until
    // RunPending runs it.
    EXPECT_FALSE(factory->gamepadToMouse->enabled);  // nothing changed off the loop
    windows->loop.RunPending();
    EXPECT_TRUE(factory->gamepadToMouse->enabled);
    // Not the overlay: announced before and after.
    EXPECT_EQ(modes->modes, (std::vector<bool>{true, true}));
    EXPECT_EQ(*answer.results, std::vector<int32_t>{0});
}

TEST_F(GamepadToMouseTest, RefusedWhenNotRunning) {
    // In the Stopping state the request is refused on the spot. Both the return value and the
    // callback get APP_INVALID_STATE, and no task is queued.
    app->SetStateForTest(QOZ::AppState::Stopping);
    Answer answer;
    EXPECT_EQ(app->ToggleGamepadToMouse(2, answer.Make()), APP_INVALID_STATE);
    EXPECT_EQ(*answer.results, std::vector<int32_t>{APP_INVALID_STATE});
    EXPECT_EQ(windows->loop.PendingTaskCount(), 0u);
}

TEST_F(GamepadToMouseTest, TheOverlayTakingTheMouseStopsTheEmulationInUnlockedMode) {
    // The emulation is switched on directly in the factory's fake. The recorded modes are cleared
    // after the mouse-mode change, so only what the grab announces is counted.
    factory->gamepadToMouse->enabled = true;
    app->SetMouseMode(QOZ::MouseUserState::Unlocked, nullptr);
    windows->loop.RunPending();
    modes->modes.clear();
    GrabMouse(true);
    EXPECT_FALSE(factory->gamepadToMouse->enabled);
    EXPECT_EQ(modes->modes, std::vector<bool>{false});
}

}  // namespace
}  // namespace AppTest
