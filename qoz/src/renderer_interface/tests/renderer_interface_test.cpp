// The renderer glue: events posted for the window, the layout of the
// composition manager reaching the Linux renderer, and a window's rendering
// engine driven end to end on the hashing GPU backend.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "edid/composition_manager.h"
#include "events/manual_event_loop.h"
#include "platform/gpu/hashing_gpu_renderer.h"
#include "platform/mainloop/fake_main_loop.h"
#include "platform/window/fake_window_system.h"
#include "renderer_interface/layout_renderer_adapter.h"
#include "renderer_interface/linux_rendering_engine.h"
#include "renderer_interface/painter_interface.h"
#include "renderer_interface/renderer_interface.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"
#include "video/src/linux/linux_video_painter.h"

namespace QOZ {
namespace {

// Collects every event the loop dispatches, in order, so a test can assert on each posted event.
class EventRecorder {
  public:
    explicit EventRecorder(const std::shared_ptr<ManualEventLoop>& loop) {
        // The handler captures `this`, so a recorder must outlive every RunPending on its loop.
        loop->RegisterEventHandler([this](const KestroEvent& event) { events.push_back(event); });
    }
    // Returns copies of the recorded events whose variant alternative is exactly T, in posting
    // order; unmatched alternatives are skipped.
    template <typename T>
    std::vector<T> Of() const {
        std::vector<T> out;
        for (const auto& event : events) {
            VisitKestroEvent(
                [&](const auto& inner) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, T>) {
                        out.push_back(inner);
                    }
                },
                event);
        }
        return out;
    }
    std::vector<KestroEvent> events;
};

TEST(RendererInterfaceTest, ReportsBecomeEventsOfTheWindow) {
    auto loop = std::make_shared<ManualEventLoop>();
    EventRecorder recorder(loop);
    RendererInterface observer(3, loop);
    observer.OnRendererRequireRecreate();
    observer.OnRendererFatalError();
    observer.OnRendererStats(7, 59);
    // Posted events reach the recorder only when the manual loop runs, so nothing is recorded
    // before this call.
    loop->RunPending();
    ASSERT_EQ(recorder.Of<KestroVideoRendererRequireRecreateEvent>().size(), 1u);
    EXPECT_EQ(recorder.Of<KestroVideoRendererRequireRecreateEvent>()[0].windowId, 3);
    ASSERT_EQ(recorder.Of<KestroVideoRendererFatalErrorEvent>().size(), 1u);
    EXPECT_EQ(recorder.Of<KestroVideoRendererFatalErrorEvent>()[0].windowId, 3);
    ASSERT_EQ(recorder.Of<KestroVideoRendererStatsEvent>().size(), 1u);
    const auto stats = recorder.Of<KestroVideoRendererStatsEvent>()[0];
    EXPECT_EQ(stats.windowId, 3);
    EXPECT_EQ(stats.duration, 7u);
    EXPECT_EQ(stats.fps, 59u);

    // Without a loop: failures are logged, metrics dropped.
    RendererInterface alone(4, nullptr);
    // The stats call logs nothing, and the recreate and fatal callbacks log the same message, so
    // exactly two occurrences are expected.
    const std::string log = KestroTest::CaptureLog([&] {
        alone.OnRendererStats(1, 2);
        alone.OnRendererRequireRecreate();
        alone.OnRendererFatalError();
    });
    std::size_t lines = 0;
    // Each search restarts one character after the last hit, which counts every occurrence of the
    // message in the captured text.
    for (std::size_t at = log.find("No post event function given to send renderer fatal error");
         at != std::string::npos;
         at = log.find("No post event function given to send renderer fatal error", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u);

    // The painter's start and stop hooks do nothing; the test only checks that calling them with a
    // live loop is accepted.
    PainterInterface painter(loop);
    painter.OnPainterStart();
    painter.OnPainterStop();
}

TEST(RendererInterfaceTest, FrameTimesAreReportedOncePerSecond) {
    auto loop = std::make_shared<ManualEventLoop>();
    EventRecorder recorder(loop);
    RendererInterface observer(0, loop);
    // The clock starts at an arbitrary 100 s and only moves when the loop below advances it.
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    // The injected clock makes the once-per-second report depend only on `now`, not on wall time.
    observer.SetMetricsClock([&] { return now; });
    observer.AddFrame(4);  // the first frame reports at once
    for (int i = 1; i <= 30; ++i) {
        // 29 steps of 33 ms give 957 ms, and the thirtieth step adds 1000 - 957 = 43 ms, so the
        // thirtieth frame lands exactly one second after the first.
        now += i == 30 ? std::chrono::milliseconds(1000 - 29 * 33) : std::chrono::milliseconds(33);
        observer.AddFrame(4);
    }
    loop->RunPending();
    const auto stats = recorder.Of<KestroVideoRendererStatsEvent>();
    // The first event comes from the immediate report of the first frame; the second covers the 30
    // frames of the following second at 4 ms each.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].duration, 4u);
    EXPECT_EQ(stats[1].fps, 30u);
}

// The test thread plays the main loop; the rendering thread is real.
class RenderingEngineTest : public ::testing::Test {
  protected:
    // The fake window system hands out the window that every test in this fixture renders into.
    void SetUp() override {
        windowId =
            static_cast<int32_t>(windows.CreateWindow("video", KestroPlatform::WindowRect{0, 0, 1280, 720}));
        ASSERT_GT(windowId, 0);
    }
    // Runs the main loop until `done` or the await limit.
    template <typename Pred>
    bool Pump(Pred done) {
        // The deadline keeps a broken rendering thread from hanging the test; Pump then returns
        // false and the ASSERT fails.
        const auto limit = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            mainLoop.RunUntilIdle();
            // Runs the fake main loop first and then the engine event loop, so events posted
            // during main-loop work are seen in the same round.
            eventLoop->RunPending();
            // Yielding gives the real rendering thread a chance to run between polls.
            std::this_thread::yield();
        }
        return true;
    }

    KestroPlatform::FakeMainLoop mainLoop;
    KestroPlatform::FakeWindowSystem windows{mainLoop};
    std::shared_ptr<KestroPlatform::GpuScript> script = std::make_shared<KestroPlatform::GpuScript>();
    std::shared_ptr<KestroPlatform::HashingGpuFactory> factory =
        std::make_shared<KestroPlatform::HashingGpuFactory>(script);
    std::shared_ptr<ManualEventLoop> eventLoop = std::make_shared<ManualEventLoop>();
    EventRecorder recorder{eventLoop};
    int32_t windowId = 0;
};

