/*
 * Forwards the browser's view size and paint calls to the painter and reports failures to the
 * overlay. The overlay is held weakly, so once it is destroyed no report is made. A missing
 * painter counts as a failure. A negative software-paint result is always fatal; for accelerated
 * paint, the not-supported code is reported apart from other failures.
 */
#include "cef_overlay/cef_kestro_render_handler.h"

#include "cef_overlay/cef_overlay.h"
#include "logger/logger.h"

namespace QOZ {

CefKestroRenderHandler::CefKestroRenderHandler(std::shared_ptr<CefKestroPainter> painter,
                                               std::weak_ptr<CefOverlay> observer)
    : painter(std::move(painter)), observer(std::move(observer)) {}

CefRect CefKestroRenderHandler::GetViewRect() {
    CefRect rect = painter ? painter->GetViewRect() : CefRect{};
    // A zero or negative size becomes 1x1; for example, a 0x720 painter rect yields {0, 0, 1, 1}.
    if (rect.width <= 0 || rect.height <= 0) {
        rect = CefRect{0, 0, 1, 1};
    }
    return rect;
}

void CefKestroRenderHandler::OnPaint(const uint8_t* pixels, int32_t width, int32_t height) {
    if (!painter || painter->OnPaint(pixels, width, height) < 0) {
        if (const auto overlay = observer.lock()) {
            overlay->OnRenderHandlerFatalError();
        }
    }
}

void CefKestroRenderHandler::OnAcceleratedPaint() {
    // A missing painter is treated as result -1, a failure.
    const int32_t result = painter ? painter->OnAcceleratedPaint() : -1;
    if (result >= 0) {
        return;
    }
    if (const auto overlay = observer.lock()) {
        if (result == kOverlayHardwareAccelerationNotSupported) {
            overlay->OnHardwareAccelerationNotSupported();
        } else {
            overlay->OnRenderHandlerFatalError();
        }
    }
}

void CefKestroRenderHandler::OnBrowserLost(const std::string& why) {
    KLOG_ERROR("Overlay browser lost: {}", why);
    if (const auto overlay = observer.lock()) {
        overlay->OnRenderHandlerFatalError();
    }
}

}  // namespace QOZ
