// The rendering engine of one window as the application owns it. The video
// pipeline implements this port; tests use a fake. Main thread.
#pragma once

#include <cstdint>

namespace QOZ {

class RenderingEnginePort {
  public:
    virtual ~RenderingEnginePort() = default;
    // Negative on failure.
    virtual int32_t Init() = 0;
    virtual void Stop() = 0;
};

}  // namespace QOZ
