#pragma once

#include <cstdint>
#include <memory>

class StatsSink;

// Base of every statistics record handed to a stats sink. Records are owned
// through owning pointers to their StatsBase part. Time points are
// steady-clock nanoseconds and wall clocks system-clock microseconds since
// the Unix epoch; 0 means not set.
class StatsBase {
  public:
    virtual ~StatsBase() = default;

    // A new record of the same most-derived type carrying a copy of every
    // field of every part (the sink pointer included), owned by the caller.
    // A fan-out sink gives each of its targets its own copy this way.
    virtual std::unique_ptr<StatsBase> clone() const = 0;

    int32_t index = 0;
    int64_t created = 0;
    int64_t finished = 0;
    int64_t createdWallClock = 0;
    int64_t finishedWallClock = 0;
    // Receives the record when it is committed; empty once committed.
    std::shared_ptr<StatsSink> sink;

  protected:
    StatsBase() = default;
    StatsBase(const StatsBase&) = default;
    StatsBase& operator=(const StatsBase&) = default;
};

// The source of records of type T, one per frame. createStats runs on the
// one producing thread of its builder.
template <typename T>
class StatsBuilder {
  public:
    virtual ~StatsBuilder() = default;
    virtual std::unique_ptr<T> createStats() = 0;
};

// Steady-clock nanoseconds and system-clock microseconds, now.
int64_t StatsSteadyNowNs();
int64_t StatsWallNowUs();

// Commits a record its pipeline is done with: when it has a sink, stamps the
// finished time points, detaches the sink and pushes the record into it; the
// record is destroyed unless the sink took it. Any thread.
void CommitStats(std::unique_ptr<StatsBase>& record);
