/*
 * Tests DisplayMode's equality and tolerance comparisons, emptiness, constructor defaults and text
 * form, plus RotationName.
 */
#include "edid/display_mode.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayMode, EqualityRoundsFrequenciesHalfAwayFromZero) {
    struct Case {
        DisplayMode a, b;
        bool equal;
    };
    const Case cases[] = {
        {{1920, 1080, 60.4}, {1920, 1080, 59.6}, true},  {{1920, 1080, 59.5}, {1920, 1080, 60.0}, true},
        {{1920, 1080, 59.49}, {1920, 1080, 59.0}, true}, {{1920, 1080, 59.49}, {1920, 1080, 60.0}, false},
        {{1920, 1080, 60.0}, {1920, 1200, 60.0}, false}, {{1920, 1080, 60.0}, {1080, 1920, 60.0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString() << " vs " << c.b.toString();
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    // Position, scaling, rotation and kind play no part.
    DisplayMode moved(1920, 1080, 60.0);
    moved.topPosX = 100;
    moved.scaling = 2.0;
    moved.rotation = Rotation90;
    moved.kind = 2;
    EXPECT_EQ(moved, DisplayMode(1920, 1080, 60.0));
}

TEST(DisplayMode, ToleranceComparisonsAreStrict) {
    const DisplayMode a(1920, 1080, 60.0);
    EXPECT_TRUE(a.equals(DisplayMode(1920, 1080, 60.4), 0.5));
    // The comparison is strict: a difference of exactly 0.5 fails a tolerance of 0.5.
    EXPECT_FALSE(a.equals(DisplayMode(1920, 1080, 60.5), 0.5));
    EXPECT_FALSE(a.equals(DisplayMode(1920, 1200, 60.0), 0.5));
    EXPECT_TRUE(a.sameFrequency(DisplayMode(1, 1, 59.9), 0.2));
    DisplayMode scaled = a;
    scaled.scaling = 1.5;
    // Scalings 1.0 and 1.5 differ by 0.5, which fails at a tolerance of 0.5 and passes at 0.51.
    EXPECT_FALSE(a.sameScaling(scaled, 0.5));
    EXPECT_TRUE(a.sameScaling(scaled, 0.51));
    EXPECT_TRUE(a.sameResolution(DisplayMode(1920, 1080)));
    DisplayMode other = a;
    other.topPosY = 1;
    EXPECT_FALSE(a.samePosition(other));
    other.rotation = Rotation180;
    EXPECT_FALSE(a.sameRotation(other));
}

TEST(DisplayMode, EmptinessAndDefaults) {
    EXPECT_TRUE(DisplayMode().isEmpty());
    // A non-zero frequency alone makes a mode non-empty, and so does a single non-zero side.
    EXPECT_FALSE(DisplayMode(0, 0, 60.0).isEmpty());
    EXPECT_FALSE(DisplayMode(1, 0).isEmpty());
    EXPECT_EQ(DisplayMode(1, 2, 3, 4.0).scaling, 1.0);
    // The third argument of the four-argument constructor sets kind, and scaling defaults to 1.0.
    EXPECT_EQ(DisplayMode(1, 2, 3, 4.0).kind, 3);
}

TEST(DisplayMode, TextForm) {
    DisplayMode mode(2560, 1440, 60.0);
    mode.topPosX = -10;
    mode.rotation = static_cast<Rotation>(7);
    // Frequency and scaling print with six decimals, and a rotation outside the named values
    // prints "unknown".
    EXPECT_EQ(mode.toString(),
              "width=2560, height=1440, frequency=60.000000, topPosX=-10, topPosY=0, scaling=1.000000, "
              "rotation=unknown");
    EXPECT_EQ(RotationName(3), "Rotation270");
    EXPECT_EQ(RotationName(-1), "unknown");
}

}  // namespace
