// A helper link backend under test with a recording application, a fake main
// loop and render-handler events that record what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cef_overlay/helper_link_backend.h"
#include "cef_overlay/tests/recording_app.h"
#include "platform/mainloop/fake_main_loop.h"
#include "testing/await_limit.h"

namespace QOZ::Testing {

// Records what the backend delivers to the render handler and reports a fixed 640x360 view.
class RecordingEvents final : public CefBrowserEvents {
  public:
    int paints = 0;
    int32_t lastWidth = 0;
    uint32_t firstPixel = 0;
    int accelerated = 0;
    std::vector<std::string> lost;

    CefRect GetViewRect() override { return {0, 0, 640, 360}; }
    void OnPaint(const uint8_t* pixels, int32_t width, int32_t) override {
        ++paints;
        lastWidth = width;
        // Packs byte 0 into the low 8 bits and byte 3 into the top 8 and ignores bytes 1 and 2.
        // For example, 0x10,0,0,0x80 gives 0x80000010.
        firstPixel = static_cast<uint32_t>(pixels[0]) | static_cast<uint32_t>(pixels[3]) << 24;
    }
    void OnAcceleratedPaint() override { ++accelerated; }
    void OnBrowserLost(const std::string& why) override { lost.push_back(why); }
};

class HelperLinkFixture : public ::testing::Test {
  protected:
    static constexpr const char* kOrigin = "https://menu.example";

    CefOverlayConfig Config() const { return CefOverlayConfig{"/w", "/r", "https://menu.example/", kOrigin, true, ""}; }

    // Runs the loop until `done` holds; false at the await limit.
    bool Pump(const std::function<bool()>& done) {
        // The deadline is fixed once, so a condition that never becomes true fails after
        // kAwaitLimit instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            loop.RunUntilIdle();
            // The fake clock advances by 1 ms each round so timers come due, and yielding lets
            // other threads make progress between checks.
            loop.AdvanceBy(std::chrono::milliseconds(1));
            std::this_thread::yield();
        }
        return true;
    }

    KestroPlatform::FakeMainLoop loop;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

}  // namespace QOZ::Testing
