/*
 * Keeps the transport of each of the eight stream types in its own field. Of maps a StreamType to
 * that field, and Get reads through it. The profile conversion starts from the UDP/TCP defaults
 * and overrides only what the reliability profile changes, and it fills the set of streams that
 * readiness does not wait for.
 */
#include "client/streaming_config.h"

#include "logger/logger.h"

namespace QOZ {

// Returns a pointer to the member, so a caller can also set a stream's transport. Any value
// outside the eight cases gives null.
ChannelType* StreamingConfig::Of(StreamType type) {
    switch (type) {
        case StreamType::VIDEO: return &video;
        case StreamType::MICRO: return &audioIn;
        case StreamType::AUDIO: return &audioOut;
        case StreamType::INPUT: return &input;
        case StreamType::CURSOR: return &cursor;
        case StreamType::FILETRANSFER: return &fileTransfer;
        case StreamType::CONTROLLER: return &gamepad;
        case StreamType::CLIPBOARD: return &clipboard;
        default: return nullptr;
    }
}

ChannelType StreamingConfig::Get(StreamType type) const {
    // Reuses the switch in Of and only reads through the pointer. An unknown type gives UNDEFINED,
    // not a default transport.
    auto* field = const_cast<StreamingConfig*>(this)->Of(type);
    return field ? *field : ChannelType::UNDEFINED;
}

const std::set<StreamType>& OptionalStreamTypes() {
    // A function-local static built on the first call; later calls return the same set.
    static const std::set<StreamType> optional{StreamType::FILETRANSFER};
    return optional;
}

StreamingConfig GetStreamingConfigFromProfile(StreamingProfile profile) {
    StreamingConfig config;
    config.optionalStreams = OptionalStreamTypes();
    // Reliability moves video, audio out and input to TCP. Microphone and gamepad stay on UDP, and
    // cursor, file transfer and clipboard were already TCP.
    if (profile == StreamingProfile::Reliability) {
        config.video = ChannelType::TCP;
        config.audioOut = ChannelType::TCP;
        config.input = ChannelType::TCP;
        return config;
    }
    // Speed is exactly the defaults. Any other value is logged and gets the same defaults.
    if (profile != StreamingProfile::Speed) {
        KLOG_WARN("StreamingProfile '{}' can't be converted to a StreamingConfig", static_cast<int>(profile));
        KLOG_WARN("Fallback to default streaming profile");
    }
    return config;
}

}  // namespace QOZ
