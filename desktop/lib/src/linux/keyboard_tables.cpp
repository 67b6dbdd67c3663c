#include "linux/keyboard_tables.h"

namespace QOZ {

namespace {

// Every key code that has a virtual key, a scan code or the layout flag.
// Codes not listed (0x34, 0x3F, 0x42, 0x44, 0x46, 0x4D, 0x66, 0x68, 0x6C,
// 0x70 and 0x80 on) have neither. The odd entries are deliberate: Right
// Command sends 0x005C and Command 0xE05B, Contextual menu 0x005D, Delete
// has virtual key 0x2E with the backspace scan code, Forward delete has no
// virtual key, F13/F14/F15 send Print Screen, Scroll Lock and Pause, Help
// sends Insert, digit 1 does not follow the layout.
constexpr KeyTableEntry kEntries[] = {
    {0x00, 0x41, 0x001E, true},  // A
    {0x01, 0x53, 0x001F, true},  // S
    {0x02, 0x44, 0x0020, true},  // D
    {0x03, 0x46, 0x0021, true},  // F
    {0x04, 0x48, 0x0023, true},  // H
    {0x05, 0x47, 0x0022, true},  // G
    {0x06, 0x5A, 0x002C, true},  // Z
    {0x07, 0x58, 0x002D, true},  // X
    {0x08, 0x43, 0x002E, true},  // C
    {0x09, 0x56, 0x002F, true},  // V
    {0x0A, 0x00, 0x0056, false},  // ISO section
    {0x0B, 0x42, 0x0030, true},  // B
    {0x0C, 0x51, 0x0010, true},  // Q
    {0x0D, 0x57, 0x0011, true},  // W
    {0x0E, 0x45, 0x0012, true},  // E
    {0x0F, 0x52, 0x0013, true},  // R
    {0x10, 0x59, 0x0015, true},  // Y
    {0x11, 0x54, 0x0014, true},  // T
    {0x12, 0x31, 0x0002, false},  // 1
    {0x13, 0x32, 0x0003, true},  // 2
    {0x14, 0x33, 0x0004, true},  // 3
    {0x15, 0x34, 0x0005, true},  // 4
    {0x16, 0x36, 0x0007, true},  // 6
    {0x17, 0x35, 0x0006, true},  // 5
    {0x18, 0xBB, 0x000D, true},  // Equal
    {0x19, 0x39, 0x000A, true},  // 9
    {0x1A, 0x37, 0x0008, true},  // 7
    {0x1B, 0xDB, 0x000C, true},  // Minus
    {0x1C, 0x38, 0x0009, true},  // 8
    {0x1D, 0x30, 0x000B, true},  // 0
    {0x1E, 0xBA, 0x001B, false},  // Right bracket
    {0x1F, 0x4F, 0x0018, true},  // O
    {0x20, 0x55, 0x0016, true},  // U
    {0x21, 0xDD, 0x001A, false},  // Left bracket
    {0x22, 0x49, 0x0017, true},  // I
    {0x23, 0x50, 0x0019, true},  // P
    {0x24, 0x0D, 0x001C, false},  // Return
    {0x25, 0x4C, 0x0026, true},  // L
    {0x26, 0x4A, 0x0024, true},  // J
    {0x27, 0xC0, 0x0028, false},  // Quote
    {0x28, 0x4B, 0x0025, true},  // K
    {0x29, 0xBA, 0x0027, true},  // Semicolon
    {0x2A, 0xDC, 0x002B, false},  // Backslash
    {0x2B, 0xBC, 0x0033, true},  // Comma
    {0x2C, 0xDF, 0x0035, false},  // Slash
    {0x2D, 0x4E, 0x0031, true},  // N
    {0x2E, 0x4D, 0x0032, true},  // M
    {0x2F, 0xBE, 0x0034, true},  // Period
    {0x30, 0x09, 0x000F, false},  // Tab
    {0x31, 0x20, 0x0039, false},  // Space
    {0x32, 0xDE, 0x0029, true},  // Grave
    {0x33, 0x2E, 0x000E, false},  // Delete (backspace)
    {0x35, 0x1B, 0x0001, false},  // Escape
    {0x36, 0x5C, 0x005C, false},  // Right Command
    {0x37, 0x5B, 0xE05B, false},  // Command
    {0x38, 0xA0, 0x002A, false},  // Shift
    {0x39, 0x14, 0x003A, false},  // Caps Lock
    {0x3A, 0xA4, 0x0038, false},  // Option
    {0x3B, 0xA2, 0x001D, false},  // Control
    {0x3C, 0xA1, 0x0036, false},  // Right Shift
    {0x3D, 0xA5, 0xE038, false},  // Right Option
    {0x3E, 0xA3, 0xE01D, false},  // Right Control
    {0x40, 0x80, 0x0068, false},  // F17
    {0x41, 0x6E, 0x0053, true},  // Keypad decimal
    {0x43, 0x6A, 0x0037, true},  // Keypad multiply
    {0x45, 0x6B, 0x004E, false},  // Keypad plus
    {0x47, 0x0C, 0xE045, false},  // Keypad clear
    {0x48, 0xAF, 0xE030, false},  // Volume up
    {0x49, 0xAE, 0xE02E, false},  // Volume down
    {0x4A, 0xAD, 0xE020, false},  // Mute
    {0x4B, 0x6F, 0xE035, false},  // Keypad divide
    {0x4C, 0x0D, 0xE01C, false},  // Keypad enter
    {0x4E, 0x6D, 0x004A, false},  // Keypad minus
    {0x4F, 0x81, 0x0069, false},  // F18
    {0x50, 0x82, 0x006A, false},  // F19
    {0x51, 0x00, 0x0045, true},  // Keypad equals
    {0x52, 0x60, 0x0052, true},  // Keypad 0
    {0x53, 0x61, 0x004F, true},  // Keypad 1
    {0x54, 0x62, 0x0050, true},  // Keypad 2
    {0x55, 0x63, 0x0051, true},  // Keypad 3
    {0x56, 0x64, 0x004B, true},  // Keypad 4
    {0x57, 0x65, 0x004C, true},  // Keypad 5
    {0x58, 0x66, 0x004D, true},  // Keypad 6
    {0x59, 0x67, 0x0047, true},  // Keypad 7
    {0x5A, 0x83, 0x0000, false},  // F20
    {0x5B, 0x68, 0x0048, true},  // Keypad 8
    {0x5C, 0x69, 0x0049, true},  // Keypad 9
    {0x5D, 0x00, 0x007D, false},  // JIS yen
    {0x5E, 0x00, 0x0073, false},  // JIS underscore
    {0x5F, 0x00, 0x0000, true},  // JIS keypad comma
    {0x60, 0x74, 0x003F, false},  // F5
    {0x61, 0x75, 0x0040, false},  // F6
    {0x62, 0x76, 0x0041, false},  // F7
    {0x63, 0x72, 0x003D, false},  // F3
    {0x64, 0x77, 0x0042, false},  // F8
    {0x65, 0x78, 0x0043, false},  // F9
    {0x67, 0x7A, 0x0057, false},  // F11
    {0x69, 0x7C, 0xE037, false},  // F13
    {0x6A, 0x7F, 0x0067, false},  // F16
    {0x6B, 0x7D, 0x0046, false},  // F14
    {0x6D, 0x79, 0x0044, false},  // F10
    {0x6E, 0x00, 0x005D, false},  // Contextual menu
    {0x6F, 0x7B, 0x0058, false},  // F12
    {0x71, 0x7E, 0x0045, false},  // F15
    {0x72, 0x2F, 0xE052, false},  // Help
    {0x73, 0x24, 0xE047, false},  // Home
    {0x74, 0x21, 0xE049, false},  // Page up
    {0x75, 0x00, 0xE053, false},  // Forward delete
    {0x76, 0x73, 0x003E, false},  // F4
    {0x77, 0x23, 0xE04F, false},  // End
    {0x78, 0x71, 0x003C, false},  // F2
    {0x79, 0x22, 0xE051, false},  // Page down
    {0x7A, 0x70, 0x003B, false},  // F1
    {0x7B, 0x25, 0xE04B, false},  // Left arrow
    {0x7C, 0x27, 0xE04D, false},  // Right arrow
    {0x7D, 0x28, 0xE050, false},  // Down arrow
    {0x7E, 0x26, 0xE048, false},  // Up arrow
    {0x7F, 0x00, 0xE05E, false},  // Power
};

struct Tables {
    std::array<uint8_t, kKeyCodeCount> virtualKeys{};
    std::array<uint32_t, 128> scanCodes{};
    std::array<bool, kKeyCodeCount> layout{};
    std::array<uint8_t, SDL_NUM_SCANCODES> fromSdl{};
    std::array<SDL_Scancode, kKeyCodeCount> toSdl{};
};

constexpr std::pair<SDL_Scancode, uint8_t> kSdlToKeyCode[] = {
    {SDL_SCANCODE_A, 0x00}, {SDL_SCANCODE_S, 0x01}, {SDL_SCANCODE_D, 0x02}, {SDL_SCANCODE_F, 0x03},
    {SDL_SCANCODE_H, 0x04}, {SDL_SCANCODE_G, 0x05}, {SDL_SCANCODE_Z, 0x06}, {SDL_SCANCODE_X, 0x07},
    {SDL_SCANCODE_C, 0x08}, {SDL_SCANCODE_V, 0x09}, {SDL_SCANCODE_NONUSBACKSLASH, 0x0A},
    {SDL_SCANCODE_B, 0x0B}, {SDL_SCANCODE_Q, 0x0C}, {SDL_SCANCODE_W, 0x0D}, {SDL_SCANCODE_E, 0x0E},
    {SDL_SCANCODE_R, 0x0F}, {SDL_SCANCODE_Y, 0x10}, {SDL_SCANCODE_T, 0x11}, {SDL_SCANCODE_1, 0x12},
    {SDL_SCANCODE_2, 0x13}, {SDL_SCANCODE_3, 0x14}, {SDL_SCANCODE_4, 0x15}, {SDL_SCANCODE_6, 0x16},
    {SDL_SCANCODE_5, 0x17}, {SDL_SCANCODE_EQUALS, 0x18}, {SDL_SCANCODE_9, 0x19}, {SDL_SCANCODE_7, 0x1A},
    {SDL_SCANCODE_MINUS, 0x1B}, {SDL_SCANCODE_8, 0x1C}, {SDL_SCANCODE_0, 0x1D},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1E}, {SDL_SCANCODE_O, 0x1F}, {SDL_SCANCODE_U, 0x20},
    {SDL_SCANCODE_LEFTBRACKET, 0x21}, {SDL_SCANCODE_I, 0x22}, {SDL_SCANCODE_P, 0x23},
    {SDL_SCANCODE_RETURN, 0x24}, {SDL_SCANCODE_L, 0x25}, {SDL_SCANCODE_J, 0x26},
    {SDL_SCANCODE_APOSTROPHE, 0x27}, {SDL_SCANCODE_K, 0x28}, {SDL_SCANCODE_SEMICOLON, 0x29},
    {SDL_SCANCODE_BACKSLASH, 0x2A}, {SDL_SCANCODE_COMMA, 0x2B}, {SDL_SCANCODE_SLASH, 0x2C},
    {SDL_SCANCODE_N, 0x2D}, {SDL_SCANCODE_M, 0x2E}, {SDL_SCANCODE_PERIOD, 0x2F}, {SDL_SCANCODE_TAB, 0x30},
    {SDL_SCANCODE_SPACE, 0x31}, {SDL_SCANCODE_GRAVE, 0x32}, {SDL_SCANCODE_BACKSPACE, 0x33},
    {SDL_SCANCODE_ESCAPE, 0x35}, {SDL_SCANCODE_RGUI, 0x36}, {SDL_SCANCODE_LGUI, 0x37},
    {SDL_SCANCODE_LSHIFT, 0x38}, {SDL_SCANCODE_CAPSLOCK, 0x39}, {SDL_SCANCODE_LALT, 0x3A},
    {SDL_SCANCODE_LCTRL, 0x3B}, {SDL_SCANCODE_RSHIFT, 0x3C}, {SDL_SCANCODE_RALT, 0x3D},
    {SDL_SCANCODE_RCTRL, 0x3E}, {SDL_SCANCODE_F17, 0x40}, {SDL_SCANCODE_KP_PERIOD, 0x41},
    {SDL_SCANCODE_KP_MULTIPLY, 0x43}, {SDL_SCANCODE_KP_PLUS, 0x45}, {SDL_SCANCODE_NUMLOCKCLEAR, 0x47},
    {SDL_SCANCODE_VOLUMEUP, 0x48}, {SDL_SCANCODE_VOLUMEDOWN, 0x49}, {SDL_SCANCODE_MUTE, 0x4A},
    {SDL_SCANCODE_KP_DIVIDE, 0x4B}, {SDL_SCANCODE_KP_ENTER, 0x4C}, {SDL_SCANCODE_KP_MINUS, 0x4E},
    {SDL_SCANCODE_F18, 0x4F}, {SDL_SCANCODE_F19, 0x50}, {SDL_SCANCODE_KP_EQUALS, 0x51},
    {SDL_SCANCODE_KP_0, 0x52}, {SDL_SCANCODE_KP_1, 0x53}, {SDL_SCANCODE_KP_2, 0x54},
    {SDL_SCANCODE_KP_3, 0x55}, {SDL_SCANCODE_KP_4, 0x56}, {SDL_SCANCODE_KP_5, 0x57},
    {SDL_SCANCODE_KP_6, 0x58}, {SDL_SCANCODE_KP_7, 0x59}, {SDL_SCANCODE_F20, 0x5A},
    {SDL_SCANCODE_KP_8, 0x5B}, {SDL_SCANCODE_KP_9, 0x5C}, {SDL_SCANCODE_INTERNATIONAL3, 0x5D},
    {SDL_SCANCODE_INTERNATIONAL1, 0x5E}, {SDL_SCANCODE_KP_COMMA, 0x5F}, {SDL_SCANCODE_F5, 0x60},
    {SDL_SCANCODE_F6, 0x61}, {SDL_SCANCODE_F7, 0x62}, {SDL_SCANCODE_F3, 0x63}, {SDL_SCANCODE_F8, 0x64},
    {SDL_SCANCODE_F9, 0x65}, {SDL_SCANCODE_F11, 0x67}, {SDL_SCANCODE_F13, 0x69},
    {SDL_SCANCODE_PRINTSCREEN, 0x69}, {SDL_SCANCODE_F16, 0x6A}, {SDL_SCANCODE_F14, 0x6B},
    {SDL_SCANCODE_SCROLLLOCK, 0x6B}, {SDL_SCANCODE_F10, 0x6D}, {SDL_SCANCODE_APPLICATION, 0x6E},
    {SDL_SCANCODE_F12, 0x6F}, {SDL_SCANCODE_F15, 0x71}, {SDL_SCANCODE_PAUSE, 0x71},
    {SDL_SCANCODE_INSERT, 0x72}, {SDL_SCANCODE_HELP, 0x72}, {SDL_SCANCODE_HOME, 0x73},
    {SDL_SCANCODE_PAGEUP, 0x74}, {SDL_SCANCODE_DELETE, 0x75}, {SDL_SCANCODE_F4, 0x76},
    {SDL_SCANCODE_END, 0x77}, {SDL_SCANCODE_F2, 0x78}, {SDL_SCANCODE_PAGEDOWN, 0x79},
    {SDL_SCANCODE_F1, 0x7A}, {SDL_SCANCODE_LEFT, 0x7B}, {SDL_SCANCODE_RIGHT, 0x7C},
    {SDL_SCANCODE_DOWN, 0x7D}, {SDL_SCANCODE_UP, 0x7E}, {SDL_SCANCODE_POWER, 0x7F},
};

const Tables& BuiltTables() {
    static const Tables tables = [] {
        Tables t;
        for (const KeyTableEntry& entry : kEntries) {
            t.virtualKeys[entry.keyCode] = entry.virtualKey;
            t.scanCodes[entry.keyCode] = entry.scanCode;
            t.layout[entry.keyCode] = entry.layoutKey;
        }
        t.fromSdl.fill(kNoKeyCode);
        t.toSdl.fill(SDL_SCANCODE_UNKNOWN);
        for (const auto& [scancode, keyCode] : kSdlToKeyCode) {
            t.fromSdl[scancode] = keyCode;
            if (t.toSdl[keyCode] == SDL_SCANCODE_UNKNOWN) {
                t.toSdl[keyCode] = scancode;  // the first listed key of a shared code
            }
        }
        return t;
    }();
    return tables;
}

}  // namespace

const std::array<uint8_t, kKeyCodeCount>& InitialVirtualKeyTable() { return BuiltTables().virtualKeys; }
const std::array<uint32_t, 128>& ScanCodeTable() { return BuiltTables().scanCodes; }
const std::array<bool, kKeyCodeCount>& LayoutKeyTable() { return BuiltTables().layout; }

uint8_t KeyCodeFromSdlScancode(SDL_Scancode scancode) {
    if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) {
        return kNoKeyCode;
    }
    return BuiltTables().fromSdl[scancode];
}

SDL_Scancode SdlScancodeOfKeyCode(uint8_t keyCode) { return BuiltTables().toSdl[keyCode]; }

uint16_t ScanCodeOf(uint8_t keyCode) {
    return keyCode < 0x80 ? static_cast<uint16_t>(ScanCodeTable()[keyCode] & 0xFFFF) : 0;
}

}  // namespace QOZ
