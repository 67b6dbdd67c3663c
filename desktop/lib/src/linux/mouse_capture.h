// Turns the local pointer into the engine's mouse events: absolute
// positions in view points (top-left origin), or, in relative mode, SDL's
// relative motion with each event one whole report (both axes together, so
// a horizontal move never waits for a vertical one); buttons left, right,
// middle, back, forward as 0 to 4; wheel clicks as multiples of 120 (the
// X server's wheel is not precise). Main thread only.
#pragma once

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <functional>

#include "events/kestro_event.h"

namespace QOZ {

class MouseCapture {
  public:
    // One wheel click.
    static constexpr double kWheelClick = 120.0;
    // Precise (smooth) scrolling amounts are scaled by this.
    static constexpr double kPreciseScale = 15.0;

    struct Hooks {
        std::function<void(const KestroEvent&)> post;
        // The engine's window id of an SDL window id (-1 when not ours).
        std::function<int32_t(uint32_t sdlWindowId)> windowIdOf;
        // Shift held (a vertical wheel then scrolls horizontally).
        std::function<bool()> shiftHeld;
    };

    explicit MouseCapture(Hooks hooks) : hooks(std::move(hooks)) {}

    void SetRelative(bool relative) { this->relative = relative; }
    bool IsRelative() const { return relative; }

    // Motion, buttons, wheel and the window's enter/leave; other events are
    // left alone. Returns true when the event was a pointer event.
    bool Handle(const SDL_Event& event);

    // SDL button number to the engine's index; -1 for a button it has none for.
    static int ButtonIndex(uint8_t sdlButton);
    // One wheel amount, scaled as the engine expects it.
    static double WheelAmount(float amount, bool precise);

  private:
    void Post(const KestroEvent& event) {
        if (hooks.post) {
            hooks.post(event);
        }
    }
    int32_t WindowId(uint32_t sdlWindowId) const { return hooks.windowIdOf ? hooks.windowIdOf(sdlWindowId) : 0; }

    Hooks hooks;
    bool relative = false;
};

}  // namespace QOZ
