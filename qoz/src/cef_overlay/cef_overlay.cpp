/*
 * Runs the overlay that draws a browser page over the video, through a state machine of Created,
 * Init, Started and a set of error states. Init brings up the backend and then calls
 * InitRendering, which builds a painter and render handler and asks the backend for a browser;
 * Start adds the painter to the renderer and Stop removes it. Destroy closes the browser, drops
 * the painter, handler and renderer, and briefly pumps the backend until the helper confirms the
 * close. Screen, window and render-handler events adjust or recreate the browser. Recovery
 * triggered from inside the browser's work is posted as a separate main-thread task.
 */
#include "cef_overlay/cef_overlay.h"

#include <algorithm>
#include <exception>

#include "cef_overlay/cef_kestro_render_handler.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// The largest int32_t value, so no painter can be given a higher z-order than the overlay's.
constexpr int32_t kTopZOrder = 2147483647;

// True for the Error* states, whose enum values are 3 through 7, so Destroy can leave a failed
// Init visible instead of resetting to Created.
bool IsErrorState(OverlayState state) {
    const auto value = static_cast<int32_t>(state);
    return value >= 3 && value <= 7;
}

}  // namespace

std::string OverlayStateName(OverlayState state) {
    switch (state) {
        case OverlayState::Created:
            return "Created";
        case OverlayState::Init:
            return "Init";
        case OverlayState::Started:
            return "Started";
        case OverlayState::ErrorInitPlatform:
            return "ErrorInitPlatform";
        case OverlayState::ErrorExecuteProcess:
            return "ErrorExecuteProcess";
        case OverlayState::ErrorInitSettings:
            return "ErrorInitSettings";
        case OverlayState::ErrorInitialize:
            return "ErrorInitialize";
        case OverlayState::ErrorInitRendering:
            return "ErrorInitRendering";
    }
    // Reached only for a value outside the enum's listed states, e.g. a cast 42 yields "42".
    return std::to_string(static_cast<int32_t>(state));
}

CefOverlay::CefOverlay(std::weak_ptr<AppInterface> app, std::shared_ptr<CefOverlayHost> host,
                       std::shared_ptr<CefOverlayBackend> backend, std::shared_ptr<VideoRenderer> renderer,
                       CefOverlayConfig config)
    : app(std::move(app)),
      host(std::move(host)),
      backend(std::move(backend)),
      renderer(std::move(renderer)),
      config(std::move(config)) {}

// Destroy is wrapped so an exception cannot escape the destructor. The backend is shut down only
// if Initialize once succeeded, even when Destroy returned early or threw.
CefOverlay::~CefOverlay() {
    try {
        Destroy();
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception in CefOverlay destructor: {}", e.what());
    }
    if (backendInitialized) {
        backend->Shutdown();
    }
}

void CefOverlay::ChangeState(OverlayState next) {
    KLOG_INFO("Overlay changed state from {} to {}", OverlayStateName(state), OverlayStateName(next));
    state = next;
}

// Holds only a weak reference, so a task that runs after the overlay is gone does nothing.
// weak_from_this needs the overlay to be owned by a std::shared_ptr. The result of
// PostToMainThread is not checked, so a refused task is silently dropped.
template <typename F>
void CefOverlay::PostWeak(F work) {
    std::weak_ptr<CefOverlay> weak = weak_from_this();
    host->PostToMainThread([weak, work]() {
        if (const auto self = weak.lock()) {
            work(*self);
        }
    });
}