TEST_F(RenderingEngineTest, ADeviceThatCannotBeMadeIsAFatalErrorOfTheWindow) {
    // The hashing factory's next device creation fails.
    script->FailNextCreate();
    auto engine = MakeRenderingEngine(windowId, windows, mainLoop, factory, eventLoop);
    // Init still returns 0 because the failure is reported later, as an asynchronous fatal-error
    // event for the window.
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_TRUE(Pump([&] { return !recorder.Of<KestroVideoRendererFatalErrorEvent>().empty(); }));
    EXPECT_EQ(recorder.Of<KestroVideoRendererFatalErrorEvent>()[0].windowId, windowId);
    engine->Stop();
    // Stopping after the failed creation leaves no renderer alive in the script.
    EXPECT_EQ(script->LiveRenderers(), 0u);
}

TEST_F(RenderingEngineTest, AResetAsksForANewRendererThatPresentsAgain) {
    auto engine = MakeRenderingEngine(windowId, windows, mainLoop, factory, eventLoop);
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_TRUE(Pump([&] { return script->PresentCount() >= 1; }));
    // Simulates a device reset directly on the Linux engine, which must answer with a recreate
    // request rather than a fatal error.
    static_cast<LinuxRenderingEngine&>(*engine).OnRenderDeviceReset();
    ASSERT_TRUE(Pump([&] { return !recorder.Of<KestroVideoRendererRequireRecreateEvent>().empty(); }));
    EXPECT_EQ(recorder.Of<KestroVideoRendererRequireRecreateEvent>()[0].windowId, windowId);
    // What the application does on that event: stop, drop, make again.
    engine->Stop();
    engine.reset();
    // Running the main loop after dropping the engine lets any teardown it queued there complete
    // before live renderers are counted.
    mainLoop.RunUntilIdle();
    EXPECT_EQ(script->LiveRenderers(), 0u);
    engine = MakeRenderingEngine(windowId, windows, mainLoop, factory, eventLoop);
    ASSERT_EQ(engine->Init(), 0);
    const std::size_t before = script->PresentCount();
    ASSERT_TRUE(Pump([&] { return script->PresentCount() > before; }));
    // One renderer from the first engine and one from its replacement.
    EXPECT_EQ(script->RenderersCreated(), 2u);
    engine->Stop();
    // Window 300 was not created by this fixture, so Init fails with -1.
    EXPECT_EQ(MakeRenderingEngine(300, windows, mainLoop, factory, eventLoop)->Init(), -1);
}

