/*
 * Checks CommitStats through a MultiSink with two keeping targets, and checks that a record
 * without a sink is not touched.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stats/stats_base.h"
#include "stats/stats_sink.h"

namespace {

// A record type with one extra field, cloned by copying the whole object.
struct Record : StatsBase {
    int payload = 0;
    std::unique_ptr<StatsBase> clone() const override { return std::make_unique<Record>(*this); }
};

// Keeps what it is given.
struct Keeper : StatsSink {
    void pushStat(std::unique_ptr<StatsBase>& record) override { kept.push_back(std::move(record)); }
    std::vector<std::unique_ptr<StatsBase>> kept;
};

TEST(StatsCommitTest, CommitStampsDetachesAndFansOutCopies) {
    auto multi = std::make_shared<MultiSink>();
    auto a = std::make_shared<Keeper>();
    auto b = std::make_shared<Keeper>();
    multi->AddSink(a);
    multi->AddSink(b);
    auto record = std::make_unique<Record>();
    record->payload = 7;
    record->created = 1;
    record->sink = multi;
    // CommitStats takes an owning pointer to the base part, so the record is moved into one.
    std::unique_ptr<StatsBase> base = std::move(record);
    CommitStats(base);
    // The MultiSink keeps no copy, so the original is destroyed and the pointer reset.
    EXPECT_EQ(base, nullptr);
    for (const auto& keeper : {a, b}) {
        ASSERT_EQ(keeper->kept.size(), 1u);
        auto* copy = dynamic_cast<Record*>(keeper->kept[0].get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->payload, 7);
        EXPECT_GT(copy->finished, 0);
        EXPECT_GT(copy->finishedWallClock, 0);
        EXPECT_EQ(copy->sink, nullptr);  // detached before the copies were made
    }
    // Only the test's own reference remains, because the record's sink pointer was moved out and
    // the local copy inside CommitStats has gone out of scope.
    EXPECT_EQ(multi.use_count(), 1);
}

TEST(StatsCommitTest, RecordWithoutSinkIsLeftAlone) {
    std::unique_ptr<StatsBase> base = std::make_unique<Record>();
    CommitStats(base);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->finished, 0);
}

}  // namespace
