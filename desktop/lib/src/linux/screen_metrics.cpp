/*
 * Derives the size and scale reported for a screen from its frame in points, the desktop scale and
 * its native mode, keeping the pixel count at or under 3840 x 2160. BestMatchingSize picks the
 * fall-back size once; ScreenScaling and PhysicalScreenSize use the scaled frame while it fits and
 * that fall-back otherwise.
 */
#include "linux/screen_metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logger/logger.h"

namespace QOZ {

namespace {

constexpr double kAspectTolerance = 0.01;
constexpr double kShrinkStep = 0.25;

// E.g. 1920 x 1080 at scale 2 is 3840 x 2160, exactly the limit, so it fits.
bool WithinLimit(ScreenSize frame, float scale) {
    return frame.width * scale * frame.height * scale <= kMaxScreenPixels;
}

}  // namespace

std::string ToString(const ScreenSize& size) { return fmt::format("{{{}, {}}}", size.width, size.height); }

ScreenSize BestMatchingSize(uint64_t screenId, ScreenSize frame, float scale, ScreenSize native) {
    if (scale == 1.0f) {
        KLOG_INFO("Screen is not High DPI");
        return frame;
    }
    if (native.width <= 0.0 || native.height <= 0.0) {
        KLOG_WARN("No display mode found for screen {}", screenId);
        return frame;
    }
    KLOG_INFO("Physical size found {}", ToString(native));
    KLOG_INFO("Comparing screen physical size {} to {}", ToString(native), ToString(frame));
    if (frame.width <= 0.0 ||
        std::fabs(static_cast<float>(frame.height / frame.width) - static_cast<float>(native.height / native.width)) >=
            kAspectTolerance) {
        return frame;
    }
    ScreenSize size = native;
    double factor = 1.0;
    // E.g. native 5120 x 2880: factor 1 leaves it, factor 0.75 gives 3840 x 2160, which is not
    // above the limit, so the loop ends there.
    while (size.width * size.height > kMaxScreenPixels && factor > 0.0) {
        size.width *= factor;
        size.height *= factor;
        factor -= kShrinkStep;
    }
    KLOG_INFO("Taking {} (ratio: {})", ToString(size), factor);
    return size;
}

float ScreenScaling(ScreenSize frame, float scale, ScreenSize best) {
    if (WithinLimit(frame, scale)) {
        return scale;
    }
    if (frame.width <= 0.0) {
        return 1.0f;
    }
    // E.g. frame 2560 x 1440 at scale 2 is over the limit; with best 3840 x 2160 the scale is 3840
    // / 2560 = 1.5.
    return std::max(1.0f, static_cast<float>(best.width / frame.width));
}

ScreenSize PhysicalScreenSize(ScreenSize frame, float scale, ScreenSize best) {
    if (WithinLimit(frame, scale)) {
        return ScreenSize{frame.width * scale, frame.height * scale};
    }
    KLOG_WARN("Full screen resolution {} x {} > {} (4k), falling back to {}", ToString(frame), scale,
              static_cast<uint64_t>(kMaxScreenPixels), ToString(best));
    return best;
}

}  // namespace QOZ
