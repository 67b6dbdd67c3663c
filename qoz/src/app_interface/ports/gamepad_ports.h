// Game pads as the application uses them: the joystick proxy (local pads),
// the gamepad-to-mouse unit and the shortcut manager. The input issue
// implements these ports; tests use fakes. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include <array>

#include "app_interface/notification_values.h"
#include "events/input_events.h"

namespace QOZ {

// The local pads: local ids 1 to 4, given on plug and taken back on unplug.
class JoystickProxyPort {
  public:
    virtual ~JoystickProxyPort() = default;
    // Registers the pad and fills its description; 0, -1897 already
    // plugged, -1929 unknown backend, -1898 no id left.
    virtual int32_t OnGamepadPlugged(uint16_t padKey, GamepadData& description) = 0;
    // Frees the pad's id; -1931 when the pad is not known.
    virtual int32_t RemoveGamepad(uint16_t padKey, uint8_t& localId) = 0;
    // -1931 when the pad is not known.
    virtual int32_t GetGamepadId(uint16_t padKey, uint8_t& localId) = 0;
    virtual void SetVibration(uint8_t localId, uint8_t first, uint8_t second) = 0;
    virtual void SetHaptic(uint8_t localId, int64_t value, const std::array<int64_t, 3>& pulse) = 0;
};

// Pad input steering the mouse while enabled.
class GamepadToMousePort {
  public:
    virtual ~GamepadToMousePort() = default;
    virtual bool IsEnabled() const = 0;
    // Flips the mode; the new one.
    virtual bool Toggle() = 0;
    // True when the emulation consumed the event.
    virtual bool OnButton(const KestroGamepadButtonEvent& event) = 0;
    virtual bool OnAxis(const KestroGamepadAxisEvent& event) = 0;
    virtual bool OnHat(const KestroGamepadHatEvent& event) = 0;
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
    // The id of the gamepad shortcut the pressed buttons complete, or -1885.
    virtual int64_t ProcessGamepad(const KestroGamepadButtonEvent& event, uint8_t padId) = 0;
    // Forgets the keys already seen (the focus moved).
    virtual void ResetProcessed() = 0;
};

}  // namespace QOZ
