/*
 * Builds the renderer's fixed shortcut tables once, as function-local statics, so every call
 * returns the same vectors without building them again.
 */
#include "renderer/desktop_shortcuts.h"

#include "renderer/app_observer.h"

namespace KestroRenderer {

namespace {

// Every keyboard entry carries its action as the id and the Command+Option mask, which is
// (1<<4)|(1<<1) = 0x12.
QOZ::KeyboardShortcut CommandOption(ShortcutAction action, uint32_t virtualKey) {
    QOZ::KeyboardShortcut shortcut;
    shortcut.id = static_cast<uint64_t>(action);
    shortcut.modifiers = kCommandOptionMask;
    shortcut.key = virtualKey;
    return shortcut;
}

}  // namespace

const std::vector<QOZ::GamepadShortcut>& DefaultGamepadShortcuts() {
    static const std::vector<QOZ::GamepadShortcut> table = [] {
        QOZ::GamepadShortcut shortcut;
        shortcut.id = static_cast<uint64_t>(ShortcutAction::ToggleGamepadToMouse);
        shortcut.buttons = {kButtonLeftThumb, kButtonSelect};
        // The mask mirrors the button list: (1<<5)|(1<<9) = 32 + 512 = 544, which fits the 16-bit
        // field.
        shortcut.mask = static_cast<uint16_t>((1u << kButtonLeftThumb) | (1u << kButtonSelect));
        return std::vector<QOZ::GamepadShortcut>{shortcut};
    }();
    return table;
}

const std::vector<QOZ::KeyboardShortcut>& DefaultKeyboardShortcuts() {
    static const std::vector<QOZ::KeyboardShortcut> table = {
        CommandOption(ShortcutAction::OpenOverlay, 0x4F),      CommandOption(ShortcutAction::ToggleMouseMode, 0x4D),
        CommandOption(ShortcutAction::ToggleFullscreen, 0x46), CommandOption(ShortcutAction::Quit, 0x51),
        CommandOption(ShortcutAction::RestartStreaming, 0x52), CommandOption(ShortcutAction::ToggleStatsOverlay, 0x49),
    };
    return table;
}

const std::vector<QOZ::KeyboardShortcut>& ForbiddenKeyboardShortcuts() {
    // Command-Option-D and -S belong to the desktop (dock, screen shots).
    static const std::vector<QOZ::KeyboardShortcut> table = {
        CommandOption(ShortcutAction::ToggleGamepadToMouse, 0x44),
        CommandOption(ShortcutAction::ToggleGamepadToMouse, 0x53),
    };
    return table;
}

// Ids are ignored, so a forbidden entry matches any keyboard shortcut on the same modifiers and
// key, whatever its action.
bool SameCombination(const QOZ::KeyboardShortcut& a, const QOZ::KeyboardShortcut& b) {
    return a.modifiers == b.modifiers && a.key == b.key;
}

}  // namespace KestroRenderer
