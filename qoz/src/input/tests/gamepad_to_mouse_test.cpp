// The pad-driven mouse on a manual-clock loop: clicks, stick and pad motion
// repeated every 16 ms, scrolling, speed changes and what switching the mode
// releases.
#include <gtest/gtest.h>

#include "events/manual_event_loop.h"
#include "input/gamepad_to_mouse.h"

namespace {

// Each test gets a fresh manual-clock loop that copies every event it runs into events. It also
// gets a converter whose first callback returns window id 3, the windowId the click checks expect.
class GamepadToMouseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop->RegisterEventHandler([this](const KestroEvent& e) { events.push_back(e); });
        mouse = std::make_shared<QOZ::GamepadToMouse>(loop, [] { return 3; }, [] { return 42u; });
    }
    // Runs queued work, flattens each two-level variant and keeps only events of type T. It clears
    // the whole list, so pending events of other types are dropped and a later Take of another
    // type will not see them.
    template <class T>
    std::vector<T> Take() {
        loop->RunPending();
        std::vector<T> out;
        for (const auto& e : events) {
            std::visit(
                [&](const auto& group) {
                    std::visit(
                        [&](const auto& event) {
                            if constexpr (std::is_same_v<std::decay_t<decltype(event)>, T>) {
                                out.push_back(event);
                            }
                        },
                        group);
                },
                e);
        }
        events.clear();
        return out;
    }
    static KestroGamepadButtonEvent Button(std::uint8_t b, bool pressed) {
        KestroGamepadButtonEvent e;
        e.button = b;
        e.pressed = pressed;
        return e;
    }
    static KestroGamepadAxisEvent Axis(std::int32_t axis, std::int16_t value) {
        KestroGamepadAxisEvent e;
        e.axis = axis;
        e.value = value;
        return e;
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<QOZ::GamepadToMouse> mouse;
    std::vector<KestroEvent> events;
};

// While off, each call returns false and no motion comes out. Buttons 2 and 3 held down are still
// remembered, so Toggle can send their releases, marked fromGamepadToMouse.
TEST_F(GamepadToMouseTest, OffPassesEverythingButTracksHeldButtons) {
    EXPECT_FALSE(mouse->OnButton(Button(2, true)));
    EXPECT_FALSE(mouse->OnButton(Button(3, true)));
    EXPECT_FALSE(mouse->OnAxis(Axis(2, 32767)));
    EXPECT_FALSE(mouse->OnHat(KestroGamepadHatEvent{0, 1, 0}));
    EXPECT_TRUE(Take<KestroMouseMotionEvent>().empty());
    // Switching on releases A and B on the remote pad.
    EXPECT_TRUE(mouse->Toggle());
    const auto releases = Take<KestroGamepadButtonEvent>();
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].button, 2);
    EXPECT_TRUE(releases[0].fromGamepadToMouse);
    EXPECT_FALSE(releases[1].pressed);
    // Button 2 is released only after the switch, so it comes out as mouse button 0 released, in
    // window 3.
    EXPECT_TRUE(mouse->OnButton(Button(2, false)));
    const auto clicks = Take<KestroMouseButtonEvent>();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].button, 0);
    EXPECT_FALSE(clicks[0].pressed);
    EXPECT_EQ(clicks[0].windowId, 3);
}

TEST_F(GamepadToMouseTest, StickMovesEvery16msOutsideTheDeadZone) {
    mouse->Toggle();
    // 5242 is the largest value still in the dead zone. 5243 moves at once with dx 7 and then
    // repeats every 16 ms, so 48 ms of clock gives 3 more moves.
    EXPECT_TRUE(mouse->OnAxis(Axis(2, 5242)));
    EXPECT_TRUE(Take<KestroMouseMotionEvent>().empty()) << "inside the dead zone";
    EXPECT_TRUE(mouse->OnAxis(Axis(2, 5243)));
    auto moves = Take<KestroMouseMotionEvent>();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(std::get<MouseRelativeMotion>(moves[0].motion).dx, 7);
    loop->AdvanceBy(48);
    EXPECT_EQ(Take<KestroMouseMotionEvent>().size(), 3u);
    EXPECT_TRUE(mouse->OnAxis(Axis(3, -32768)));  // up and right: diagonal
    loop->AdvanceBy(16);
    moves = Take<KestroMouseMotionEvent>();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(std::get<MouseRelativeMotion>(moves.back().motion).dy, 7) << "only the y axis moved: (0, 1)";
    EXPECT_TRUE(mouse->OnAxis(Axis(3, 0)));
    loop->AdvanceBy(64);
    EXPECT_TRUE(Take<KestroMouseMotionEvent>().empty());
}

TEST_F(GamepadToMouseTest, RightStickScrollsAndShouldersChangeTheSpeed) {
    mouse->Toggle();
    // Axis 1 at 20000 scrolls at once, giving one wheel event with vertical 7.0 without waiting
    // for the clock.
    EXPECT_TRUE(mouse->OnAxis(Axis(1, 20000)));
    auto wheels = Take<KestroMouseWheelEvent>();
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].vertical, 7.0);
    EXPECT_TRUE(mouse->OnAxis(Axis(1, 0)));
    // Button 6 changes the speed only on release; from the starting speed, one release reports
    // 115.
    EXPECT_TRUE(mouse->OnButton(Button(6, true)));
    EXPECT_TRUE(Take<KestroGamepadToMouseSpeedUpdateEvent>().empty()) << "changes on release";
    EXPECT_TRUE(mouse->OnButton(Button(6, false)));
    auto speed = Take<KestroGamepadToMouseSpeedUpdateEvent>();
    ASSERT_EQ(speed.size(), 1u);
    EXPECT_EQ(speed[0].speed, 115);
    // After SetSpeed(15) and its update are drained, another release of button 6 sends no update
    // and leaves the speed at 15.
    mouse->SetSpeed(15);
    Take<KestroGamepadToMouseSpeedUpdateEvent>();
    mouse->OnButton(Button(6, false));
    EXPECT_TRUE(Take<KestroGamepadToMouseSpeedUpdateEvent>().empty());
    EXPECT_EQ(mouse->GetSpeed(), 15);
    // Button 0 is consumed while on, but it yields no click.
    EXPECT_TRUE(mouse->OnButton(Button(0, true))) << "X is swallowed";
    EXPECT_TRUE(Take<KestroMouseButtonEvent>().empty());
}

TEST_F(GamepadToMouseTest, PadOverridesTheStickAndSwitchingOffReleasesClicks) {
    mouse->Toggle();
    // While the hat is held its motion wins: the stick pushed fully to -32768 is ignored and dx
    // stays 7.
    EXPECT_TRUE(mouse->OnHat(KestroGamepadHatEvent{0, 1, 0}));
    EXPECT_TRUE(mouse->OnAxis(Axis(2, -32768)));
    loop->AdvanceBy(16);
    auto moves = Take<KestroMouseMotionEvent>();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(std::get<MouseRelativeMotion>(moves.back().motion).dx, 7) << "the stick is ignored";
    EXPECT_TRUE(mouse->OnButton(Button(2, true)));
    Take<KestroMouseButtonEvent>();
    // Toggle returns the new state. Switching off with button 2 down sends its release and cancels
    // every repeat timer, as LiveTimerCount shows.
    EXPECT_FALSE(mouse->Toggle());
    const auto released = Take<KestroMouseButtonEvent>();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_FALSE(released[0].pressed);
    loop->AdvanceBy(64);
    EXPECT_TRUE(Take<KestroMouseMotionEvent>().empty()) << "timers cancelled";
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
}

}  // namespace
