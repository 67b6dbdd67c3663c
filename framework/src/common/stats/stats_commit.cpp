/*
 * Reads the two clocks that stamp records, and commits a finished record by stamping it and
 * handing it to the sink it carries.
 */
#include <chrono>
#include <utility>

#include "stats/stats_base.h"
#include "stats/stats_sink.h"

int64_t StatsSteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t StatsWallNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CommitStats(std::unique_ptr<StatsBase>& record) {
    if (!record || !record->sink) {
        return;
    }
    record->finished = StatsSteadyNowNs();
    record->finishedWallClock = StatsWallNowUs();
    // The sink is moved out before the push, so the record the sink receives, and any clone it
    // makes, carries no sink pointer.
    std::shared_ptr<StatsSink> sink = std::move(record->sink);
    record->sink.reset();
    sink->pushStat(record);
    record.reset();
}
