// The equality rules of a screen mode, as callers rely on them to find a mode
// in a list and to tell whether the VM already has it.
#include <gtest/gtest.h>

#include <cmath>

#include "settings/settings.h"

namespace {

using Config = Settings::ScreenConfiguration;

// Leaves the physical size at 0x0 unless one is given.
Config Mode(uint64_t w, uint64_t h, float rate, uint64_t pw = 0, uint64_t ph = 0) {
    Config c;
    c.width = w;
    c.height = h;
    c.rate = rate;
    c.physicalSize = {pw, ph};
    return c;
}

// Rates match within 1 Hz inclusive, and a NaN rate matches nothing, not even another NaN. A
// logical size equal to the other mode's physical size matches in either order, but shared
// physical sizes alone do not. Scaling, position and rotation must be exactly equal.
TEST(ScreenConfiguration, EqualityRules) {
    Config scaled = Mode(1920, 1080, 60);
    // The smallest possible step above 2.0, which is still enough to make the two modes differ.
    scaled.scaling = std::nextafter(2.0f, 3.0f);  // the closest float above 2
    Config twice = Mode(1920, 1080, 60);
    twice.scaling = 2.0f;
    Config moved = Mode(1920, 1080, 60);
    moved.posX = 1;
    Config rotated = Mode(1920, 1080, 60);
    rotated.rotation = 1;
    const struct {
        const char* name;
        Config a, b;
        bool equal;
    } cases[] = {
        {"59.94 vs 60", Mode(1920, 1080, 59.94f), Mode(1920, 1080, 60), true},
        {"exactly 1 Hz apart", Mode(1920, 1080, 59), Mode(1920, 1080, 60), true},
        {"more than 1 Hz apart", Mode(1920, 1080, 58.9f), Mode(1920, 1080, 60), false},
        {"NaN rate", Mode(1920, 1080, NAN), Mode(1920, 1080, NAN), false},
        {"logical vs physical", Mode(2560, 1440, 60, 5120, 2880), Mode(5120, 2880, 60), true},
        {"physical vs logical", Mode(5120, 2880, 60), Mode(2560, 1440, 60, 5120, 2880), true},
        {"only physical sizes shared", Mode(2560, 1440, 60, 5120, 2880), Mode(1920, 1080, 60, 5120, 2880),
         false},
        {"scaling has no tolerance", scaled, twice, false},
        {"position", moved, Mode(1920, 1080, 60), false},
        {"rotation", rotated, Mode(1920, 1080, 60), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

// A default mode and a mode with rate 0 are invalid. toString prints the default scale as x1 and
// adds the physical size only when one is set.
TEST(ScreenConfiguration, ValidityAndText) {
    EXPECT_FALSE(Config{}.isValid());
    EXPECT_FALSE(Mode(1920, 1080, 0).isValid());
    EXPECT_TRUE(Mode(1920, 1080, 60).isValid());
    EXPECT_EQ(Config{}.toString(), "0x0 @ 0Hz x1 (pos: 0,0)");
    Config hiDpi = Mode(2560, 1440, 60, 5120, 2880);
    hiDpi.scaling = 2;
    EXPECT_EQ(hiDpi.toString(), "2560x1440 @ 60Hz x2 (pos: 0,0) with physical size 5120x2880");
}

}  // namespace
