/*
 * Tests ChronoTimer's started state and elapsed duration. Querying a new or reset timer must
 * return zero and log a fatal line each time. The test also checks that the global
 * ProgramStartTime holds a real steady_clock reading.
 */
#include "utils/chrono_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logger/logger.h"

namespace {

// Resuming the search one character after each match also counts overlapping occurrences.
int CountOccurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Reset must return a timer to the same unstarted state as a new one. Each of the two queries logs
// once, so each timer produces the message twice.
TEST(ChronoTimer, UnstartedTimerLogsAndMeasuresZero) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    ChronoTimer fresh;
    ChronoTimer reset;
    reset.Start();
    reset.Reset();
    for (ChronoTimer* timer : {&fresh, &reset}) {
        EXPECT_FALSE(timer->IsStarted());
        testing::internal::CaptureStdout();
        EXPECT_EQ(timer->GetDurationElapsed(), std::chrono::nanoseconds::zero());
        EXPECT_EQ(timer->GetDurationElapsed(), std::chrono::nanoseconds::zero());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CountOccurrences(log, "STAT FATAL ERROR: trying to get duration of unstarted timer"), 2)
            << log;
    }
}

// The bound is a steady_clock reading taken before Start, so a duration longer than the time since
// then would be wrong. Successive queries must never decrease.
TEST(ChronoTimer, StartedTimerMeasuresAGrowingDuration) {
    ChronoTimer timer;
    const auto before = std::chrono::steady_clock::now();
    timer.Start();
    EXPECT_TRUE(timer.IsStarted());
    const auto first = timer.GetDurationElapsed();
    const auto second = timer.GetDurationElapsed();
    EXPECT_GE(first.count(), 0);
    EXPECT_GE(second, first);
    EXPECT_LE(second, std::chrono::steady_clock::now() - before);
}

TEST(ChronoTimer, ProgramStartPrecedesMain) {
    EXPECT_LE(ProgramStartTime, std::chrono::steady_clock::now());
    // A default time_point is the clock's epoch, so inequality shows ProgramStartTime was given a
    // real reading.
    EXPECT_NE(ProgramStartTime, std::chrono::steady_clock::time_point{});
}

}  // namespace
