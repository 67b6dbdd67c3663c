// Group 23: video channels, decoders and renderers.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "events/event_common.h"

// Only declared here: the events hold it through shared_ptr, which needs no full definition.
class VideoHeaderExtension;

struct KestroVideoChannelFormatChangedEvent {
    // Every client-bound event of this group defaults clientId to -1, while the window-bound ones
    // default windowId to 0.
    int32_t clientId = -1;
    uint8_t outputId = 0;
    int32_t codec = 0;  // a VideoCodecEnum value
    uint64_t width = 0;
    uint64_t height = 0;
    float unused = 0.0f;  // always 0
    float frameRate = 0.0f;
    uint64_t timestamp = 0;
};

struct KestroVideoChannelNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint8_t outputId = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoChannelStartedEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;
};

struct KestroVideoChannelStoppedEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoConfigurationNotSupportedEvent {
    // Values for the source field; they tell which side refused the configuration, and so how
    // codec is to be read.
    static constexpr int32_t kSourceDecoder = 0;
    static constexpr int32_t kSourceStreamer = 1;

    int32_t clientId = -1;
    int32_t source = kSourceDecoder;
    // From a decoder the refused VideoCodecEnum value (0: the resolution is
    // refused); from the client a display-configuration status.
    int32_t codec = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint8_t outputId = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoDecoderExtensionsReceivedEvent {
    int32_t clientId = -1;
    uint64_t outputId = 0;  // handed to the observers with the tracking data
    // Copying the event copies only the pointers, so every copy shares the same extension objects.
    std::vector<std::shared_ptr<VideoHeaderExtension>> extensions;
    uint64_t timestamp = 0;
};

struct KestroVideoDecoderFatalErrorEvent {
    int32_t clientId = -1;
    uint64_t timestamp = 0;
};

struct KestroVideoDecoderInitFailedEvent {
    int32_t clientId = -1;
    uint64_t timestamp = 0;
};

struct KestroVideoDecoderQueueFullEvent {
    // windowMs starts at kWindowMs, so an event built with {} reports a 2000 ms window;
    // KestroVideoDecoderTooSlowEvent has no such constant and defaults its window to 0.
    static constexpr uint64_t kWindowMs = 2000;

    int32_t clientId = -1;
    uint64_t windowMs = kWindowMs;
    uint64_t count = 0;
    float currentFrameRate = 0.0f;
    float recommendedFrameRate = 0.0f;
};

struct KestroVideoDecoderRequiresIFrameEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;
};

struct KestroVideoDecoderStatsEvent {
    int32_t clientId = -1;
    uint64_t value = 0;
    uint32_t count = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoDecoderTooSlowEvent {
    int32_t clientId = -1;
    uint64_t windowMs = 0;
    uint64_t count = 0;
    uint64_t average = 0;
    uint64_t maximum = 0;
    float currentFrameRate = 0.0f;
    float recommendedFrameRate = 0.0f;
};

// The file reader has no further frame; frameCount frames were read.
struct KestroVideoFileReaderEofEvent {
    uint64_t frameCount = 0;
};

struct KestroVideoPainterStartEvent {
    int32_t value = 0;
};

struct KestroVideoPainterStopEvent {
    int32_t value = 0;
};

struct KestroVideoRendererFatalErrorEvent {
    // Renderer events are keyed by a window id rather than a client id.
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoRendererRequestedEvent {
    int32_t clientId = -1;
    uint8_t outputId = 0;  // with the client id, the stream id
};

struct KestroVideoRendererRequireRecreateEvent {
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

struct KestroVideoRendererStatsEvent {
    int32_t windowId = 0;
    uint64_t duration = 0;
    uint32_t fps = 0;
    uint64_t timestamp = 0;
};

// The last of the 20 alternatives of KestroVideoEvents, at position 19, which the layout test
// pins; adding or removing any event of this group also means changing the size 20 in the test's
// kGroupSizes.
struct KestroVideoRenderingStartEvent {
    int32_t clientId = -1;
    uint8_t flag = 0;
    uint64_t timestamp = 0;
};

using KestroVideoEvents =
    std::variant<KestroVideoChannelFormatChangedEvent, KestroVideoChannelNotifyEvent, KestroVideoChannelStartedEvent,
                 KestroVideoChannelStoppedEvent, KestroVideoConfigurationNotSupportedEvent,
                 KestroVideoDecoderExtensionsReceivedEvent, KestroVideoDecoderFatalErrorEvent,
                 KestroVideoDecoderInitFailedEvent, KestroVideoDecoderQueueFullEvent,
                 KestroVideoDecoderRequiresIFrameEvent, KestroVideoDecoderStatsEvent, KestroVideoDecoderTooSlowEvent,
                 KestroVideoFileReaderEofEvent, KestroVideoPainterStartEvent, KestroVideoPainterStopEvent,
                 KestroVideoRendererFatalErrorEvent, KestroVideoRendererRequestedEvent,
                 KestroVideoRendererRequireRecreateEvent, KestroVideoRendererStatsEvent,
                 KestroVideoRenderingStartEvent>;
