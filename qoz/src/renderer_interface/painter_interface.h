// The observer handed to every painter the video pipeline asks the platform
// for. It keeps the engine's loop for the painter's lifetime; the start and
// stop notifications have nothing to do here. Painter's thread.
#pragma once

#include <memory>

#include "events/event_loop_abstract.h"
#include "video/src/video_painter_interface.h"

namespace QOZ {

class PainterInterface : public VideoPainterInterface {
  public:
    explicit PainterInterface(std::shared_ptr<EventLoopAbstract> eventLoop)
        : eventLoop(std::move(eventLoop)) {}
    ~PainterInterface() override = default;

    void OnPainterStart() override {}
    void OnPainterStop() override {}

  private:
    std::shared_ptr<EventLoopAbstract> eventLoop;
};

}  // namespace QOZ
