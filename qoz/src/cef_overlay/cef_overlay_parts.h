// The pieces the overlay drives, as seams: the painter that draws the page
// over the video, the host (screens, the main window, main-thread posting,
// crash-report facts) and the browser backend (the helper link on the
// machine, a fake in tests). All of them are used on the main thread only,
// except Host::PostToMainThread (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video/src/video_painter.h"
#include "video/src/video_renderer.h"

namespace QOZ {

// The overlay's painter status for a frame it cannot take through the
// accelerated path: the overlay falls back to software frames.
inline constexpr int32_t kOverlayHardwareAccelerationNotSupported = -1904;

struct CefRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CefRect&) const = default;
};

class CefKestroPainter : public VideoPainter {
  public:
    // A whole frame of premultiplied BGRA, `width` x `height`; 0 or a
    // negative status.
    virtual int32_t OnPaint(const uint8_t* pixels, int32_t width, int32_t height) = 0;
    // A frame through the accelerated path; negative when it cannot be used.
    virtual int32_t OnAcceleratedPaint() = 0;
    // The page's view in window points.
    virtual CefRect GetViewRect() const = 0;
    virtual void SetAcceleratedPaint(bool enabled) = 0;
    virtual void SetViewSize(uint64_t width, uint64_t height) = 0;
};

struct CefOverlayConfig {
    std::string writeLocation;
    std::string resourcesPath;
    std::string url;
    std::string origin;  // the only origin whose main frame may call the application
    bool hardwareAcceleration = true;
    std::string locale;
};

class CefOverlayHost {
  public:
    virtual ~CefOverlayHost() = default;
    // Any thread; false when refused (the task is then dropped).
    virtual bool PostToMainThread(std::function<void()> task) = 0;
    // The backing scale factor of every screen that reports one.
    virtual std::vector<float> GetScreenScaleFactors() = 0;
    virtual void GetMainWindowSize(uint64_t& width, uint64_t& height) = 0;
    // A fact for crash reports ("overlay_accel" = "hardware", ...).
    virtual void AddGpuInformation(const std::string& key, const std::string& value) = 0;
};

// What the overlay learns from its browser (called by the backend on the
// main thread, from inside DoMessageLoopWork).
class CefBrowserEvents {
  public:
    virtual ~CefBrowserEvents() = default;
    virtual CefRect GetViewRect() = 0;
    virtual void OnPaint(const uint8_t* pixels, int32_t width, int32_t height) = 0;
    virtual void OnAcceleratedPaint() = 0;
    // The helper or the browser ended, or its link cannot be trusted.
    virtual void OnBrowserLost(const std::string& why) = 0;
};

class CefOverlayBackend {
  public:
    virtual ~CefOverlayBackend() = default;
    // The browser program and the helper exist and can run.
    virtual bool InitPlatform() = 0;
    // Starts the helper and waits (bounded) for it to answer.
    virtual bool Initialize(const CefOverlayConfig& config) = 0;
    virtual std::shared_ptr<CefKestroPainter> CreatePainter(const std::shared_ptr<VideoRenderer>& renderer,
                                                            const std::string& resourcesPath, bool hardware) = 0;
    // Asks for a page browser of the config's URL at this scale; its events
    // go to `events` until CloseBrowser.
    virtual bool CreateBrowser(const CefOverlayConfig& config, bool hardware, float scaleFactor,
                               std::weak_ptr<CefBrowserEvents> events) = 0;
    virtual bool HasBrowser() const = 0;
    virtual void CloseBrowser() = 0;
    // True once the helper confirmed the last close.
    virtual bool IsCloseConfirmed() const = 0;
    virtual void WasResized() = 0;
    // One pass of the browser's work.
    virtual void DoMessageLoopWork() = 0;
    virtual void Shutdown() = 0;
};

}  // namespace QOZ
