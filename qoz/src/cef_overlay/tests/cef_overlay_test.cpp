/*
 * Tests CefOverlay's lifecycle against fakes for its painter, video renderer, host and CEF
 * backend. FakeBackend records each browser it creates, with its hardware flag and scale, and
 * keeps the event sink it is given. Tests call that sink to imitate CEF paints and a lost helper.
 * FakeHost queues posted tasks instead of running them, so recovery work that CefOverlay posts
 * happens only when a test calls RunTasks. The tests walk Init, Start, Stop, Destroy and
 * InitRendering, plus the error states left by each failing step.
 */
#include "cef_overlay/cef_overlay.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "cef_overlay/cef_kestro_render_handler.h"

namespace QOZ {
namespace {

class FakePainter final : public CefKestroPainter {
  public:
    // Tests set these fields to choose what each override returns, and read them back to see what
    // the overlay did to the painter.
    bool initResult = true;
    int32_t paintResult = 0;
    int32_t acceleratedResult = 0;
    int32_t zOrder = 0;
    bool accelerated = false;
    uint64_t viewWidth = 0;
    uint64_t viewHeight = 0;
    int paints = 0;
    Matrix matrix{};

    bool Init() override { return initResult; }
    uint64_t GetWidth() const override { return viewWidth; }
    uint64_t GetHeight() const override { return viewHeight; }
    int32_t GetZOrder() const override { return zOrder; }
    bool UsesTransform() const override { return false; }
    const Matrix& GetTransform() const override { return matrix; }
    void SetTransform(const Matrix&, uint64_t, uint64_t) override {}
    void SetZOrder(int32_t z) override { zOrder = z; }
    void SetMaxFrameWait(int64_t) override {}
    int32_t OnPaint(const uint8_t*, int32_t, int32_t) override {
        ++paints;
        return paintResult;
    }
    int32_t OnAcceleratedPaint() override { return acceleratedResult; }
    CefRect GetViewRect() const override {
        return {0, 0, static_cast<int32_t>(viewWidth), static_cast<int32_t>(viewHeight)};
    }
    void SetAcceleratedPaint(bool enabled) override { accelerated = enabled; }
    // The overlay sets the size through this, and GetViewRect builds its rectangle from the same
    // two fields.
    void SetViewSize(uint64_t width, uint64_t height) override {
        viewWidth = width;
        viewHeight = height;
    }
};

class FakeRenderer final : public VideoRenderer {
  public:
    FakeRenderer() : VideoRenderer(0) {}
    std::vector<std::shared_ptr<VideoPainter>> painters;
    int32_t Init() override { return 0; }
    bool Stop() override { return true; }
    void AddPainter(const std::shared_ptr<VideoPainter>& p) override { painters.push_back(p); }
    void RemovePainter(const std::shared_ptr<VideoPainter>& p) override { std::erase(painters, p); }
    void SortPainters() override {}
    void SetPainterTransform(const std::shared_ptr<VideoPainter>&, const VideoPainter::Matrix&) override {}
    void SetPainterViewport(const std::shared_ptr<VideoPainter>&, int32_t, int32_t, int32_t, int32_t, float) override {}
    void SetWindowSize(uint64_t, uint64_t) override {}
    int32_t Render() override { return 0; }
};

class FakeHost final : public CefOverlayHost {
  public:
    std::deque<std::function<void()>> tasks;
    std::vector<float> scales = {1.0f};
    std::map<std::string, std::string> gpu;

