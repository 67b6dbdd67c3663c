// The rendering engine of one window as the application owns it. The video
// pipeline implements this port; tests use a fake. Main thread.
#pragma once

#include <cstdint>
#include <memory>

class VideoRenderer;

namespace QOZ {
class LayoutRenderer;
}  // namespace QOZ

namespace QOZ {

class RenderingEnginePort {
  public:
    virtual ~RenderingEnginePort() = default;
    // Negative on failure.
    virtual int32_t Init() = 0;
    virtual void Stop() = 0;
    // The window's renderer, handed to the session client for its video.
    virtual std::shared_ptr<VideoRenderer> GetRenderer() = 0;
    // What the window's composition manager places the streams' painters on.
    virtual std::shared_ptr<LayoutRenderer> GetLayoutRenderer() = 0;
};

}  // namespace QOZ
