/*
 * Tests StatsList arithmetic and logged output, including unregistered indexes and total overflow,
 * and tests that MultiSink gives each target an independent copy while the caller keeps the
 * original.
 */
#include "stats/stats_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "stats/stats_sink.h"
#include "testing/log_capture.h"

namespace {

using KestroTest::CaptureLog;

TEST(StatsList, RecordsCountExtremesTotalLastAndAverage) {
    StatsList list(0, "decoder");
    const std::uint8_t frames = list.AddStat("frames");
    const std::uint8_t idle = list.AddStat("idle");
    // Samples 5, 3 and 10 give total 18, last 10, min 3, max 10 and average 18 / 3 = 6.
    for (std::uint64_t value : {5u, 3u, 10u}) {
        list.Record(frames, value);
    }
    const Stat& stat = list.GetStat(frames);
    EXPECT_EQ(stat.GetCount(), 3u);
    EXPECT_EQ(stat.GetTotal(), 18u);
    EXPECT_EQ(stat.GetLast(), 10u);
    EXPECT_EQ(stat.GetMin(), 3u);
    EXPECT_EQ(stat.GetMax(), 10u);
    EXPECT_DOUBLE_EQ(stat.GetAverage(), 6.0);
    // A stat without samples reports an average of 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(list.GetStat(idle).GetAverage(), 0.0);

    const std::string text = CaptureLog([&] { list.Print(); });
    EXPECT_NE(text.find("* Stats for decoder:"), std::string::npos) << text;
    // Print writes count, total, last, average, max and min, in that order.
    EXPECT_NE(text.find("\tframes: 3 samples: total 18, last 10, avg: 6 (10, 3)"), std::string::npos) << text;
    EXPECT_NE(text.find("\tidle: no samples"), std::string::npos) << text;
}

TEST(StatsList, UnregisteredIndexChangesNothing) {
    StatsList list(0, "list");
    std::vector<std::uint8_t> indexes;
    // Nine stats get indexes 0 to 8, so 9 is the first unregistered index.
    for (int i = 0; i < 9; ++i) {
        indexes.push_back(list.AddStat("s" + std::to_string(i)));
    }
    EXPECT_EQ(indexes.back(), 8);
    const std::string text = CaptureLog([&] { list.Record(9, 42); });
    EXPECT_NE(text.find("STAT FATAL ERROR: Trying to record stat for unregistered object (id: 9)"),
              std::string::npos)
        << text;
    // The rejected sample reached no stat.
    for (std::uint8_t index : indexes) {
        EXPECT_EQ(list.GetStat(index).GetCount(), 0u);
    }
}

TEST(StatsList, OverflowingTotalRestartsFromTheValue) {
    StatsList list(0, "list");
    const std::uint8_t bytes = list.AddStat("bytes");
    // big is 2^64 - 2, so adding 5 wraps to 3, which the logged message shows.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
    list.Record(bytes, big);
    const std::string text = CaptureLog([&] { list.Record(bytes, 5); });
    EXPECT_NE(text.find("stats: cannot record bytes, value 5 > total 3"), std::string::npos) << text;
    EXPECT_EQ(list.GetStat(bytes).GetTotal(), 5u);
    // Count and max still take the sample that overflowed the total, and max stays big.
    EXPECT_EQ(list.GetStat(bytes).GetCount(), 2u);
    EXPECT_EQ(list.GetStat(bytes).GetMax(), big);
}

// A minimal record with one value, cloned by copying.
struct Sample : StatsBase {
    explicit Sample(int v) : value(v) {}
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<Sample>(*this); }
    int value;
};

// A sink that takes over every record pushed to it.
class KeepingSink : public StatsSink {
  public:
    void pushStat(std::unique_ptr<StatsBase>& record) override { kept.push_back(std::move(record)); }
    std::vector<std::unique_ptr<StatsBase>> kept;
};

TEST(MultiSink, EverySinkGetsItsOwnCopyAndTheCallerKeepsTheRecord) {
    auto first = std::make_shared<KeepingSink>();
    auto second = std::make_shared<KeepingSink>();
    // One target comes from the constructor and one from AddSink, so both ways of adding a target
    // are used.
    MultiSink sink({first});
    sink.AddSink(second);

    std::unique_ptr<StatsBase> record = std::make_unique<Sample>(7);
    sink.pushStat(record);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(first->kept.size(), 1u);
    ASSERT_EQ(second->kept.size(), 1u);
    // These are three distinct objects: each target's copy and the caller's record.
    EXPECT_NE(first->kept[0].get(), second->kept[0].get());
    EXPECT_NE(first->kept[0].get(), record.get());
    // Changing one copy must leave the other copy and the original at 7.
    static_cast<Sample&>(*first->kept[0]).value = 1;
    EXPECT_EQ(static_cast<Sample&>(*second->kept[0]).value, 7);
    EXPECT_EQ(static_cast<Sample&>(*record).value, 7);
}

}  // namespace
