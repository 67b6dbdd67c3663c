// Turns the local keyboard into the engine's keyboard events: every key
// transition becomes a KestroKeyboardEvent with the reference keyboard's
// virtual key and scan code (keyboard_tables.h). Modifier keys arrive as
// device flags and are sent as the transitions of their own keys; Caps Lock
// is one whole stroke per change of its state. The left Super (Windows)
// key is held back: it is sent just before the next key, or as a whole
// stroke 20 ms after it comes up, so that a desktop shortcut using it does
// not leave a stray Windows key on the remote side. Main thread only.
#pragma once

#include <SDL2/SDL_events.h>

#include <array>
#include <cstdint>
#include <functional>

#include "events/kestro_event.h"

namespace QOZ {

class KeyboardCapture {
  public:
    // Device modifier flags (one bit per physical modifier key).
    static constexpr uint32_t kLeftControl = 0x1;
    static constexpr uint32_t kLeftShift = 0x2;
    static constexpr uint32_t kRightShift = 0x4;
    static constexpr uint32_t kLeftCommand = 0x8;
    static constexpr uint32_t kRightCommand = 0x10;
    static constexpr uint32_t kLeftAlt = 0x20;
    static constexpr uint32_t kRightAlt = 0x40;
    static constexpr uint32_t kRightControl = 0x2000;
    static constexpr uint32_t kCapsLock = 0x10000;
    static constexpr uint32_t kNumericPad = 0x200000;
    // The Windows key's release follows its key-up after this delay.
    static constexpr uint32_t kWindowsKeyReleaseDelayMs = 20;

    struct Hooks {
        // Posts one event to the application (the front end's event road).
        std::function<void(const KestroEvent&)> post;
        // Runs the task on the main thread after the delay.
        std::function<void(std::function<void()>, uint32_t delayMs)> later;
        // The application is active (it has the keyboard).
        std::function<bool()> isActive;
        // The keyboard state's bookkeeping of each transition; may be empty.
        std::function<void(uint8_t virtualKey, bool pressed)> trackKey;
    };

    explicit KeyboardCapture(Hooks hooks);

    void KeyDown(uint8_t keyCode);
    void KeyUp(uint8_t keyCode);
    void FlagsChanged(uint32_t flags);
    // A keyboard flush drops a Windows-key press still held back.
    void SetFlushingKeyboard(bool flushing);
    void SetCommandLongPressed(bool pressed) { commandLongPressed = pressed; }

    // One SDL key event: modifiers become flags, other keys transitions.
    void HandleSdlKey(const SDL_KeyboardEvent& event);

    // The virtual-key table in force (layout keys follow the layout).
    const std::array<uint8_t, 256>& VirtualKeys() const { return virtualKeys; }
    // Rewrites the layout keys from the pristine table: `character` gives
    // the unshifted character of a key code in the current layout (0: none).
    void UpdateKeymapLayout(const std::function<uint32_t(uint8_t keyCode)>& character);
    // The same from SDL's current keymap (at start and on SDL_KEYMAPCHANGED).
    void UpdateKeymapLayoutFromSdl();

  private:
    void SendKeyCode(uint8_t keyCode, bool pressed);
    void SendWindowsKey(uint16_t scanCode, uint8_t virtualKey, bool pressed);
    void SendCmdUp();

    Hooks hooks;
    std::array<uint8_t, 256> virtualKeys;
    uint32_t lastFlags = 0;
    uint32_t sdlFlags = 0;
    bool wantsToSendCommandKey = false;
    bool commandLongPressed = false;
    bool windowsKeyDown = false;  // a Windows-key press reached the engine
};

// The Windows virtual key of an upper-case character, 0 when none is
// assigned to it (letters, digits and the OEM punctuation keys).
uint8_t VirtualKeyOfCharacter(uint32_t upperCase);

}  // namespace QOZ
