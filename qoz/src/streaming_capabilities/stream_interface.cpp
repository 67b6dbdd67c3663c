/*
 * Turns a video channel's format-change and stop notifications into engine events carrying this
 * stream's client and output ids, and posts them to the event loop.
 */
#include "streaming_capabilities/stream_interface.h"

#include <utility>

#include "logger/logger.h"

StreamInterface::StreamInterface(const std::shared_ptr<EventLoopAbstract>& loop, int32_t clientId,
                                 uint8_t outputId)
    : clientId(clientId), outputId(outputId), loop(loop) {}

void StreamInterface::OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float frameRate) {
    Post(MakeKestroEvent(
        KestroVideoChannelFormatChangedEvent{clientId, outputId, codec, width, height, 0.0f, frameRate, 0}));
}

void StreamInterface::OnStreamStopped() {
    Post(MakeKestroEvent(KestroVideoChannelStoppedEvent{clientId, outputId, 0}));
}

void StreamInterface::Post(KestroEvent event) {
    // Without a loop, the event is logged and dropped instead of posted.
    if (!loop) {
        KLOG_ERROR("Video stream of client {} output {} has no event loop, event dropped", clientId,
                   outputId);
        return;
    }
    loop->PostEvent(event);
}
