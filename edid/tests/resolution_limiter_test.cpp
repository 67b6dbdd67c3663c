/*
 * Tests ResolutionLimiter. GetNearestResolution shrinks a request that exceeds a maximum, keeping
 * the request's aspect and orientation, and logs one line on standard output. IsWithinLimit is
 * true exactly when nothing was logged, LimitResolutions maps a list and drops duplicate results,
 * and Size orders and hashes by width, then height.
 */
#include "edid/resolution_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Size = ResolutionLimiter::Size;

TEST(ResolutionLimiter, NearestResolution) {
    struct Case {
        Size requested, maximum, expected;
        bool logged;
    };
    // Scaling uses the larger of the width and height ratios, so the result reaches the maximum on
    // one side and may exceed it on the other. For 3440x1440 against 1920x1080 the ratios are 0.56
    // and 0.75, and 0.75 gives 2580x1080. Against 2560x1600, 3840x2160 scales by 1600/2160 to
    // 2844.4, kept as 2844. A zero side counts as a short side that fits, so 0x1080 stays.
    const Case cases[] = {
        {{3840, 2160}, {1920, 1080}, {1920, 1080}, true},
        {{5120, 2880}, {3840, 2160}, {3840, 2160}, true},
        {{3440, 1440}, {1920, 1080}, {2580, 1080}, true},  // wider than the maximum, height matches
        {{2560, 1600}, {1920, 1080}, {1920, 1200}, true},
        {{3000, 2000}, {1920, 1080}, {1920, 1280}, true},
        {{3840, 2160}, {2560, 1600}, {2844, 1600}, true},
        {{2160, 3840}, {1920, 1080}, {1080, 1920}, true},   // the request's orientation stays
        {{3840, 2160}, {1080, 1920}, {1920, 1080}, true},   // the maximum's does not matter
        {{3840, 1080}, {1920, 1080}, {3840, 1080}, false},  // short side fits
        {{1920, 1080}, {1920, 1080}, {1920, 1080}, false},
        {{1280, 720}, {1920, 1080}, {1280, 720}, false},
        {{1920, 1080}, {0, 0}, {0, 0}, true},
        {{0, 1080}, {800, 600}, {0, 1080}, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const Size result = ResolutionLimiter::GetNearestResolution(c.requested, c.maximum);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.expected)
            << c.requested.width << "x" << c.requested.height << " max " << c.maximum.width << "x"
            << c.maximum.height << " gave " << result.width << "x" << result.height;
        EXPECT_EQ(!out.empty(), c.logged);
        // Exceeding the limit and being logged go together in every case.
        EXPECT_EQ(ResolutionLimiter::IsWithinLimit(c.requested, c.maximum), !c.logged);
    }
}

TEST(ResolutionLimiter, LogLineOnStandardOutput) {
    testing::internal::CaptureStdout();
    ResolutionLimiter::GetNearestResolution({3840, 2160}, {1920, 1080});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG] ResolutionLimiter::GetNearestResolution: Requested: 3840x2160, Max: 1920x1080, Final: "
              "1920x1080\n");
    testing::internal::CaptureStdout();
    // A level with no name prints as UNKNOWN, and 4 prints as CRITICAL.
    ConsoleLog(9, "x");
    ConsoleLog(4, "y");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[UNKNOWN] x\n[CRITICAL] y\n");
}

TEST(ResolutionLimiter, LimitResolutionsKeepsDistinctResults) {
    testing::internal::CaptureStdout();
    // 3840x2160 shrinks to 1920x1080, which the input already holds, so three sizes give two.
    auto sizes = ResolutionLimiter::LimitResolutions({{3840, 2160}, {1920, 1080}, {1280, 720}}, {1920, 1080});
    testing::internal::GetCapturedStdout();
    // The order of the results is not checked, so they are sorted first.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<Size>{{1280, 720}, {1920, 1080}}));
}

TEST(ResolutionLimiter, SizeOrderingAndHash) {
    // Width decides before height: 1280x1024 sorts below 1920x100.
    EXPECT_LT((Size{1280, 1024}), (Size{1920, 100}));
    EXPECT_LT((Size{1920, 100}), (Size{1920, 1080}));
    // The hash is the width shifted left 16 bits, ORed with the height: 65536 | 2 = 65538.
    // Swapping the sides gives 131073.
    EXPECT_EQ(ResolutionLimiter::SizeHash{}(Size{1, 2}), (1u << 16) | 2u);
    EXPECT_NE(ResolutionLimiter::SizeHash{}(Size{1, 2}), ResolutionLimiter::SizeHash{}(Size{2, 1}));
}

}  // namespace
