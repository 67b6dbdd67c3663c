// The transport chosen for each of the eight streams, derived from the
// streaming profile, plus the streams that are optional for readiness.
// A plain value: owner's thread (the main thread).
#pragma once

#include <set>

#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/stream_type.h"
#include "values/streaming_profile.h"

namespace QOZ {

struct StreamingConfig {
    ChannelType video = ChannelType::UDP;
    ChannelType audioIn = ChannelType::UDP;
    ChannelType audioOut = ChannelType::UDP;
    ChannelType input = ChannelType::UDP;
    ChannelType cursor = ChannelType::TCP;
    ChannelType fileTransfer = ChannelType::TCP;
    ChannelType gamepad = ChannelType::UDP;
    ChannelType clipboard = ChannelType::TCP;
    std::set<StreamType> optionalStreams;

    // The field of a stream type; null for a value that names no stream.
    ChannelType* Of(StreamType type);
    ChannelType Get(StreamType type) const;
};

// The streams readiness never waits for: file transfer only. Built once.
const std::set<StreamType>& OptionalStreamTypes();

// Speed (1) and reliability (2) map to their tables; any other profile logs
// two warnings and falls back to speed.
StreamingConfig GetStreamingConfigFromProfile(StreamingProfile profile);

}  // namespace QOZ
