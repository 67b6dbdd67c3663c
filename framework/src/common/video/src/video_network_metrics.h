#pragma once

#include <array>
#include <cstdint>

// What a video channel reports about its network: the channel's own counters
// and, on UDP, the bitrate estimator's eleven totals.
struct VideoNetworkMetrics {
    static constexpr std::int32_t kKindUdp = 1;
    static constexpr std::int32_t kKindTcp = 2;

    struct Video {
        std::uint64_t queueFull = 0;
        std::uint64_t queueFilling = 0;
        double queueSizeAverage = 0.0;
        std::uint64_t idrRequests = 0;
        std::uint64_t idrRequestDurationMs = 0;
        std::uint64_t receivedFrames = 0;
        std::int64_t latencyUs = 0;
    };

    std::int32_t kind = 0;
    Video video;
    // "received video packets" to "true expected packets", in that order.
    std::array<std::uint64_t, 11> estimator{};
};

// newer - older for one channel: counters and averages subtracted, the latency
// and the kind from the newer record.
VideoNetworkMetrics SubtractNetworkMetrics(const VideoNetworkMetrics& newer, const VideoNetworkMetrics& older);
