#pragma once

#include <cstdint>
#include <optional>

#include "platform/gpu/gpu_renderer.h"
#include "video/src/video_painter.h"

// Where a painter's picture goes in the window: the layout's transform (a
// turn by a multiple of 90 degrees, then a scale, then an optional shift,
// all in the window's -1..1 space with y up) as the rectangle and clockwise
// angle of a 2D draw. Plain value: any thread.
struct PainterPlacement {
    float scaleX = 1.0f;  // share of the window's width covered, after the turn
    float scaleY = 1.0f;
    float shiftX = 0.0f;  // centre offset, -1..1 space
    float shiftY = 0.0f;
    std::int32_t quarterTurns = 0;  // clockwise on screen, 0..3

    // Empty for a matrix that is not such a placement (shear, mirror,
    // perspective, a turn that is not a multiple of 90 degrees, zero scale).
    static std::optional<PainterPlacement> FromMatrix(const VideoPainter::Matrix& matrix);

    // The draw rectangle (before the turn) in an output of this size.
    KestroPlatform::GpuRect Target(std::int32_t outputWidth, std::int32_t outputHeight) const;
    double AngleDegrees() const { return 90.0 * quarterTurns; }
};
