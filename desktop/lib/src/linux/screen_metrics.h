// The sizes the engine is told about a screen: the physical size and the
// scaling, with screens above 4K pixels brought down to a size derived from
// their native mode. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace QOZ {

// The pixel count of 3840 x 2160.
inline constexpr double kMaxScreenPixels = 8294400.0;

struct ScreenSize {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const ScreenSize&) const = default;
};

std::string ToString(const ScreenSize& size);

// The native size brought under the pixel limit. The frame (points) is
// returned at scale 1, without a native size, or when the native aspect
// differs from the frame's by 0.01 or more. Otherwise the native size is
// multiplied by 1, 0.75, 0.5, 0.25 in turn while it is above the limit; it
// never goes down to nothing (a size still above the limit after the last
// factor stays as it is). Logs its steps.
ScreenSize BestMatchingSize(uint64_t screenId, ScreenSize frame, float scale, ScreenSize native);

// The scale factor when the frame's pixels are within the limit; otherwise
// the best matching width over the frame width, at least 1.
float ScreenScaling(ScreenSize frame, float scale, ScreenSize best);

// The frame in pixels when within the limit; otherwise the best matching
// size (logged as the fall-back).
ScreenSize PhysicalScreenSize(ScreenSize frame, float scale, ScreenSize best);

}  // namespace QOZ
