/*
 * Implements the comparisons and printing of DisplayMode. Resolution, position and rotation
 * compare exactly, while frequency and scaling compare within a tolerance the caller passes, or,
 * for ==, after both frequencies are rounded to whole hertz. toString spells the rotation through
 * RotationName, which looks the code up in a name table built once during static initialisation.
 */
#include "edid/display_mode.h"

#include <cmath>
#include <string>
#include <unordered_map>

namespace {
// Filled during static initialisation, read-only afterwards.
const std::unordered_map<int32_t, std::string> kRotationNames = {
    {Rotation0, "Rotation0"},
    {Rotation90, "Rotation90"},
    {Rotation180, "Rotation180"},
    {Rotation270, "Rotation270"},
};
}  // namespace

std::string RotationName(int32_t rotation) {
    auto it = kRotationNames.find(rotation);
    return it == kRotationNames.end() ? std::string("unknown") : it->second;
}

bool DisplayMode::isEmpty() const {
    // Scaling, position and rotation are not checked, so a default-constructed mode is empty even
    // though its scaling is 1.0.
    return width == 0 && height == 0 && frequency == 0.0;
}

bool DisplayMode::operator==(const DisplayMode& other) const {
    // Example: 59.94 and 60.4 both round to 60 and compare equal at the same size, while 59.4
    // rounds to 59 and does not.
    return sameResolution(other) && std::round(frequency) == std::round(other.frequency);
}

bool DisplayMode::equals(const DisplayMode& other, double tolerance) const {
    return sameResolution(other) && sameFrequency(other, tolerance);
}

bool DisplayMode::sameResolution(const DisplayMode& other) const {
    return width == other.width && height == other.height;
}

bool DisplayMode::sameFrequency(const DisplayMode& other, double tolerance) const {
    // The comparison is strict, so a difference exactly equal to tolerance fails and a tolerance
    // of 0 never matches.
    return std::fabs(frequency - other.frequency) < tolerance;
}

bool DisplayMode::sameScaling(const DisplayMode& other, double tolerance) const {
    return std::fabs(scaling - other.scaling) < tolerance;
}

bool DisplayMode::samePosition(const DisplayMode& other) const {
    return topPosX == other.topPosX && topPosY == other.topPosY;
}

bool DisplayMode::sameRotation(const DisplayMode& other) const {
    return rotation == other.rotation;
}

std::string DisplayMode::toString() const {
    return "width=" + std::to_string(width) + ", height=" + std::to_string(height) +
           ", frequency=" + std::to_string(frequency) + ", topPosX=" + std::to_string(topPosX) +
           ", topPosY=" + std::to_string(topPosY) + ", scaling=" + std::to_string(scaling) +
           ", rotation=" + RotationName(rotation);
}
