/*
 * Exercises SdlWindowManager's window bookkeeping, event translation, clipboard tracking and task
 * scheduling against a fake main loop and window system. Each test starts from an initialised
 * manager with no windows. Events injected into the fake window system reach the manager, which
 * posts engine events to Receiver. The fake loop's clock moves only when a test advances it or
 * runs it until idle.
 */
#include "linux/sdl_window_manager.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/mainloop/fake_main_loop.h"
#include "platform/window/fake_window_system.h"

namespace QOZ {
namespace {

using KestroPlatform::WindowEvent;
using KestroPlatform::WindowEventType;

struct Receiver : WindowManager::Interface {
    void PostEvent(const KestroEvent& event) override { events.push_back(event); }
    // Keeps only the window events, in posting order, and skips clipboard and other groups.
    std::vector<KestroWindowEvent> WindowEvents() const {
        std::vector<KestroWindowEvent> found;
        for (const auto& event : events) {
            if (const auto* group = std::get_if<KestroWindowEvents>(&event)) {
                if (const auto* window = std::get_if<KestroWindowEvent>(group)) {
                    found.push_back(*window);
                }
            }
        }
        return found;
    }
    std::vector<KestroEvent> events;
};

class SdlWindowManagerTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so `receiver`'s initialiser has run before the
    // manager takes it.
    SdlWindowManagerTest() : windows(loop), manager(receiver, loop, windows) { EXPECT_TRUE(manager.Init()); }

    KestroPlatform::FakeMainLoop loop;
    KestroPlatform::FakeWindowSystem windows;
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    SdlWindowManager manager;
};

TEST_F(SdlWindowManagerTest, RemovedMainWindowHandsItsRoleOn) {
    const int32_t first = manager.CreateWindow(PainterType::Default, 0, false, 16.0f / 9.0f);
    const int32_t second = manager.CreateWindow(PainterType::Default, 0, false, 0.0f);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(manager.GetMainWindowId(), first);
    // Removing the main window passes the role to the remaining one; with none left the id is -1.
    manager.RemoveWindow(first);
    EXPECT_EQ(manager.GetMainWindowId(), second);
    manager.RemoveWindow(second);
    EXPECT_EQ(manager.GetMainWindowId(), -1);
    EXPECT_TRUE(manager.GetWindowIds().empty());
    EXPECT_EQ(manager.GetWindowFrame(second).state, WindowState::Undefined);
}

TEST_F(SdlWindowManagerTest, AspectRatioMustBeFiniteAndPositive) {
    const int32_t id = manager.CreateWindowWithFrame(PainterType::Default,
                                                     WindowFrame{10, 20, 1000, 800, WindowState::Windowed});
    ASSERT_GE(id, 0);
    for (const float bad : {-1.0f, 0.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        manager.SetAspectRatio(id, bad);
        EXPECT_EQ(manager.GetAspectRatio(id), 0.0f);
    }
    manager.SetAspectRatio(id, 2.0f);
    // A ratio of 2 keeps the width and recomputes the height: 1000 / 2 = 500.
    EXPECT_EQ(manager.GetWindowFrame(id), (WindowFrame{10, 20, 1000, 500, WindowState::Windowed}));
    // A user resize gets the kept ratio back.
    windows.Inject(WindowEvent{WindowEventType::Resized, static_cast<uint32_t>(id), 800, 700});
    // The 800x700 resize is corrected in the window system itself to a height of 800 / 2 = 400.
    EXPECT_EQ(windows.Find(id)->frame.height, 400);
}

TEST_F(SdlWindowManagerTest, FullscreenOfAHiddenWindowWaitsForShow) {
    const int32_t id = manager.CreateWindowWithFrame(PainterType::Default,
                                                     WindowFrame{0, 0, 640, 480, WindowState::Fullscreen});
    ASSERT_GE(id, 0);
    // A fullscreen request for a window not yet shown is held back, so it reports windowed until
    // ShowWindow.
    EXPECT_FALSE(manager.IsWindowFullscreen(id));
    ASSERT_TRUE(manager.ShowWindow(id));
    // The pending fullscreen is applied through the loop, so it only shows after the loop runs.
    loop.RunUntilIdle();
    EXPECT_TRUE(manager.IsWindowFullscreen(id));
    EXPECT_EQ(manager.GetWindowFrame(id).state, WindowState::Fullscreen);
    const auto events = receiver->WindowEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, static_cast<uint16_t>(WindowEventKind::EnteredFullscreen));
    EXPECT_EQ(events.back().windowId, id);
}

TEST_F(SdlWindowManagerTest, WindowSystemEventsBecomeEngineKinds) {
    const int32_t id = manager.CreateWindow(PainterType::Default, 0, false, 0.0f);
    const auto layer = static_cast<uint32_t>(id);
    windows.Inject(WindowEvent{WindowEventType::CloseRequested, layer, 0, 0});
    windows.Inject(WindowEvent{WindowEventType::Resized, layer, 300, 200});
    windows.Inject(WindowEvent{WindowEventType::FocusGained, layer, 0, 0});
    windows.Inject(WindowEvent{WindowEventType::MouseLeft, layer, 0, 0});
    // Events for a layer id the manager never created are ignored, so four events arrive, not
    // five.
    windows.Inject(WindowEvent{WindowEventType::CloseRequested, layer + 50, 0, 0});  // not ours
    loop.RunUntilIdle();
    const auto events = receiver->WindowEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, 16);
    EXPECT_EQ(events[0].windowId, id);
    EXPECT_EQ(events[1].kind, 5);
    EXPECT_EQ(events[1].data1, 300u);
    EXPECT_EQ(events[1].data2, 200u);
    EXPECT_EQ(events[2].kind, 14);
    EXPECT_EQ(events[3].kind, 13);
    EXPECT_EQ(manager.GetWindowIds(), std::vector<int32_t>{id});  // a close request keeps the window
}

