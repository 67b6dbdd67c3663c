/*
 * Tests BenchStatsInterpreter through records it builds and receives back when they are released,
 * plus RunningStatistics on a small series. The first `warmup` valid records are counted but not
 * measured. Records without stamps count as invalid, and end conditions stop measuring once met.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/bench_stats_interpreter.h"
#include "bench/running_statistics.h"

namespace {

// A steady-clock time point as the frame records stamp it.
inline std::int64_t StampOf(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// One fixed start point, given to the interpreter and used for the stamps, so expected times are
// exact milliseconds from it.
const Clock::time_point kOrigin = Clock::time_point{} + std::chrono::hours(1);

// Makes the interpreter's next record, stamps it as decoded in `ns` (or
// leaves it unstamped when ns < 0) and hands it back the way the pipeline
// releases a frame.
void PushFrame(BenchStatsInterpreter& stats, std::int64_t ns, Clock::time_point start = kOrigin) {
    // Build numbers the record and links it back to the interpreter; Release hands it back, which
    // is where it is counted.
    auto record = stats.Build();
    if (ns >= 0) {
        record->decoding = StampOf(start);
        record->decoded = StampOf(start + nanoseconds(ns));
    }
    VideoFrameStats::Release(std::move(record));
}

std::shared_ptr<BenchStatsInterpreter> MakeStats(std::uint64_t warmup = 10) {
    return std::make_shared<BenchStatsInterpreter>(warmup, kOrigin);
}

TEST(BenchStats, ThreeDecodeTimesAfterWarmUp) {
    auto stats = MakeStats();
    for (int i = 0; i < 10; ++i) {
        // These 50 ms decodes would dominate the max and the mean if they were measured.
        PushFrame(*stats, 50'000'000);  // warm-up: never measured
    }
    PushFrame(*stats, 1'000'000, kOrigin + std::chrono::milliseconds(5));
    PushFrame(*stats, 2'000'000, kOrigin + std::chrono::milliseconds(20));
    PushFrame(*stats, 3'000'000, kOrigin + std::chrono::milliseconds(40));
    EXPECT_EQ(stats->GetNbFrames(), 3u);
    EXPECT_EQ(stats->GetMinDecodingTime(), 1000u);
    EXPECT_EQ(stats->GetMaxDecodingTime(), 3000u);
    EXPECT_EQ(stats->GetMeanDecodingTime(), 2000u);
    // Decodes of 1, 2 and 3 ms give a population deviation of sqrt(2/3) ms ≈ 816 µs, truncated.
    EXPECT_EQ(stats->GetStandardDeviation(), 816u);
    // A 2000 µs mean gives 1,000,000 / 2000 = 500 frames per second.
    EXPECT_EQ(stats->GetDecodingFps(), 500u);
    // Runs from the first measured frame's decoding start at 5 ms to the last frame's decoded
    // stamp at 40 + 3 ms.
    EXPECT_EQ(stats->GetTimerMs(), 43 - 5);
}

TEST(BenchStats, NothingMeasuredGivesNoValue) {
    auto stats = MakeStats();
    for (int i = 0; i < 10; ++i) {
        PushFrame(*stats, 1'000'000);
    }
    EXPECT_EQ(stats->GetNbFrames(), 0u);
    // kNoValue, not 0, marks a missing measurement; the timer uses -1 instead.
    EXPECT_EQ(stats->GetDecodingFps(), BenchStatsInterpreter::kNoValue);
    EXPECT_EQ(stats->GetMinDecodingTime(), BenchStatsInterpreter::kNoValue);
    EXPECT_EQ(stats->GetMaxDecodingTime(), BenchStatsInterpreter::kNoValue);
    EXPECT_EQ(stats->GetStandardDeviation(), BenchStatsInterpreter::kNoValue);
    EXPECT_EQ(stats->GetTimerMs(), -1);
}

TEST(BenchStats, OneMeasuredFrame) {
    auto stats = MakeStats(0);
    PushFrame(*stats, 1'234'567);
    EXPECT_EQ(stats->GetNbFrames(), 1u);
    // Nanoseconds are truncated to microseconds: 1,234,567 ns gives 1234.
    EXPECT_EQ(stats->GetMinDecodingTime(), 1234u);
    EXPECT_EQ(stats->GetMaxDecodingTime(), 1234u);
    EXPECT_EQ(stats->GetMeanDecodingTime(), 1234u);
    EXPECT_EQ(stats->GetStandardDeviation(), 0u);
}

TEST(BenchStats, InvalidTimestampsAreCountedNotMeasured) {
    auto stats = MakeStats(1);
    // A record that was never stamped counts as invalid wherever it comes, and it does not use up
    // the warm-up.
    PushFrame(*stats, -1);
    PushFrame(*stats, 5'000'000);  // warm-up
    PushFrame(*stats, -1);
    PushFrame(*stats, 7'000'000);
    EXPECT_EQ(stats->GetInvalidCount(), 2u);
    EXPECT_EQ(stats->GetValidCount(), 2u);
    EXPECT_EQ(stats->GetNbFrames(), 1u);
    EXPECT_EQ(stats->GetMinDecodingTime(), 7000u);

    int fired = 0;
    // Four records have come back, invalid ones included, so the condition is already met and the
    // callback runs inside this call.
    stats->AddEndConditionWithNbFrames(4, [&] { ++fired; });  // already met: now
    EXPECT_EQ(fired, 1);
}

TEST(BenchStats, SubMicrosecondDecodesUseTheMeanInNanoseconds) {
    auto stats = MakeStats(0);
    PushFrame(*stats, 400);
    PushFrame(*stats, 600);
    // A 500 ns mean shows as 0 µs, but the frame rate uses the mean in nanoseconds: 1,000,000,000
    // / 500 = 2,000,000.
    EXPECT_EQ(stats->GetMeanDecodingTime(), 0u);
    EXPECT_EQ(stats->GetDecodingFps(), 2'000'000u);
}

TEST(BenchStats, RecordsAreNumberedAndComeBackToTheInterpreter) {
    auto stats = MakeStats();
    auto first = stats->Build();
    auto second = stats->Build();
    // Indices start at 1 and rise with each Build.
    EXPECT_EQ(first->index, 1);
    EXPECT_EQ(second->index, 2);
    EXPECT_EQ(first->sink.get(), static_cast<StatsSink*>(stats.get()));
    BenchStatsInterpreter unowned(10);
    // Build needs the interpreter to be owned by a shared_ptr, because each record holds one back
    // to it; a stack object throws bad_weak_ptr.
    EXPECT_THROW(unowned.Build(), std::bad_weak_ptr);
}

TEST(BenchStats, EndConditionFiresOnceAndIgnoresLaterRecords) {
    auto stats = MakeStats(0);
    int fired = 0;
    stats->AddEndConditionWithNbFrames(3, [&] { ++fired; });
    stats->AddEndConditionWithNbFrames(2, [&] { fired += 10; });
    PushFrame(*stats, 1000);
    EXPECT_EQ(fired, 0);
    PushFrame(*stats, 1000);  // meets the second condition only; both go
    PushFrame(*stats, 1000);
    PushFrame(*stats, 1000);
    // Only the condition met first fires, and the other goes with it. The two records after it are
    // not measured, so the count stays at 2.
    EXPECT_EQ(fired, 10);
    EXPECT_EQ(stats->GetNbFrames(), 2u);
    stats->AddEndConditionWithNbFrames(1, [&] { ++fired; });
    // Once a condition has fired, a new one never fires, even one that is already met.
    EXPECT_EQ(fired, 10);
}

// The decoding thread pushes while the main thread adds the condition: the
// callback must fire exactly once whichever side sees the last record.
TEST(BenchStats, EndConditionRacesThePushingThread) {
    constexpr int kFrames = 200;
    // Fifty rounds vary where among the pushes the condition is added.
    for (int round = 0; round < 50; ++round) {
        auto stats = MakeStats();
        std::atomic<int> fired{0};
        std::thread pusher([&] {
            for (int i = 0; i < kFrames; ++i) {
                PushFrame(*stats, 1000);
            }
        });
        stats->AddEndConditionWithNbFrames(kFrames, [&] { fired.fetch_add(1); });
        pusher.join();
        EXPECT_EQ(fired.load(), 1) << "round " << round;
    }
}

TEST(RunningStatistics, SmallSeries) {
    RunningStatistics running;
    EXPECT_EQ(running.Mean(), 0u);
    EXPECT_EQ(running.SampleVariance(), 0u);
    for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) {
        running.Push(x);
    }
    EXPECT_EQ(running.Mean(), 5u);
    // Squared deviations from the mean 5: 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32.
    EXPECT_EQ(running.SumOfSquares(), 32u);
    EXPECT_EQ(running.Variance(), 4u);
    EXPECT_EQ(running.StandardDeviation(), 2u);
    // 32 / 7 ≈ 4.57 is truncated to 4, and its square root ≈ 2.14 is truncated to 2.
    EXPECT_EQ(running.SampleVariance(), 4u);  // 32 / 7
    EXPECT_EQ(running.SampleStandardDeviation(), 2u);
}

}  // namespace
