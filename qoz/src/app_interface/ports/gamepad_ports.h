// Game pads as the application uses them: the joystick proxy (local pads),
// the gamepad-to-mouse unit and the shortcut manager. The input issue
// implements these ports; tests use fakes. Main thread.
#pragma once

#include <cstdint>

namespace QOZ {

class JoystickProxyPort {
  public:
    virtual ~JoystickProxyPort() = default;
};

class GamepadToMousePort {
  public:
    virtual ~GamepadToMousePort() = default;
    virtual bool IsEnabled() const = 0;
    // Flips the mode; the new one.
    virtual bool Toggle() = 0;
};

class ShortcutManagerPort {
  public:
    virtual ~ShortcutManagerPort() = default;
    virtual void Clear() = 0;
};

}  // namespace QOZ
