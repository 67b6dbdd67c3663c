// The in-stream menu drawn over the video. The application owns one (or
// none) and calls it on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VideoRenderer;

namespace QOZ {

class Overlay {
  public:
    virtual ~Overlay() = default;

    // 0 on success.
    virtual int32_t Init(const std::string& resourcesPath) = 0;
    // Shows the overlay on a window; negative on failure.
    virtual int32_t Start(int32_t windowId) = 0;
    virtual void Stop() = 0;
    virtual void Destroy() = 0;
    virtual bool IsStarted() const = 0;
    // Draws through this renderer from now on; negative on failure.
    virtual int32_t InitRendering(const std::shared_ptr<VideoRenderer>& renderer) = 0;
    virtual void OnWindowSizeChanged(uint64_t width, uint64_t height) = 0;
    virtual void OnScreenChanged(uint64_t screenId) = 0;
    virtual void OnRefreshRateChanged(float refreshRate) = 0;
};

// The overlay of a front end that has none: it accepts everything, draws
// nothing and never counts as started, so the application behaves as
// without a menu (a shutdown request, for instance, is not left to a page).
class DummyOverlay final : public Overlay {
  public:
    int32_t Init(const std::string&) override { return 0; }
    int32_t Start(int32_t) override { return 0; }
    void Stop() override {}
    void Destroy() override {}
    bool IsStarted() const override { return false; }
    int32_t InitRendering(const std::shared_ptr<VideoRenderer>&) override { return 0; }
    void OnWindowSizeChanged(uint64_t, uint64_t) override {}
    void OnScreenChanged(uint64_t) override {}
    void OnRefreshRateChanged(float) override {}
};

}  // namespace QOZ