TEST_F(RenderingEngineTest, TheLayoutPlacesStreamsForEveryRotation) {
    auto engine = MakeRenderingEngine(windowId, windows, mainLoop, factory, eventLoop);
    auto index = std::make_shared<VideoBuffersIndex>();
    auto painter = std::make_shared<LinuxVideoPainter>(std::make_unique<PainterInterface>(eventLoop), index);
    // The manager targets the engine's layout renderer for this window, on a 1000x700 output area.
    CompositionManager manager(engine->GetLayoutRenderer(), static_cast<uint32_t>(windowId), {}, 1000, 700);
    // The scripted GPU output matches the manager's 1000x700 area, so the expected draw rectangles
    // below are in that space.
    script->SetOutputSize(1000, 700);
    ASSERT_EQ(manager.RegisterPainter(1, std::make_shared<VideoLayoutPainter>(painter)), 0);
    ASSERT_EQ(engine->Init(), 0);
    auto renderer = std::static_pointer_cast<LinuxVideoRenderer>(engine->GetRenderer());
    // The stream's painter under the cursor layer.
    ASSERT_EQ(renderer->GetPainters().size(), 2u);
    // The registered stream's painter comes first; the second entry is the cursor layer.
    EXPECT_EQ(renderer->GetPainters()[0], painter);

    struct Case {
        int32_t rotation;
        KestroPlatform::GpuRect target;
        double angle;
    };
    // A 1280x720 stream fitted into 1000x700 keeps its width, 1000 * 720 / 1280 = 562.5, drawn as
    // 563 high at y 69. For quarter turns the rectangle is 700 wide, 700 * 720 / 1280 = 393.75,
    // drawn as 394 high and centred at (150, 153) before it is rotated by `angle`.
    const Case cases[] = {
        {0, {0, 69, 1000, 563}, 0},
        {1, {150, 153, 700, 394}, 90},
        {2, {0, 69, 1000, 563}, 180},
        {3, {150, 153, 700, 394}, 270},
    };
    // A plain picture to show.
    class Picture : public SoftVideoBuffer {
      public:
        std::int32_t GetFormat() override { return kFormatYuv; }
        std::int32_t CopyBuffers(std::uint8_t* const*, std::size_t, const std::int32_t*,
                                 std::size_t) override {
            return -1;
        }
        const std::vector<BufferInfo>& GetBuffersInfos() const override { return infos; }
        std::vector<std::uint8_t*> GetData() override { return {y.data(), u.data(), u.data()}; }
        // Plane sizes are width, height, stride and a last field of 1: a 16x16 luma plane and two
        // 8x8 chroma planes.
        std::vector<BufferInfo> infos{{16, 16, 16, 1}, {8, 8, 8, 1}, {8, 8, 8, 1}};
        std::vector<std::uint8_t> y = std::vector<std::uint8_t>(256, 100);
        std::vector<std::uint8_t> u = std::vector<std::uint8_t>(64, 128);
    };
    std::vector<std::shared_ptr<SoftVideoBuffer>> holders;
    for (int i = 0; i < VideoBuffersIndex::kCount; ++i) {
        holders.push_back(std::make_shared<Picture>());
    }
    // Every slot in the buffer index gets a picture, whichever slot is published.
    painter->SetBuffers(holders);
    // Takes a write slot and publishes it so the painter has a frame to draw; without this the
    // presents below would contain no draws.
    index->AcquireWriteIndex();
    index->Publish(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        Settings::ScreenConfiguration config;
        config.width = 1280;
        config.height = 720;
        config.rotation = c.rotation;
        ASSERT_EQ(manager.SetStreamInfos(1, config), 0);
        // Each rotation change is applied asynchronously, so the loop is pumped until the latest
        // present's first draw shows the expected rectangle and angle.
        ASSERT_TRUE(Pump([&] {
            const auto presents = script->Presents();
            return !presents.empty() && !presents.back().draws.empty() &&
                   presents.back().draws[0].target == c.target && presents.back().draws[0].angle == c.angle;
        }));
    }
    // Unregistering removes the stream's painter from the renderer and leaves only the cursor
    // layer.
    ASSERT_EQ(manager.UnregisterPainter(1), 0);
    EXPECT_EQ(renderer->GetPainters().size(), 1u);
    engine->Stop();
}

}  // namespace
}  // namespace QOZ
