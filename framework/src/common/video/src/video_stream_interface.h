// What a video source tells about its stream. The video channel calls it on
// its engine thread, the file reader on its reader thread; the base does
// nothing.
#pragma once

#include <cstdint>

class VideoStreamInterface {
  public:
    virtual ~VideoStreamInterface() = default;
    // A key frame showed a new format (codec, size or frame rate).
    virtual void OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float frameRate) {
        (void)width;
        (void)height;
        (void)codec;
        (void)frameRate;
    }
    // The source stopped.
    virtual void OnStreamStopped() {}
};
