// What a window's renderer tells the engine, as engine events: its frame
// metrics, a request to make it again and a fatal error, each carrying the
// window. The rendering engine and the renderer call it from the
// "VideoRendering" thread; posting is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "events/event_loop_abstract.h"
#include "video/src/video_renderer_interface.h"

namespace QOZ {

class RendererInterface : public VideoRendererInterface {
  public:
    // `eventLoop` may be empty: metrics are then dropped and failures logged.
    RendererInterface(int32_t windowId, std::shared_ptr<EventLoopAbstract> eventLoop);
    ~RendererInterface() override = default;

    // Average frame time (ms) and frames per second.
    virtual void OnRendererStats(uint64_t duration, int32_t fps);
    void OnRendererRequireRecreate() override;
    void OnRendererFatalError() override;

    void ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) override;

    int32_t GetWindowId() const { return windowId; }

  private:
    int32_t windowId;
    std::shared_ptr<EventLoopAbstract> eventLoop;
};

}  // namespace QOZ
