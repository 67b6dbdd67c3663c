#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app_interface/ports/gamepad_ports.h"
#include "app_interface/shortcuts.h"

namespace QOZ {

// Recognises the registered keyboard and gamepad shortcuts in the stream of
// local key and button events before they go to the VM. A keyboard shortcut
// is a set of held modifiers (bit m for KeyboardModifier m) plus at most one
// key (0: none); it triggers on the event that completes it. A gamepad
// shortcut triggers when the buttons held on a pad equal its set.
//
// Main thread only; no lock.
class ShortcutManager : public ShortcutManagerPort {
  public:
    ShortcutManager() = default;
    ~ShortcutManager() override;

    int32_t Add(const std::shared_ptr<GamepadShortcut>& shortcut) override;
    int32_t Add(const std::shared_ptr<KeyboardShortcut>& shortcut) override;
    bool Remove(uint64_t shortcutId) override;
    void Clear() override;
    int64_t Process(const KestroKeyboardEvent& event) override;
    // A button outside 0-14 is refused with a warning (-1885).
    int64_t ProcessGamepad(const KestroGamepadButtonEvent& event, uint8_t padId) override;
    void ResetProcessed() override;

  private:
    static constexpr std::uint16_t kButtonMask = 0x7FFF;
    static constexpr std::uint32_t kModifierMask = 0x1FF;

    bool IdInUse(uint64_t id) const;
    static std::uint16_t MaskOf(const GamepadShortcut& shortcut);

    std::unordered_map<std::uint16_t, std::shared_ptr<GamepadShortcut>> m_Gamepad;
    std::unordered_map<std::uint32_t, std::uint16_t> m_HeldButtons;
    std::unordered_map<std::uint32_t, std::vector<std::shared_ptr<KeyboardShortcut>>> m_Keyboard;
    std::vector<std::uint8_t> m_HeldKeys;
    std::uint32_t m_HeldModifiers = 0;
};

// For the front end's component factory.
std::unique_ptr<ShortcutManagerPort> CreateShortcutManager();

}  // namespace QOZ
