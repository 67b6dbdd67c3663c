/*
 * Drives VideoRenderingEngine's render loop against a renderer that returns scripted codes and a
 * listener that counts callbacks. ScriptedRenderer pops one result per Render call and returns
 * fallback once its queue is empty. A test can therefore script a few good frames followed by a
 * recreate request, or fail forever. SetSleep swaps the engine's backoff wait for a counting
 * callback, and the tests poll the listener's atomics before calling stop.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "video/src/video_rendering_engine.h"

namespace {

class ScriptedRenderer : public VideoRenderer {
  public:
    ScriptedRenderer() : VideoRenderer(1) {}
    std::int32_t Init() override { return 0; }
    bool Stop() override {
        ++stops;
        return true;
    }
    void AddPainter(const std::shared_ptr<VideoPainter>&) override {}
    void RemovePainter(const std::shared_ptr<VideoPainter>&) override {}
    void SortPainters() override {}
    void SetPainterTransform(const std::shared_ptr<VideoPainter>&, const VideoPainter::Matrix&) override {}
    void SetPainterViewport(const std::shared_ptr<VideoPainter>&, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t, float) override {}
    void SetWindowSize(std::uint64_t, std::uint64_t) override {}
    std::int32_t Render() override {
        std::lock_guard lock(mutex);
        ++renders;
        if (results.empty()) {
            return fallback;
        }
        const std::int32_t rc = results.front();
        results.pop_front();
        return rc;
    }
    std::mutex mutex;
    std::deque<std::int32_t> results;
    std::int32_t fallback = 0;
    int renders = 0;
    std::atomic<int> stops{0};
};

class Listener : public VideoRendererInterface {
  public:
    void ReportMetrics(std::uint64_t, std::int64_t) override {}
    void OnRendererRequireRecreate() override { ++recreate; }
    void OnRendererFatalError() override { ++fatal; }
    std::atomic<int> recreate{0};
    std::atomic<int> fatal{0};
};

TEST(VideoRenderingEngineTest, RecreateStopsTheLoopOnce) {
    auto renderer = std::make_shared<ScriptedRenderer>();
    auto listener = std::make_shared<Listener>();
    // The third Render returns kRecreate after two good frames.
    renderer->results = {0, 0, VideoRenderingEngine::kRecreate};
    VideoRenderingEngine engine(renderer, listener);
    engine.start();
    while (listener->recreate == 0) {
        std::this_thread::yield();
    }
    engine.stop();
    EXPECT_EQ(listener->recreate, 1);
    // Exactly three renders: the loop renders nothing after the recreate code, and Stop reaches
    // the renderer once.
    EXPECT_EQ(renderer->renders, 3);
    EXPECT_EQ(renderer->stops, 1);
}

// A renderer that fails at once is backed off, and after the named count
// reported once for recreation instead of spinning.
TEST(VideoRenderingEngineTest, RepeatedFailuresBackOffThenRecreate) {
    auto renderer = std::make_shared<ScriptedRenderer>();
    auto listener = std::make_shared<Listener>();
    renderer->fallback = VideoRenderingEngine::kRenderFailed;
    VideoRenderingEngine engine(renderer, listener);
    std::atomic<int> waits{0};
    // The injected sleep replaces the real backoff, so the test counts waits without spending the
    // time.
    engine.SetSleep([&](std::chrono::milliseconds wait) {
        EXPECT_GT(wait.count(), 0);
        ++waits;
    });
    engine.start();
    while (listener->recreate == 0) {
        std::this_thread::yield();
    }
    engine.stop();
    EXPECT_EQ(listener->recreate, 1);
    // kMaxFailedRenders failures give one wait fewer, because the last failure is reported for
    // recreation instead of waited on, and none counts as fatal.
    EXPECT_EQ(waits, VideoRenderingEngine::kMaxFailedRenders - 1);
    EXPECT_EQ(listener->fatal, 0);
}

TEST(VideoRenderingEngineTest, StopBeforeStartTouchesNoThread) {
    auto renderer = std::make_shared<ScriptedRenderer>();
    VideoRenderingEngine engine(renderer, std::make_shared<Listener>());
    // Calling stop on an engine that never started still stops the renderer once, and Init works
    // afterwards.
    engine.stop();
    EXPECT_EQ(renderer->stops, 1);
    EXPECT_EQ(engine.Init(), 0);
}

}  // namespace
