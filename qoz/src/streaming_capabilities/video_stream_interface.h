// What a video channel tells about its stream. The video channel calls it on
// its engine thread; the base does nothing.
#pragma once

#include <cstdint>

class VideoStreamInterface {
  public:
    virtual ~VideoStreamInterface() = default;
    // A complete frame showed a new format (codec, size or frame rate).
    virtual void OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float frameRate) {
        (void)width;
        (void)height;
        (void)codec;
        (void)frameRate;
    }
    // The channel stopped.
    virtual void OnStreamStopped() {}
};
