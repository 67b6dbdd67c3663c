// The keyboard's translation tables. The engine sends every key as a
// Windows virtual-key code and a PC set-1 scan code (0xE0 in the high byte
// for extended keys). The tables are indexed by the desktop key code of the
// reference keyboard; SDL's scan codes are first mapped to those codes, so
// that one table, with its known quirks, decides what the remote side sees.
// Constant data: any thread.
#pragma once

#include <SDL2/SDL_scancode.h>

#include <array>
#include <cstdint>

namespace QOZ {

struct KeyTableEntry {
    uint8_t keyCode;     // desktop key code, 0x00..0x7F
    uint8_t virtualKey;  // Windows virtual key, 0 for none
    uint16_t scanCode;   // PC set-1 make code, 0xE0xx when extended; 0 for none
    bool layoutKey;      // the virtual key follows the keyboard layout
};

inline constexpr std::size_t kKeyCodeCount = 256;
// Key code of the key that has no counterpart: both codes are 0.
inline constexpr uint8_t kNoKeyCode = 0xFF;

// The pristine tables (a layout change starts again from these).
const std::array<uint8_t, kKeyCodeCount>& InitialVirtualKeyTable();
const std::array<uint32_t, 128>& ScanCodeTable();
const std::array<bool, kKeyCodeCount>& LayoutKeyTable();

// SDL scan code to desktop key code; kNoKeyCode when the key has none.
uint8_t KeyCodeFromSdlScancode(SDL_Scancode scancode);

// The SDL scan code of a desktop key code (SDL_SCANCODE_UNKNOWN for none).
SDL_Scancode SdlScancodeOfKeyCode(uint8_t keyCode);

// The scan code of a desktop key code (0 from 0x80 on).
uint16_t ScanCodeOf(uint8_t keyCode);

}  // namespace QOZ