TEST_F(SdlWindowManagerTest, OwnClipboardWritesAreNotLocalChanges) {
    manager.SetClipboardText("from the remote side");
    EXPECT_FALSE(manager.HasLocalClipboardChanged());
    windows.clipboard = "typed here";
    windows.Inject(WindowEvent{WindowEventType::ClipboardChanged, 0, 0, 0});
    EXPECT_TRUE(manager.HasLocalClipboardChanged());
    // Reading the flag clears it, so one clipboard change is reported once.
    EXPECT_FALSE(manager.HasLocalClipboardChanged());
    manager.ReadClipboard(1);
    loop.RunUntilIdle();
    // ReadClipboard answers through the loop with one clipboard data event holding the current
    // system text.
    ASSERT_EQ(receiver->events.size(), 1u);
    const auto& data =
        std::get<KestroClipboardDataAsyncEvent>(std::get<KestroClipboardEvents>(receiver->events[0]));
    EXPECT_EQ(data.data, "typed here");
}

TEST_F(SdlWindowManagerTest, TasksTimersAndStopGoThroughTheLoop) {
    std::vector<int> order;
    manager.PostTask([&] { order.push_back(1); });
    // The task posted first runs before the 100 ms timer, and returning Stop ends the repeating
    // timer after a single run.
    const int64_t timer = manager.SetTimer([&] { order.push_back(2); return TimerRet::Stop; }, 100, true);
    EXPECT_GE(timer, 0);
    // A negative interval is refused with -1.
    EXPECT_EQ(manager.SetTimer([] { return TimerRet::Stop; }, -5, false), -1);
    loop.AdvanceBy(std::chrono::milliseconds(300));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The timer already ended by returning Stop, so killing it fails with -1, while killing -1 is
    // accepted with 0.
    EXPECT_EQ(manager.KillTimer(timer), -1);
    EXPECT_EQ(manager.KillTimer(-1), 0);
    // Run blocks on another thread until Stop, called from this one, ends it; join waits for that.
    std::thread runner([&] { manager.Run(); });
    manager.Stop();
    runner.join();
}

}  // namespace
}  // namespace QOZ
