// The SDL backend on SDL's offscreen video driver.
#include "platform/window/sdl_window_system.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <vector>

namespace KestroPlatform {
namespace {

class SdlWindowSystemTest : public ::testing::Test {
  protected:
    // The last argument, 0, keeps an SDL_VIDEODRIVER already set in the environment; otherwise the
    // offscreen driver is used.
    static void SetUpTestSuite() { ::setenv("SDL_VIDEODRIVER", "offscreen", 0); }
    void SetUp() override {
        windows = std::make_unique<SdlWindowSystem>(loop);
        ASSERT_TRUE(windows->IsValid()) << SDL_GetError();
        // SDL events the loop takes from its queue reach the window system, as they do in the
        // program.
        loop.SetNativeEventHandler([this](const SDL_Event& event) { windows->HandleNativeEvent(event); });
        windows->SetEventListener([this](const WindowEvent& event) { seen.push_back(event); });
    }
    // The window system is destroyed here while the loop it posted to still exists.
    void TearDown() override { windows.reset(); }

    // Runs the loop until what is queued now has been handled.
    void Turn() {
        // The stop is posted from inside a posted event, so it queues behind what the first turn
        // adds, such as the window system's deferred reports. The tests below expect those reports
        // to have run.
        loop.PostFrontEndEvent([this] { loop.PostFrontEndEvent([this] { loop.Stop(); }, 0); }, 0);
        loop.Run();
    }

    void PushWindowEvent(uint32_t id, uint8_t kind, int32_t a = 0, int32_t b = 0) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.windowID = id;
        event.window.event = kind;
        event.window.data1 = a;
        event.window.data2 = b;
        SDL_PushEvent(&event);
    }

    SdlMainLoop loop;
    std::unique_ptr<SdlWindowSystem> windows;
    std::vector<WindowEvent> seen;
};

TEST_F(SdlWindowSystemTest, WindowLifeAndFrame) {
    const uint32_t id = windows->CreateWindow("Kestro", WindowRect{10, 20, 320, 200});
    ASSERT_NE(id, 0u);
    // A zero width is refused before SDL is asked.
    EXPECT_EQ(windows->CreateWindow("bad", WindowRect{0, 0, 0, 10}), 0u);
    EXPECT_NE(windows->GetNativeHandle(id), nullptr);
    EXPECT_TRUE(windows->ShowWindow(id));
    const auto displays = windows->GetDisplays();
    ASSERT_FALSE(displays.empty());
    EXPECT_GT(displays[0].bounds.width, 0);
    EXPECT_GT(displays[0].pixelWidth, 0);
    EXPECT_GT(displays[0].scale, 0.0f);
    EXPECT_EQ(windows->GetWindowDisplay(id), 0);
    // An unknown id gives -1.
    EXPECT_EQ(windows->GetWindowDisplay(id + 1000), -1);
    const auto frame = windows->GetFrame(id);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320);
    EXPECT_EQ(frame->height, 200);
    const auto pixels = windows->GetPixelSize(id);
    ASSERT_TRUE(pixels);
    EXPECT_GT(pixels->first, 0);
    windows->DestroyWindow(id);
    // A destroyed id fails like an unknown one.
    EXPECT_FALSE(windows->GetFrame(id));
    EXPECT_FALSE(windows->ShowWindow(id));
    EXPECT_GE(windows->GetDisplayCount(), 1);
}

TEST_F(SdlWindowSystemTest, FullscreenIsPendingUntilTheNextTurn) {
    const uint32_t id = windows->CreateWindow("Kestro", WindowRect{0, 0, 320, 200});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(windows->SetFullscreen(id, true));
    EXPECT_TRUE(windows->IsFullscreenPending(id));
    EXPECT_FALSE(windows->IsFullscreen(id));
    EXPECT_FALSE(windows->SetFullscreen(id, false));  // one change at a time
    Turn();
    // The deferred report ran during Turn and set the state.
    EXPECT_TRUE(windows->IsFullscreen(id));
    EXPECT_FALSE(windows->IsFullscreenPending(id));
    ASSERT_TRUE(windows->SetFullscreen(id, false));
    Turn();
    std::vector<WindowEventType> changes;
    for (const auto& event : seen) {
        if (event.type == WindowEventType::EnteredFullscreen || event.type == WindowEventType::LeftFullscreen) {
            changes.push_back(event.type);
        }
    }
    EXPECT_EQ(changes, (std::vector<WindowEventType>{WindowEventType::EnteredFullscreen,
                                                     WindowEventType::LeftFullscreen}));
}

TEST_F(SdlWindowSystemTest, CloseIsARequestAndSizesOfATurnMerge) {
    const uint32_t id = windows->CreateWindow("Kestro", WindowRect{0, 0, 320, 200});
    ASSERT_NE(id, 0u);
    Turn();
    // Drops the events produced while creating the window, so only the pushed ones are counted.
    seen.clear();
    PushWindowEvent(id, SDL_WINDOWEVENT_CLOSE);
    // Two sizes in one turn: only the last one, 500x350, is reported.
    PushWindowEvent(id, SDL_WINDOWEVENT_SIZE_CHANGED, 400, 300);
    PushWindowEvent(id, SDL_WINDOWEVENT_SIZE_CHANGED, 500, 350);
    PushWindowEvent(id, SDL_WINDOWEVENT_FOCUS_GAINED);
    PushWindowEvent(id + 1000, SDL_WINDOWEVENT_CLOSE);  // not ours: ignored
    Turn();
    // Close and focus are emitted as each SDL event is handled. The merged Resized comes after
    // them, from its deferred report.
    std::vector<WindowEvent> expected = {
        {WindowEventType::CloseRequested, id, 0, 0},
        {WindowEventType::FocusGained, id, 0, 0},
        {WindowEventType::Resized, id, 500, 350},
    };
    std::vector<WindowEvent> ours;
    for (const auto& event : seen) {
        // Exposed and Moved are left out because the driver may send them on its own.
        if (event.type != WindowEventType::Exposed && event.type != WindowEventType::Moved) {
            ours.push_back(event);
        }
    }
    EXPECT_EQ(ours, expected);
    // The close request was only reported, so the window still exists.
    EXPECT_TRUE(windows->GetFrame(id));  // the close request left the window alone
}

TEST_F(SdlWindowSystemTest, ClipboardTextRoundTrips) {
    // Non-ASCII text checks that UTF-8 bytes come back unchanged.
    ASSERT_TRUE(windows->SetClipboardText("Bonjour é"));
    EXPECT_EQ(windows->GetClipboardText(), std::optional<std::string>("Bonjour é"));
}

}  // namespace
}  // namespace KestroPlatform
