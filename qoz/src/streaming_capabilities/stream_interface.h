// The adapter a video channel reports through: each notification becomes an
// engine event posted to the event loop, so that the application handles it
// on the main thread. Called on the video channel's engine thread; posting
// is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "events/event_loop_abstract.h"
#include "streaming_capabilities/video_stream_interface.h"

class StreamInterface : public VideoStreamInterface {
  public:
    StreamInterface(const std::shared_ptr<EventLoopAbstract>& loop, int32_t clientId, uint8_t outputId);

    // Posts KestroVideoChannelFormatChangedEvent.
    void OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float frameRate) override;
    // Posts KestroVideoChannelStoppedEvent.
    void OnStreamStopped() override;

  private:
    void Post(KestroEvent event);

    const int32_t clientId;
    const uint8_t outputId;
    const std::shared_ptr<EventLoopAbstract> loop;
};
