// Keeps screen sizes within a configured maximum. A size is acceptable when
// one of its sides fits (orientation ignored); a size too large on both sides
// is scaled down, aspect kept, to the largest acceptable size. Stateless:
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ResolutionLimiter {
  public:
    struct Size {
        int16_t width = 0;
        int16_t height = 0;

        bool operator==(const Size&) const = default;
        // Width first, then height (signed).
        auto operator<=>(const Size&) const = default;
    };
    struct SizeHash {
        size_t operator()(const Size& size) const;
    };

    static bool IsWithinLimit(Size size, Size maximum);
    // Logs the replacement on standard output (DEBUG) when it changes the size.
    static Size GetNearestResolution(Size requested, Size maximum);
    // The distinct nearest resolutions, in no particular order.
    static std::vector<Size> LimitResolutions(const std::vector<Size>& sizes, Size maximum);
};

// Writes "[LEVEL] message" to standard output and flushes. Levels: 0 DEBUG,
// 1 INFO, 2 WARNING, 3 ERROR, 4 CRITICAL, others UNKNOWN.
void ConsoleLog(int level, const std::string& message);
