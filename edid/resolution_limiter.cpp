/*
 * Implements the limits: IsWithinLimit compares long side with long side and short side with short
 * side, GetNearestResolution pins one side of a failing size to the maximum, and LimitResolutions
 * runs a list through it and drops repeats.
 */
#include "edid/resolution_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

size_t ResolutionLimiter::SizeHash::operator()(const Size& size) const {
    // Sides are sign-extended and the width is shifted 16 bits above the height, so two different
    // sizes with non-negative sides get different hashes.
    const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(size.width));
    const uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(size.height));
    return static_cast<size_t>((w << 16) | h);
}

bool ResolutionLimiter::IsWithinLimit(Size size, Size maximum) {
    // Example: 1080x1920 against 1920x1080 fits, because its long side 1920 is within 1920;
    // 3840x2160 against 2560x1440 fits on neither side.
    return std::max(size.width, size.height) <= std::max(maximum.width, maximum.height) ||
           std::min(size.width, size.height) <= std::min(maximum.width, maximum.height);
}

ResolutionLimiter::Size ResolutionLimiter::GetNearestResolution(Size requested, Size maximum) {
    const int16_t rMax = std::max(requested.width, requested.height);
    const int16_t rMin = std::min(requested.width, requested.height);
    const int16_t mMax = std::max(maximum.width, maximum.height);
    const int16_t mMin = std::min(maximum.width, maximum.height);
    if (rMax <= mMax || rMin <= mMin) {
        return requested;
    }
    // Both requested sides are positive here. The results stay below the
    // requested sides, so they fit in 16 bits.
    const float a = static_cast<float>(rMax) / static_cast<float>(rMin);
    const float m = static_cast<float>(mMax) / static_cast<float>(mMin);
    int16_t longSide;
    int16_t shortSide;
    // Pinning either side gives an acceptable size, and this branch keeps the larger one. Example:
    // 2560x2048 (a = 1.25) under 1920x1080 (m ≈ 1.78) gives 1920 by trunc(1920 / 1.25) = 1536. For
    // 3840x2160 (a ≈ 1.78) under 1920x1200 (m = 1.6), the result is trunc(1.78 * 1200) = 2133 by
    // 1200.
    if (m > a) {
        longSide = mMax;
        shortSide = static_cast<int16_t>(std::trunc(static_cast<float>(mMax) / a));
    } else {
        longSide = static_cast<int16_t>(std::trunc(a * static_cast<float>(mMin)));
        shortSide = mMin;
    }
    // Portrait requests come back portrait; square and landscape requests come back with the long
    // side first.
    const Size result =
        requested.width < requested.height ? Size{shortSide, longSide} : Size{longSide, shortSide};
    ConsoleLog(0, "ResolutionLimiter::GetNearestResolution: Requested: " + std::to_string(requested.width) +
                      "x" + std::to_string(requested.height) + ", Max: " + std::to_string(maximum.width) +
                      "x" + std::to_string(maximum.height) + ", Final: " + std::to_string(result.width) +
                      "x" + std::to_string(result.height));
    return result;
}

std::vector<ResolutionLimiter::Size> ResolutionLimiter::LimitResolutions(const std::vector<Size>& sizes,
                                                                         Size maximum) {
    std::unordered_set<Size, SizeHash> distinct;
    for (const Size& size : sizes) {
        // Requests that map to the same nearest size collapse into one entry.
        distinct.insert(GetNearestResolution(size, maximum));
    }
    return {distinct.begin(), distinct.end()};
}

void ConsoleLog(int level, const std::string& message) {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    const char* name = level >= 0 && level <= 4 ? kNames[level] : "UNKNOWN";
    std::printf("[%s] %s\n", name, message.c_str());
    std::fflush(stdout);
}
