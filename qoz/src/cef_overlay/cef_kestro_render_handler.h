// Hands the browser's frames to the overlay's painter and tells the overlay
// when painting cannot go on: a failed frame is fatal, a refused accelerated
// frame asks for software frames. Main thread (inside the browser's work).
#pragma once

#include <memory>
#include <string>

#include "cef_overlay/cef_overlay_parts.h"

namespace QOZ {

class CefOverlay;

class CefKestroRenderHandler final : public CefBrowserEvents {
  public:
    CefKestroRenderHandler(std::shared_ptr<CefKestroPainter> painter, std::weak_ptr<CefOverlay> observer);

    void SetScaleFactor(float factor) { scaleFactor = factor; }
    float GetScaleFactor() const { return scaleFactor; }

    // The painter's view; a zero width or height becomes 1 x 1.
    CefRect GetViewRect() override;
    void OnPaint(const uint8_t* pixels, int32_t width, int32_t height) override;
    void OnAcceleratedPaint() override;
    void OnBrowserLost(const std::string& why) override;

  private:
    std::shared_ptr<CefKestroPainter> painter;
    std::weak_ptr<CefOverlay> observer;
    float scaleFactor = 1.0f;
};

}  // namespace QOZ