int32_t CefOverlay::Init(const std::string& resourcesPath) {
    KLOG_INFO("Init CefOverlay (CEF version: {})", "chromium-headless-shell via KestroViewerHelper");
    if (state != OverlayState::Created) {
        KLOG_ERROR("Init when Overlay was already init");
        // A second Init is logged but reported as success (0) and changes nothing.
        return 0;
    }
    // An empty argument keeps the resources path already in the config.
    if (!resourcesPath.empty()) {
        config.resourcesPath = resourcesPath;
    }
    if (!backend->InitPlatform()) {
        KLOG_ERROR("Failed to InitCefPlateform");
        ChangeState(OverlayState::ErrorInitPlatform);
        return -1;
    }
    KLOG_INFO("Initialize Cef");
    if (!backend->Initialize(config)) {
        KLOG_ERROR("Failed to CefInitialize");
        ChangeState(OverlayState::ErrorInitialize);
        return -1;
    }
    // Set before InitRendering so the destructor still shuts the backend down if rendering setup
    // fails.
    backendInitialized = true;
    if (InitRendering(renderer) != 0) {
        KLOG_ERROR("Failed to InitRendering");
        ChangeState(OverlayState::ErrorInitRendering);
        return -1;
    }
    return 0;
}

int32_t CefOverlay::InitRendering(const std::shared_ptr<VideoRenderer>& newRenderer) {
    KLOG_INFO("Init Rendering");
    // A browser of an earlier rendering is closed, not dropped while it runs.
    if (state == OverlayState::Started) {
        Stop();
    }
    CloseBrowser();
    renderer = newRenderer;
    auto newPainter = backend->CreatePainter(renderer, config.resourcesPath, config.hardwareAcceleration);
    // On failure the old painter and handler are kept, but the old browser has already been
    // closed, and the state is not changed here; Init is what records ErrorInitRendering.
    if (!newPainter || !newPainter->Init()) {
        KLOG_ERROR("Failed to Init Painter");
        return -1;
    }
    painter = std::move(newPainter);
    painter->SetZOrder(kTopZOrder);
    // The handler gets the painter and a weak reference back to this overlay, used for its
    // fatal-error and fallback calls.
    renderHandler = std::make_shared<CefKestroRenderHandler>(painter, weak_from_this());
    scaleFactor = GetMaxScaleFactor();
    renderHandler->SetScaleFactor(scaleFactor);
    // A failed browser creation is only logged inside CreateBrowser, so InitRendering still
    // returns 0 and moves to Init.
    CreateBrowser(config.hardwareAcceleration);
    ChangeState(OverlayState::Init);
    return 0;
}

// Starts at 1.0, so an empty screen list or screens below 1 give 1.0; for screens {1.0, 2.0} the
// result is 2.0.
float CefOverlay::GetMaxScaleFactor() {
    float factor = 1.0f;
    for (const float screen : host->GetScreenScaleFactors()) {
        factor = std::max(factor, screen);
    }
    return factor;
}

void CefOverlay::CreateBrowser(bool hardware) {
    KLOG_INFO("Create browser");
    // Remembered so a browser recreated after a screen change keeps the same mode.
    hardwareInUse = hardware;
    painter->SetAcceleratedPaint(hardware);
    host->AddGpuInformation("overlay_accel", hardware ? "hardware" : "software");
    if (!backend->CreateBrowser(config, hardware, scaleFactor, renderHandler)) {
        KLOG_ERROR("Overlay browser could not be created");
        return;
    }
    // After the browser exists, the painter is sized to the main window and the backend is told of
    // the resize.
    uint64_t width = 0;
    uint64_t height = 0;
    host->GetMainWindowSize(width, height);
    OnWindowSizeChanged(width, height);
}

void CefOverlay::CloseBrowser() {
    if (backend->HasBrowser()) {
        backend->CloseBrowser();
    }
}

int32_t CefOverlay::Start(int32_t) {
    KLOG_INFO("Start CefOverlay");
    if (state != OverlayState::Init) {
        KLOG_ERROR("Start when Overlay was not on init state");
        return 0;
    }
    // Only valid from Init; the window id argument is ignored. The painter is registered and
    // sorted, then one pass of browser work runs.
    renderer->AddPainter(painter);
    renderer->SortPainters();
    backend->DoMessageLoopWork();
    ChangeState(OverlayState::Started);
    return 0;
}

