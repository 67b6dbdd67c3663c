/*
 * Checks that LogThrottle::Allow admits one call per interval and reports, through its out
 * parameter, how many calls it refused since the last admitted one.
 */
#include "logger/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, OneLinePerIntervalWithTheCountHeldBack) {
    LogThrottle throttle(1s);
    const LogThrottle::Clock::time_point start{100s};
    std::uint64_t suppressed = 99;

    // The first call is admitted and overwrites the preset 99 with 0, so the count is written, not
    // added to.
    ASSERT_TRUE(throttle.Allow(start, suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(throttle.Allow(start + 999ms, suppressed));
    }
    ASSERT_TRUE(throttle.Allow(start + 1s, suppressed));
    EXPECT_EQ(suppressed, 1000u);
    // +1500ms is only 500ms after the call admitted at +1s, so the interval counts from the last
    // admitted call, not from the first one.
    EXPECT_FALSE(throttle.Allow(start + 1500ms, suppressed));
    ASSERT_TRUE(throttle.Allow(start + 10s, suppressed));
    EXPECT_EQ(suppressed, 1u);
}

}  // namespace
