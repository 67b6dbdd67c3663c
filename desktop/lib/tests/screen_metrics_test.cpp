#include "linux/screen_metrics.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace QOZ {
namespace {

TEST(ScreenMetrics, NativeSizesAboveFourKShrinkStepByStep) {
    struct Case {
        ScreenSize frame;
        float scale;
        ScreenSize native;
        ScreenSize best;
        const char* ratio;
    };
    const Case cases[] = {
        // 1, then 0.75: 3840 x 2160 is within the limit.
        {{2560, 1440}, 2.0f, {5120, 2880}, {3840, 2160}, "(ratio: 0.5)"},
        // 1, 0.75, 0.5.
        {{3008, 1692}, 2.0f, {6016, 3384}, {2256, 1269}, "(ratio: 0.25)"},
        {{2560, 1600}, 2.0f, {5120, 3200}, {1920, 1200}, "(ratio: 0.25)"},
        // Within the limit already: unchanged.
        {{1920, 1080}, 2.0f, {3840, 2160}, {3840, 2160}, "(ratio: 1)"},
    };
    for (const Case& c : cases) {
        ScreenSize best;
        const std::string log = KestroTest::CaptureLog([&] { best = BestMatchingSize(1, c.frame, c.scale, c.native); });
        EXPECT_EQ(best, c.best) << ToString(c.native);
        EXPECT_NE(log.find(c.ratio), std::string::npos) << log;
    }
}

TEST(ScreenMetrics, AHugeModeNeverShrinksToNothing) {
    // 20000 x 12500 stays above the limit after every factor: it keeps the
    // last non-zero size instead of 0 x 0.
    const ScreenSize best = BestMatchingSize(1, {10000, 6250}, 2.0f, {20000, 12500});
    EXPECT_DOUBLE_EQ(best.width, 20000 * 0.75 * 0.5 * 0.25);
    EXPECT_DOUBLE_EQ(best.height, 12500 * 0.75 * 0.5 * 0.25);
}

TEST(ScreenMetrics, FrameWhenNotHighDpiWithoutNativeOrOtherAspect) {
    EXPECT_NE(KestroTest::CaptureLog([] { EXPECT_EQ(BestMatchingSize(1, {5120, 2880}, 1.0f, {5120, 2880}),
                                                    (ScreenSize{5120, 2880})); })
                  .find("Screen is not High DPI"),
              std::string::npos);
    EXPECT_EQ(BestMatchingSize(1, {2560, 1600}, 2.0f, {0, 0}), (ScreenSize{2560, 1600}));
    // 16:10 frame, 16:9 native mode.
    EXPECT_EQ(BestMatchingSize(1, {2560, 1600}, 2.0f, {5120, 2880}), (ScreenSize{2560, 1600}));
}

TEST(ScreenMetrics, ScalingAndPhysicalSize) {
    // 2560 x 1600 points at 2: above the limit, best 1920 x 1200.
    EXPECT_FLOAT_EQ(ScreenScaling({2560, 1600}, 2.0f, {1920, 1200}), 1.0f);
    EXPECT_EQ(PhysicalScreenSize({2560, 1600}, 2.0f, {1920, 1200}), (ScreenSize{1920, 1200}));
    // Within the limit: the frame in pixels and the scale factor.
    EXPECT_FLOAT_EQ(ScreenScaling({1440, 900}, 2.0f, {}), 2.0f);
    EXPECT_EQ(PhysicalScreenSize({1440, 900}, 2.0f, {}), (ScreenSize{2880, 1800}));
    // Above the limit at scale 1 with a smaller best size than the frame: at least 1.
    EXPECT_FLOAT_EQ(ScreenScaling({5120, 2880}, 1.0f, {5120, 2880}), 1.0f);
}

}  // namespace
}  // namespace QOZ
