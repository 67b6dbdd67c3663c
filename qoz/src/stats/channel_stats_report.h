#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats/stats_histogram.h"

namespace QOZ {

// One tick's summary of a media channel's frame timings, posted with
// KestroClientChannelStatsEvent and turned into distribution metrics.
struct ChannelStatsReport {
    static constexpr int32_t kSession = 1;  // the consumer's whole life so far
    static constexpr int32_t kPeriod = 2;   // this tick's records

    std::string name;  // "audio_out" or "video"
    int32_t kind = kPeriod;
    int64_t start = 0;  // wall-clock microseconds
    int64_t end = 0;
    std::vector<std::string> histogramNames;
    std::vector<StatsHistogram::Summary> summaries;  // one per histogram name, same order
};

}  // namespace QOZ
