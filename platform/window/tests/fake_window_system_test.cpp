/*
 * Checks the fake backend against the WindowSystem contract. A full-screen request stays pending
 * until the fake loop runs, and an event injected with Inject both updates the fake's state and
 * reaches the listener. Also checks FlipY's arithmetic.
 */
#include "platform/window/fake_window_system.h"

#include <gtest/gtest.h>

#include "platform/mainloop/fake_main_loop.h"

namespace KestroPlatform {
namespace {

TEST(FakeWindowSystem, FullscreenCompletesOnTheNextTurnAndInjectedEventsReachTheListener) {
    FakeMainLoop loop;
    FakeWindowSystem windows(loop);
    std::vector<WindowEvent> seen;
    windows.SetEventListener([&](const WindowEvent& event) { seen.push_back(event); });
    const uint32_t id = windows.CreateWindow("w", WindowRect{0, 0, 100, 50});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(windows.SetFullscreen(id, true));
    EXPECT_TRUE(windows.IsFullscreenPending(id));
    loop.RunUntilIdle();
    EXPECT_TRUE(windows.IsFullscreen(id));
    windows.Inject(WindowEvent{WindowEventType::FocusGained, id, 0, 0});
    EXPECT_TRUE(windows.HasFocus(id));
    // Two events: EnteredFullscreen from the loop run, then the injected FocusGained.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, WindowEventType::EnteredFullscreen);
}

TEST(WindowSystem, FlipYIsItsOwnInverse) {
    // A 100-high window 50 above the bottom of a 1080-high display.
    EXPECT_EQ(FlipY(50, 100, 1080), 930);
    EXPECT_EQ(FlipY(FlipY(50, 100, 1080), 100, 1080), 50);
}

}  // namespace
}  // namespace KestroPlatform
