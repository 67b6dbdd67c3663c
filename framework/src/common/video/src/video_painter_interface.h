#pragma once

// What a painter tells the engine when it starts and stops showing its
// stream. Painter's thread.
class VideoPainterInterface {
  public:
    virtual ~VideoPainterInterface() = default;
    virtual void OnPainterStart() = 0;
    virtual void OnPainterStop() = 0;
};
