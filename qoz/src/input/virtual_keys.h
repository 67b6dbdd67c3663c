#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace QOZ {

// Modifier keys as shortcuts name them.
enum class KeyboardModifier : std::uint8_t {
    Undefined = 0,
    Option = 1,
    Ctrl = 2,
    Shift = 3,
    Cmd = 4,
    Kana = 5,
    Junja = 6,
    Hanja = 7,
    Final = 8,
    Invalid = 9,
};

// "Undefined", "OPTION", "CTRL", "SHIFT", "CMD", "KANA", "JUNJA", "HANJA",
// "FINAL", "INVALID"; "???" above.
std::string_view KeyboardModifierName(std::uint8_t modifier);

// The Windows virtual-key vocabulary (codes 0 to 255) that shortcuts and the
// key-state table use whatever the local platform. Pure; any thread.
namespace VirtualKeys {

inline constexpr std::size_t kKnownCount = 226;

// The key's name; empty for an unassigned code.
std::string_view Name(std::uint8_t code);
// The code itself when it is assigned and not 255; else 0.
std::uint8_t ToValidVirtualKey(std::uint8_t code);
// The modifier a key stands for: Shift (16, 160, 161), Ctrl (17, 162, 163),
// Option (18, 164, 165), Cmd (91, 92); Undefined for other keys.
KeyboardModifier ToModifier(std::uint8_t code);

}  // namespace VirtualKeys

// The process-wide table of key states, one byte per virtual-key code: bit
// 7 down, bit 0 toggled (flipped by every key-down). Entries 16, 17 and 18
// mirror the OR of their left and right keys. Main thread only.
namespace KeyboardState {

void KeyDown(std::uint8_t code);
void KeyUp(std::uint8_t code);
std::uint8_t GetKeyState(std::uint8_t code);
inline bool IsToggled(std::uint8_t state) { return (state & 0x01) != 0; }
inline bool IsDown(std::uint8_t state) { return (state & 0x80) != 0; }
// Logs the 256 entries at debug level (which keys are down is private).
void PrintBuffer();
// Tests: every entry back to 0.
void ResetForTests();

}  // namespace KeyboardState

}  // namespace QOZ
