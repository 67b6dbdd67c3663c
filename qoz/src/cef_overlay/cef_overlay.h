// The overlay that shows the menu page over the video: owns the page's
// browser (through the backend), registers its painter with the window's
// renderer, and recovers from a lost browser or a refused accelerated frame.
// Main thread only; must be owned by a std::shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_interface/app_interface.h"
#include "cef_overlay/cef_overlay_parts.h"
#include "overlay/overlay.h"

namespace QOZ {

enum class OverlayState : int32_t {
    Created = 0,
    Init = 1,
    Started = 2,
    ErrorInitPlatform = 3,
    ErrorExecuteProcess = 4,
    ErrorInitSettings = 5,
    ErrorInitialize = 6,
    ErrorInitRendering = 7,
};

// The state's name; a value outside the table as its decimal number.
std::string OverlayStateName(OverlayState state);

class CefKestroRenderHandler;

class CefOverlay final : public Overlay, public std::enable_shared_from_this<CefOverlay> {
  public:
    // How long Destroy waits for the helper to confirm a close.
    static constexpr std::chrono::milliseconds kCloseWait{200};

    CefOverlay(std::weak_ptr<AppInterface> app, std::shared_ptr<CefOverlayHost> host,
               std::shared_ptr<CefOverlayBackend> backend, std::shared_ptr<VideoRenderer> renderer,
               CefOverlayConfig config);
    ~CefOverlay() override;

    int32_t Init(const std::string& resourcesPath) override;
    int32_t Start(int32_t windowId) override;
    void Stop() override;
    void Destroy() override;
    bool IsStarted() const override { return state == OverlayState::Started; }
    int32_t InitRendering(const std::shared_ptr<VideoRenderer>& renderer) override;
    void OnWindowSizeChanged(uint64_t width, uint64_t height) override;
    void OnScreenChanged(uint64_t screenId) override;
    void OnRefreshRateChanged(float) override {}

    // Called by the render handler from inside the browser's work; the
    // recovery runs later as its own main-thread task.
    void OnRenderHandlerFatalError();
    void OnHardwareAccelerationNotSupported();

    OverlayState GetState() const { return state; }
    float GetScaleFactor() const { return scaleFactor; }
    // For tests: the clock Destroy waits on.
    void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { clock = std::move(now); }

  private:
    void ChangeState(OverlayState next);
    void CreateBrowser(bool hardware);
    void CloseBrowser();
    float GetMaxScaleFactor();
    template <typename F>
    void PostWeak(F work);

    std::weak_ptr<AppInterface> app;
    std::shared_ptr<CefOverlayHost> host;
    std::shared_ptr<CefOverlayBackend> backend;
    std::shared_ptr<VideoRenderer> renderer;
    CefOverlayConfig config;
    OverlayState state = OverlayState::Created;
    std::shared_ptr<CefKestroPainter> painter;
    std::shared_ptr<CefKestroRenderHandler> renderHandler;
    float scaleFactor = 1.0f;
    bool hardwareInUse = false;
    bool backendInitialized = false;
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace QOZ
