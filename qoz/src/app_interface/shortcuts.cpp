/*
 * Builds the log text of keyboard and gamepad shortcuts, turning each gamepad button value into
 * its name through a fixed sixteen-entry table.
 */
#include "app_interface/shortcuts.h"

#include <array>

#include <fmt/format.h>

namespace QOZ {

std::string KeyboardShortcut::ToString() const {
    return fmt::format("Keyboard shortcut #{} ({} + {})", id, modifiers, key);
}

std::string_view GamepadButtonName(uint8_t button) {
    static constexpr std::array<std::string_view, 16> kNames = {
        "X", "Y", "A", "B", "RightThumb", "LeftThumb", "R1", "L1",
        "Start", "Select", "Mode", "C", "Z", "R2", "L2", "EnumLast"};
    // Values of 16 and above give an empty view, so the joined text can hold an empty piece:
    // buttons {0, 20} give "X + ".
    return button < kNames.size() ? kNames[button] : std::string_view{};
}

std::string GamepadShortcutToString(const GamepadShortcut& shortcut) {
    std::string names;
    // A std::set iterates in ascending order, so the names always follow button-value order,
    // whatever order they were inserted in.
    for (const uint8_t button : shortcut.buttons) {
        if (!names.empty()) {
            names += " + ";
        }
        names += GamepadButtonName(button);
    }
    return fmt::format("Gamepad shortcut #{} ({})", shortcut.id, names);
}

}  // namespace QOZ