void CefOverlay::Stop() {
    if (state != OverlayState::Started) {
        KLOG_WARN("Cannot stop overlay when it is not started");
        return;
    }
    renderer->RemovePainter(painter);
    ChangeState(OverlayState::Init);
}

void CefOverlay::Destroy() {
    if (state == OverlayState::Created) {
        KLOG_WARN("Cannot destroy overlay when it is already in created state");
        return;
    }
    if (state == OverlayState::Started) {
        Stop();
    }
    // Read before CloseBrowser, since the backend may report no browser once the close has been
    // requested.
    const bool closing = backend->HasBrowser();
    CloseBrowser();
    renderHandler.reset();
    painter.reset();
    renderer.reset();
    // Let the helper finish the close, but never hold the main thread long.
    if (closing) {
        // The wait is bounded by kCloseWait using the injectable clock; with the default 200 ms,
        // work is pumped until confirmation or until now plus 200 ms.
        const auto deadline = clock() + kCloseWait;
        while (!backend->IsCloseConfirmed() && clock() < deadline) {
            backend->DoMessageLoopWork();
        }
    }
    // Error states are kept so the failed step stays visible after Destroy.
    if (!IsErrorState(state)) {
        ChangeState(OverlayState::Created);
    }
}

void CefOverlay::OnWindowSizeChanged(uint64_t width, uint64_t height) {
    // Also skipped when no painter exists, e.g. after a failed InitRendering in an error state.
    if (state == OverlayState::Created || !painter) {
        KLOG_WARN("Cannot handle window size changed has the overlay is in created state");
        return;
    }
    painter->SetViewSize(width, height);
    if (backend->HasBrowser()) {
        backend->WasResized();
    }
}

void CefOverlay::OnScreenChanged(uint64_t) {
    if (state != OverlayState::Init && state != OverlayState::Started) {
        KLOG_WARN("Cannot handle screen changed has the overlay is not init/started");
        return;
    }
    const float factor = GetMaxScaleFactor();
    // The factor only ever rises. Going from 1.0 to a 2.0 screen recreates the browser; removing
    // that screen later leaves 2.0 in place.
    if (!(factor > scaleFactor)) {
        return;
    }
    KLOG_INFO("Overlay backing scale factor raised to {}, recreating the browser", factor);
    scaleFactor = factor;
    renderHandler->SetScaleFactor(factor);
    // In Init the new factor is only stored; the browser is recreated only while Started, then
    // started again.
    if (state == OverlayState::Started) {
        Stop();
        CloseBrowser();
        CreateBrowser(hardwareInUse);
        Start(0);
    }
}

void CefOverlay::OnRenderHandlerFatalError() {
    if (state != OverlayState::Started) {
        KLOG_ERROR("Cannot handle render handler fatal error when overlay is not started");
        return;
    }
    // The state is checked now and again when the task runs, since it may change in between. The
    // overlay ends in Init with no browser; no new browser is created.
    PostWeak([](CefOverlay& self) {
        if (self.state == OverlayState::Started) {
            self.Stop();
        }
        self.CloseBrowser();
    });
}

void CefOverlay::OnHardwareAccelerationNotSupported() {
    // The state check runs inside the task, at execution time. The browser is recreated in
    // software mode, which also sets hardwareInUse to false for later recreations.
    PostWeak([](CefOverlay& self) {
        if (self.state != OverlayState::Started) {
            KLOG_ERROR("Cannot handle hardware acceleration not supported when overlay is not started");
            return;
        }
        KLOG_WARN("Hardware acceleration not supported, switching to soft");
        self.host->AddGpuInformation("overlay_accel_fell_back", "true");
        self.Stop();
        self.CloseBrowser();
        self.CreateBrowser(false);
        self.Start(0);
    });
}

}  // namespace QOZ
