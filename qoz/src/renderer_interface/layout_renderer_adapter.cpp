/*
 * Forwards the composition manager's calls to the window's VideoRenderer. Each LayoutPainter is
 * first unwrapped to the VideoPainter carried by a VideoLayoutPainter. Painters that carry none
 * are logged and dropped. Frame coordinates are narrowed to 32-bit signed values by saturating
 * rather than wrapping.
 */
#include "renderer_interface/layout_renderer_adapter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "logger/logger.h"

namespace QOZ {

namespace {

// Saturates at INT32_MAX: 3000000000 becomes 2147483647 instead of a negative number.
int32_t Clamp(uint64_t value) {
    return static_cast<int32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::shared_ptr<VideoPainter> LayoutRendererAdapter::Unwrap(const std::shared_ptr<LayoutPainter>& painter) {
    const auto video = std::dynamic_pointer_cast<VideoLayoutPainter>(painter);
    // A painter of another type and a VideoLayoutPainter holding null are both dropped, so the
    // renderer is never handed a null painter.
    if (!video || !video->GetPainter()) {
        KLOG_WARN("layout: painter without a video painter ignored");
        return nullptr;
    }
    return video->GetPainter();
}

void LayoutRendererAdapter::AddPainter(const std::shared_ptr<LayoutPainter>& painter) {
    if (auto video = Unwrap(painter)) {
        renderer->AddPainter(video);
    }
}

void LayoutRendererAdapter::RemovePainter(const std::shared_ptr<LayoutPainter>& painter) {
    if (auto video = Unwrap(painter)) {
        renderer->RemovePainter(video);
    }
}

void LayoutRendererAdapter::SortPainters() {
    // Painter order lives in the renderer, so there is nothing to unwrap here.
    renderer->SortPainters();
}

void LayoutRendererAdapter::SetPainterTransform(const std::shared_ptr<LayoutPainter>& painter,
                                                const Matrix4& transform) {
    if (auto video = Unwrap(painter)) {
        renderer->SetPainterTransform(video, transform);
    }
}

void LayoutRendererAdapter::SetPainterFrame(const std::shared_ptr<LayoutPainter>& painter, uint64_t x,
                                            uint64_t y, uint64_t width, uint64_t height, float angle) {
    (void)angle;
    if (auto video = Unwrap(painter)) {
        // The unwrapped painter's viewport gets the saturated frame, with 1.0f as the last
        // argument.
        renderer->SetPainterViewport(video, Clamp(x), Clamp(y), Clamp(width), Clamp(height), 1.0f);
    }
}

}  // namespace QOZ