    // Queues the task and reports success; nothing runs until RunTasks.
    bool PostToMainThread(std::function<void()> task) override {
        tasks.push_back(std::move(task));
        return true;
    }
    std::vector<float> GetScreenScaleFactors() override { return scales; }
    void GetMainWindowSize(uint64_t& width, uint64_t& height) override {
        width = 1280;
        height = 720;
    }
    void AddGpuInformation(const std::string& key, const std::string& value) override { gpu[key] = value; }
    // Runs tasks in order until the queue is empty, including any that running tasks post.
    void RunTasks() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

class FakeBackend final : public CefOverlayBackend {
  public:
    bool platformOk = true;
    bool initializeOk = true;
    bool confirmsClose = true;
    // Every CreatePainter call returns this; tests swap it before a new browser to get a fresh
    // painter.
    std::shared_ptr<FakePainter> nextPainter = std::make_shared<FakePainter>();
    std::vector<bool> created;  // hardware flag of each browser
    std::vector<float> createdScales;
    int closes = 0;
    int pumps = 0;
    int shutdowns = 0;
    bool browser = false;
    // CloseBrowser sets this, and the next pump clears it only when confirmsClose is true, which
    // lets a test model a close that is never confirmed.
    bool closePending = false;
    std::weak_ptr<CefBrowserEvents> events;

