/*
 * Translates SDL pointer events into engine mouse and window events, posting them through the post
 * hook and mapping SDL window ids through the windowIdOf hook. Handle drops events synthesized
 * from touch and events for windows the hook does not know, yet still returns true for them. Only
 * event types it does not handle return false. The relative flag, which the owner sets before each
 * event, decides whether motion and button events carry positions. ButtonIndex and WheelAmount are
 * static helpers for the button numbering and the wheel scaling.
 */
#include "linux/mouse_capture.h"

#include <cmath>

namespace QOZ {

// For example, SDL_BUTTON_X1 gives 3. Any other button number gives -1, and Handle then drops the
// event.
int MouseCapture::ButtonIndex(uint8_t sdlButton) {
    switch (sdlButton) {
        case SDL_BUTTON_LEFT:
            return 0;
        case SDL_BUTTON_RIGHT:
            return 1;
        case SDL_BUTTON_MIDDLE:
            return 2;
        case SDL_BUTTON_X1:
            return 3;
        case SDL_BUTTON_X2:
            return 4;
        default:
            return -1;
    }
}

double MouseCapture::WheelAmount(float amount, bool precise) {
    if (precise) {
        // For example, a smooth amount of 0.5 gives 7.5.
        return static_cast<double>(amount) * kPreciseScale;
    }
    // Away from zero: a partial click still counts as one.
    const double rounded = amount > 0.0f ? std::ceil(amount) : std::floor(amount);
    // For example, -0.3 rounds to -1 and gives -120, and 2 gives 240. Zero stays 0 because
    // floor(0) is 0.
    return rounded * kWheelClick;
}

bool MouseCapture::Handle(const SDL_Event& event) {
    switch (event.type) {
        case SDL_MOUSEMOTION: {
            // SDL_TOUCH_MOUSEID marks mouse events that SDL synthesized from touch. They are
            // consumed without posting anything.
            if (event.motion.which == SDL_TOUCH_MOUSEID) {
                return true;
            }
            const int32_t windowId = WindowId(event.motion.windowID);
            // -1 from the hook means the window is not ours. Without a hook, WindowId gives 0, so
            // the event goes through.
            if (windowId < 0) {
                return true;
            }
            KestroMouseMotionEvent motion;
            motion.windowId = windowId;
            if (relative) {
                // A relative report with no movement on either axis posts nothing.
                if (event.motion.xrel == 0 && event.motion.yrel == 0) {
                    return true;
                }
                motion.motion = MouseRelativeMotion{event.motion.xrel, event.motion.yrel};
            } else {
                // Only the low 16 bits are kept. For example, x = 70000 becomes 4464, and x = -1
                // becomes 65535.
                motion.motion = MouseAbsoluteMotion{static_cast<uint32_t>(event.motion.x) & 0xFFFF,
                                                    static_cast<uint32_t>(event.motion.y) & 0xFFFF};
            }
            Post(KestroEvent{KestroMouseEvents{motion}});
            return true;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (event.button.which == SDL_TOUCH_MOUSEID) {
                return true;
            }
            const int index = ButtonIndex(event.button.button);
            const int32_t windowId = WindowId(event.button.windowID);
            // Both an unknown button and an unknown window drop the event.
            if (index < 0 || windowId < 0) {
                return true;
            }
            KestroMouseButtonEvent button;
            // In relative mode the event is marked as having no position, although x and y are
            // still copied.
            button.positionKind = relative ? KestroMouseButtonEvent::kNoPosition : KestroMouseButtonEvent::kWindowPosition;
            button.button = static_cast<uint8_t>(index);
            button.pressed = event.type == SDL_MOUSEBUTTONDOWN;
            button.source = 1;
            button.x = event.button.x;
            button.y = event.button.y;
            button.windowId = windowId;
            Post(KestroEvent{KestroMouseEvents{button}});
            return true;
        }
        case SDL_MOUSEWHEEL: {
            if (event.wheel.which == SDL_TOUCH_MOUSEID) {
                return true;
            }
            // A flipped wheel negates both axes. For example, preciseY 1 with a whole-click device
            // becomes -120.
            const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            // SDL reports whole clicks from an X server's wheel; a fractional
            // amount comes from a smooth-scrolling device.
            const bool precise = event.wheel.preciseX != std::trunc(event.wheel.preciseX) ||
                                 event.wheel.preciseY != std::trunc(event.wheel.preciseY);
            // One precise flag covers both axes. With preciseX 0.5 and preciseY 1, both are scaled
            // as smooth amounts, giving 7.5 and 15.
            const double dx = WheelAmount(event.wheel.preciseX * flip, precise);
            const double dy = WheelAmount(event.wheel.preciseY * flip, precise);
            KestroMouseWheelEvent wheel;
            if (hooks.shiftHeld && hooks.shiftHeld()) {
                wheel.horizontal = 0.0;
                wheel.vertical = dx;
            } else {
                wheel.horizontal = dx;
                wheel.vertical = dy;
            }
            // Wheel events carry window id 0 whichever SDL window they came from.
            wheel.windowId = 0;
            Post(KestroEvent{KestroMouseEvents{wheel}});
            return true;
        }
        case SDL_WINDOWEVENT: {
            if (event.window.event != SDL_WINDOWEVENT_ENTER && event.window.event != SDL_WINDOWEVENT_LEAVE) {
                // Other window events return false, so the caller treats them as not pointer
                // events.
                return false;
            }
            const int32_t windowId = WindowId(event.window.windowID);
            if (windowId < 0) {
                return true;
            }
            KestroWindowEvent window;
            window.kind = static_cast<uint16_t>(event.window.event == SDL_WINDOWEVENT_ENTER ? WindowEventKind::MouseEntered
                                                                                           : WindowEventKind::MouseLeft);
            window.windowId = windowId;
            Post(KestroEvent{KestroWindowEvents{window}});
            return true;
        }
        default:
            return false;
    }
}

}  // namespace QOZ
