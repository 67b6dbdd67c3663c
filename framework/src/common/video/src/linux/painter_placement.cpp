#include "video/src/linux/painter_placement.h"

#include <cmath>

namespace {

constexpr float kTolerance = 1e-4f;

bool IsZero(float value) {
    return std::fabs(value) < kTolerance;
}

}  // namespace

std::optional<PainterPlacement> PainterPlacement::FromMatrix(const VideoPainter::Matrix& m) {
    // The matrix maps a point (x, y) of the picture's -1..1 square to
    // x' = m[0] x + m[4] y + m[12], y' = m[1] x + m[5] y + m[13].
    const float a = m[0];
    const float b = m[1];
    const float c = m[4];
    const float d = m[5];
    // A projective row or a w other than 1 is no 2D placement.
    if (!IsZero(m[3]) || !IsZero(m[7]) || !IsZero(m[15] - 1.0f)) {
        return std::nullopt;
    }
    PainterPlacement placement;
    placement.shiftX = m[12];
    placement.shiftY = m[13];
    if (IsZero(b) && IsZero(c)) {
        if (a > kTolerance && d > kTolerance) {
            placement.quarterTurns = 0;
            placement.scaleX = a;
            placement.scaleY = d;
        } else if (a < -kTolerance && d < -kTolerance) {
            placement.quarterTurns = 2;
            placement.scaleX = -a;
            placement.scaleY = -d;
        } else {
            return std::nullopt;
        }
    } else if (IsZero(a) && IsZero(d)) {
        if (c < -kTolerance && b > kTolerance) {
            // Counter-clockwise quarter turn in y-up space: clockwise 270 on screen.
            placement.quarterTurns = 3;
            placement.scaleX = -c;
            placement.scaleY = b;
        } else if (c > kTolerance && b < -kTolerance) {
            placement.quarterTurns = 1;
            placement.scaleX = c;
            placement.scaleY = -b;
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return placement;
}

KestroPlatform::GpuRect PainterPlacement::Target(std::int32_t outputWidth, std::int32_t outputHeight) const {
    const double width = static_cast<double>(outputWidth) * scaleX;
    const double height = static_cast<double>(outputHeight) * scaleY;
    const double centreX = outputWidth * 0.5 * (1.0 + shiftX);
    const double centreY = outputHeight * 0.5 * (1.0 - shiftY);
    // SDL turns the rectangle about its centre: a quarter turn swaps its sides.
    const bool sideways = (quarterTurns % 2) != 0;
    const double drawWidth = sideways ? height : width;
    const double drawHeight = sideways ? width : height;
    const auto left = static_cast<std::int32_t>(std::lround(centreX - drawWidth * 0.5));
    const auto top = static_cast<std::int32_t>(std::lround(centreY - drawHeight * 0.5));
    return {left, top, static_cast<std::int32_t>(std::lround(drawWidth)),
            static_cast<std::int32_t>(std::lround(drawHeight))};
}