    bool InitPlatform() override { return platformOk; }
    bool Initialize(const CefOverlayConfig&) override { return initializeOk; }
    std::shared_ptr<CefKestroPainter> CreatePainter(const std::shared_ptr<VideoRenderer>&, const std::string&,
                                                    bool) override {
        return nextPainter;
    }
    bool CreateBrowser(const CefOverlayConfig&, bool hardware, float scale,
                       std::weak_ptr<CefBrowserEvents> sink) override {
        // Enforces that the overlay closes its previous browser before creating another.
        EXPECT_FALSE(browser) << "a browser is created while another one runs";
        created.push_back(hardware);
        createdScales.push_back(scale);
        browser = true;
        events = std::move(sink);
        return true;
    }
    bool HasBrowser() const override { return browser; }
    void CloseBrowser() override {
        ++closes;
        browser = false;
        closePending = true;
    }
    bool IsCloseConfirmed() const override { return !closePending; }
    void WasResized() override {}
    void DoMessageLoopWork() override {
        ++pumps;
        if (confirmsClose) {
            closePending = false;
        }
    }
    void Shutdown() override { ++shutdowns; }
};

class OverlayFixture : public ::testing::Test {
  protected:
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    // The empty weak pointer leaves the overlay without an app.
    std::shared_ptr<CefOverlay> overlay = std::make_shared<CefOverlay>(
        std::weak_ptr<AppInterface>(), host, backend, renderer, CefOverlayConfig{"/w", "/r", "https://m", "", true, ""});
    FakePainter& Painter() { return *backend->nextPainter; }
    std::shared_ptr<CefBrowserEvents> Events() { return backend->events.lock(); }
};

TEST_F(OverlayFixture, EachInitFailureHasItsStateAndDestroyKeepsIt) {
    struct Case {
        const char* what;
        bool platform;
        bool initialize;
        bool painter;
        OverlayState state;
    };
    const Case cases[] = {
        {"no browser or helper", false, true, true, OverlayState::ErrorInitPlatform},
        {"helper does not answer", true, false, true, OverlayState::ErrorInitialize},
        {"painter fails", true, true, false, OverlayState::ErrorInitRendering},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = std::make_shared<FakeBackend>();
        b->platformOk = c.platform;
        b->initializeOk = c.initialize;
        b->nextPainter->initResult = c.painter;
        auto o = std::make_shared<CefOverlay>(std::weak_ptr<AppInterface>(), host, b, renderer, CefOverlayConfig{});
        // Each failing step makes Init return -1 and leaves its own error state, which Destroy
        // must not overwrite.
        EXPECT_EQ(o->Init("/r"), -1);
        EXPECT_EQ(o->GetState(), c.state);
        o->Destroy();
        EXPECT_EQ(o->GetState(), c.state);
        o.reset();
        // Only the painter-failure row got past Initialize, so only it has called backend Shutdown
        // by the time the overlay is released.
        EXPECT_EQ(b->shutdowns, c.state == OverlayState::ErrorInitPlatform || c.state == OverlayState::ErrorInitialize ? 0 : 1);
    }
}

TEST_F(OverlayFixture, StartStopDestroyAndRecreation) {
    ASSERT_EQ(overlay->Init("/r"), 0);
    EXPECT_EQ(overlay->GetState(), OverlayState::Init);
    // Init gives the overlay's painter the largest int32 z-order, placing it above every other
    // painter.
    EXPECT_EQ(Painter().zOrder, 2147483647);
    // One browser exists, created with hardware acceleration, which the host's GPU information
    // reports as hardware.
    EXPECT_EQ(backend->created, std::vector<bool>{true});
    EXPECT_EQ(host->gpu["overlay_accel"], "hardware");
    // The size arrives with the application's call after Start.
    EXPECT_EQ(Painter().viewWidth, 0u);
    // A second Init returns 0 and creates no browser.
    EXPECT_EQ(overlay->Init("/r"), 0);  // a second Init changes nothing
    EXPECT_EQ(backend->created.size(), 1u);

    // Stop before Start is allowed and changes nothing.
    overlay->Stop();  // not started: only a warning
    // Start adds the painter to the renderer once; a repeated Start neither fails nor adds it
    // again.
    ASSERT_EQ(overlay->Start(0), 0);
    EXPECT_TRUE(overlay->IsStarted());
    EXPECT_EQ(renderer->painters.size(), 1u);
    // The window size reaches the painter only through this call after Start.
    overlay->OnWindowSizeChanged(1920, 1080);
    EXPECT_EQ(Painter().viewWidth, 1920u);
    EXPECT_EQ(overlay->Start(0), 0);  // already started
    EXPECT_EQ(renderer->painters.size(), 1u);

    overlay->Stop();
    // Destroy removes the painter, closes the browser once, waits for the close and returns the
    // overlay to Created, from which InitRendering can build again.
    overlay->Destroy();
    EXPECT_EQ(overlay->GetState(), OverlayState::Created);
    EXPECT_TRUE(renderer->painters.empty());
    EXPECT_EQ(backend->closes, 1);
    EXPECT_TRUE(backend->IsCloseConfirmed());

    auto second = std::make_shared<FakeRenderer>();
    backend->nextPainter = std::make_shared<FakePainter>();
    // InitRendering on the Created overlay with a new renderer makes a second browser with the
    // fresh painter.
    ASSERT_EQ(overlay->InitRendering(second), 0);
    EXPECT_EQ(backend->created.size(), 2u);
    // InitRendering on a running browser closes it before making the next.
    ASSERT_EQ(overlay->InitRendering(second), 0);
    EXPECT_EQ(backend->closes, 2);
    EXPECT_EQ(backend->created.size(), 3u);
}

TEST_F(OverlayFixture, DestroyWaitsForTheCloseOnlyBriefly) {
    ASSERT_EQ(overlay->Init("/r"), 0);
    backend->confirmsClose = false;
    auto now = std::chrono::steady_clock::time_point{};
    // Each clock read is 10 ms later than the last, so waiting for a close that never comes ends
    // after a bounded number of pumps.
    overlay->SetClock([&] {
        now += std::chrono::milliseconds(10);
        return now;
    });
    overlay->Destroy();
    EXPECT_EQ(overlay->GetState(), OverlayState::Created);
    // The bounds keep the wait short yet longer than a single pump, and Destroy still ends in
    // Created.
    EXPECT_GE(backend->pumps, 15);
    EXPECT_LE(backend->pumps, 21);
}

TEST_F(OverlayFixture, ALargerScreenScaleRecreatesTheBrowserOnce) {
    ASSERT_EQ(overlay->Init("/r"), 0);
    ASSERT_EQ(overlay->Start(0), 0);
    host->scales = {1.0f, 2.0f};
    // A screen whose scale exceeds the current one recreates the browser at that scale while the
    // overlay stays started.
    overlay->OnScreenChanged(1);
    EXPECT_EQ(overlay->GetScaleFactor(), 2.0f);
    EXPECT_EQ(backend->createdScales, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(overlay->IsStarted());
    host->scales = {1.0f};
    // A smaller scale neither lowers the factor nor recreates the browser.
    overlay->OnScreenChanged(1);
    EXPECT_EQ(overlay->GetScaleFactor(), 2.0f);
    EXPECT_EQ(backend->created.size(), 2u);
}

TEST_F(OverlayFixture, RefusedAcceleratedFrameFallsBackToSoftware) {
    ASSERT_EQ(overlay->Init("/r"), 0);
    ASSERT_EQ(overlay->Start(0), 0);
    // This painter result marks the accelerated frame as unsupported.
    Painter().acceleratedResult = kOverlayHardwareAccelerationNotSupported;
    Events()->OnAcceleratedPaint();
    // The fallback is posted to the host, so no new browser exists until the queue runs.
    EXPECT_EQ(backend->created.size(), 1u);  // the work runs as its own task
    host->RunTasks();
    EXPECT_TRUE(overlay->IsStarted());
    // The second browser is a software one, the painter's accelerated paint is off, and the GPU
    // information records both the mode and that a fallback happened.
    EXPECT_EQ(backend->created, (std::vector<bool>{true, false}));
    EXPECT_FALSE(Painter().accelerated);
    EXPECT_EQ(host->gpu["overlay_accel"], "software");
    EXPECT_EQ(host->gpu["overlay_accel_fell_back"], "true");
}

TEST_F(OverlayFixture, FailedFrameOrLostHelperStopsTheOverlayWithoutABrowser) {
    // Three ways a running overlay can fail: a software paint returning -1, an accelerated paint
    // returning -7, and the helper being lost.
    const std::function<void(CefBrowserEvents&, FakePainter&)> failures[] = {
        [](CefBrowserEvents& e, FakePainter& p) {
            p.paintResult = -1;
            e.OnPaint(nullptr, 1, 1);
        },
        [](CefBrowserEvents& e, FakePainter& p) {
            p.acceleratedResult = -7;
            e.OnAcceleratedPaint();
        },
        [](CefBrowserEvents& e, FakePainter&) { e.OnBrowserLost("helper exited with status 9"); },
    };
    for (const auto& fail : failures) {
        auto b = std::make_shared<FakeBackend>();
        auto o = std::make_shared<CefOverlay>(std::weak_ptr<AppInterface>(), host, b, renderer, CefOverlayConfig{});
        ASSERT_EQ(o->Init("/r"), 0);
        ASSERT_EQ(o->Start(0), 0);
        fail(*b->events.lock(), *b->nextPainter);
        // Each failure is handled by the queued task; afterwards the overlay is back in Init, with
        // no browser and no painter on the renderer.
        host->RunTasks();
        EXPECT_EQ(o->GetState(), OverlayState::Init);
        EXPECT_FALSE(b->HasBrowser());
        EXPECT_TRUE(renderer->painters.empty());
        // A later InitRendering starts over with a new browser.
        ASSERT_EQ(o->InitRendering(renderer), 0);
        EXPECT_TRUE(b->HasBrowser());
    }
}

TEST_F(OverlayFixture, RecoveryTaskOfAGoneOverlayDoesNothingAndViewRectIsNeverEmpty) {
    ASSERT_EQ(overlay->Init("/r"), 0);
    ASSERT_EQ(overlay->Start(0), 0);
    auto events = Events();
    Painter().SetViewSize(0, 0);
    // A painter of zero size still yields a 1 by 1 view rect.
    EXPECT_EQ(events->GetViewRect(), (CefRect{0, 0, 1, 1}));
    events->OnBrowserLost("gone");
    // The overlay is released while its recovery task is still queued, so the task must do
    // nothing; releasing the overlay has already shut the backend down once.
    overlay.reset();
    host->RunTasks();  // must not touch the destroyed overlay
    EXPECT_EQ(backend->shutdowns, 1);
}

}  // namespace
}  // namespace QOZ
