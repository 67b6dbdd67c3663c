// Game pads as the application uses them: the joystick proxy (local pads),
// the gamepad-to-mouse unit and the shortcut manager. The input issue
// implements these ports; tests use fakes. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "events/input_events.h"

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

class GamepadShortcut;
class KeyboardShortcut;

class ShortcutManagerPort {
  public:
    virtual ~ShortcutManagerPort() = default;
    // 0, or -1886 / -1883 / -1882 when the id or the combination is taken.
    virtual int32_t Add(const std::shared_ptr<GamepadShortcut>& shortcut) = 0;
    virtual int32_t Add(const std::shared_ptr<KeyboardShortcut>& shortcut) = 0;
    // True when a shortcut was removed.
    virtual bool Remove(uint64_t shortcutId) = 0;
    virtual void Clear() = 0;
    // The id of the shortcut the key completes, or -1885 when none.
    virtual int64_t Process(const KestroKeyboardEvent& event) = 0;
    // Forgets the keys already seen (the focus moved).
    virtual void ResetProcessed() = 0;
};

}  // namespace QOZ
