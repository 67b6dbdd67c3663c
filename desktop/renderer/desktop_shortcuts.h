// The renderer's fixed local shortcuts: one gamepad combination and six
// keyboard ones (Command and Option with a letter), handed to the
// application once at start-up, and the combinations that may never be
// registered. Main thread.
#pragma once

#include <vector>

#include "app_interface/shortcuts.h"
#include "logger/logger.h"

namespace KestroRenderer {

// Modifier codes of the shortcut records; code n is bit n of the mask.
inline constexpr uint32_t kModifierOption = 1;
inline constexpr uint32_t kModifierCommand = 4;
inline constexpr uint32_t kCommandOptionMask = (1u << kModifierCommand) | (1u << kModifierOption);

// Gamepad button values of the default combination.
inline constexpr uint8_t kButtonLeftThumb = 5;
inline constexpr uint8_t kButtonSelect = 9;

const std::vector<QOZ::GamepadShortcut>& DefaultGamepadShortcuts();
const std::vector<QOZ::KeyboardShortcut>& DefaultKeyboardShortcuts();
const std::vector<QOZ::KeyboardShortcut>& ForbiddenKeyboardShortcuts();

// Same combination: equal modifier masks and keys (ids do not count).
bool SameCombination(const QOZ::KeyboardShortcut& a, const QOZ::KeyboardShortcut& b);

// Hands the tables to `app` (anything with the application interface's
// AddGamepadShortcut and AddKeyboardShortcut); a keyboard entry equal to a
// forbidden one is logged and skipped.
template <typename App>
void Register(App& app, const std::vector<QOZ::GamepadShortcut>& gamepad = DefaultGamepadShortcuts(),
              const std::vector<QOZ::KeyboardShortcut>& keyboard = DefaultKeyboardShortcuts()) {
    for (const auto& shortcut : gamepad) {
        app.AddGamepadShortcut(shortcut, nullptr);
    }
    for (const auto& shortcut : keyboard) {
        bool forbidden = false;
        for (const auto& refused : ForbiddenKeyboardShortcuts()) {
            if (SameCombination(shortcut, refused)) {
                forbidden = true;
                break;
            }
        }
        if (forbidden) {
            KLOG_WARN("Shortcut {} is forbidden", shortcut.ToString());
            continue;
        }
        app.AddKeyboardShortcut(shortcut, nullptr);
    }
}

}  // namespace KestroRenderer
