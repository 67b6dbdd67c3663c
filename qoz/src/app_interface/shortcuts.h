// The shortcut descriptions the application interface hands to the shortcut
// registry: combinations of gamepad buttons or of keys recognised locally
// instead of being forwarded to the VM. Plain copyable values: any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace QOZ {

class GamepadShortcut {
  public:
    uint64_t id = 0;
    bool quiet = false;             // adding and triggering it are not logged
    std::set<uint8_t> buttons;      // gamepad button values, 0 to 14
    uint16_t mask = 0;              // 15-bit mask of those buttons
};

class KeyboardShortcut {
  public:
    uint64_t id = 0;
    bool quiet = false;
    uint32_t modifiers = 0;  // the modifier keys held
    uint32_t key = 0;        // the key pressed with them

    // "Keyboard shortcut #{id} ({modifiers} + {key})".
    std::string ToString() const;
};

// The log name of a gamepad button value ("X", "Y", ... "EnumLast"); empty
// above 15.
std::string_view GamepadButtonName(uint8_t button);

// "Gamepad shortcut #{id} ({names joined by " + "})", buttons ascending.
std::string GamepadShortcutToString(const GamepadShortcut& shortcut);

}  // namespace QOZ
