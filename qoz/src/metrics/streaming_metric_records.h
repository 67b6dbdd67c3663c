// The figures of one streaming connection as the streaming metric sink reads
// them: network counters of the video and audio-out channels, pipeline
// counters, dynamic-quality figures and the client's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "client_role/client_role.h"

namespace QOZ {

// ChannelType values the sink names: 1 UDP, 2 TCP, 4 QUIC.
inline constexpr int32_t kChannelTypeUdp = 1;
inline constexpr int32_t kChannelTypeTcp = 2;
inline constexpr int32_t kChannelTypeQuic = 4;

struct VideoNetworkMetrics {
    int32_t channelType = 0;
    uint64_t queueFull = 0;
    uint64_t queueFilling = 0;
    double queueSizeAvg = 0.0;
    uint64_t idrRequest = 0;
    uint64_t unused1 = 0;
    uint64_t receivedFrames = 0;
    uint64_t unused2 = 0;
    // UDP channels only.
    uint64_t receivedPackets = 0;
    uint64_t timestampDeltaCount = 0;
    uint64_t requiredPackets = 0;
    uint64_t resentPackets = 0;
    uint64_t fullFrameResend = 0;
    uint64_t partialFrameResend = 0;
    uint64_t uniqueChunkResend = 0;
    uint64_t timestampDeltaSum = 0;
    uint64_t unused3 = 0;
    uint64_t detectedMissingPackets = 0;
    uint64_t expectedPackets = 0;
};

struct VideoPipelineMetrics {
    uint64_t decodedFrames = 0;
    uint64_t presentedFrames = 0;
};

struct DynamicQualityMetrics {
    double stabilisationFactorMean = 0.0;
};

struct AudioOutNetworkMetrics {
    int32_t channelType = 0;
    uint64_t receivedFrames = 0;
    uint64_t receivedPackets = 0;  // UDP only
    uint64_t droppedPackets = 0;   // UDP only
};

struct AudioOutPipelineMetrics {
    uint64_t presentedSamples = 0;
    uint64_t presentedSilencedSamples = 0;
    uint32_t rotatedBuffer = 0;
};

// What the "streamer_configuration" metric reads of the client's configuration.
struct StreamingClientConfig {
    ClientRole role{false, std::uint16_t{0}};
    int32_t codec = 0;  // VideoCodecEnum: 0 Undefined, 1 Default, 2 H264, 3 H265, 4 AV1
    uint32_t bitrate = 0;
    float controlRate = 0.0f;
    std::string resolution;
    int32_t videoChannel = 0;
    int32_t audioInChannel = 0;
    int32_t audioOutChannel = 0;
    int32_t inputChannel = 0;
    int32_t cursorChannel = 0;
    int32_t controllerChannel = 0;
    int32_t clipboardChannel = 0;
};

}  // namespace QOZ
