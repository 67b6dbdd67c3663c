/*
 * Maps virtual-key codes 0 to 255 to names and modifiers, and keeps the process-wide key-state
 * table. A constexpr table of known codes is expanded at compile time into a 256-slot name array,
 * so Name and ToValidVirtualKey are a single index with no search. KeyDown and KeyUp edit one byte
 * of g_States. For the left and right codes 160 to 165, they then recompute the shared entry
 * through UpdateMirror. GetKeyState reads a byte back, and the header's IsDown and IsToggled
 * decode it.
 */
#include "input/virtual_keys.h"

#include <utility>

#include "logger/logger.h"

namespace QOZ {

namespace {

// One row of the name table; the name points to a string literal with static storage.
struct KeyName {
    std::uint8_t code;
    const char* name;
};

// The virtual-key codes the system knows and their names, ascending.
constexpr KeyName kKeys[] = {
    {0, "Undefined"},
    {1, "LeftMouse"},
    {2, "RightMouse"},
    {3, "Cancel"},
    {4, "MiddleMouse"},
    {5, "X1Mouse"},
    {6, "X2Mouse"},
    {8, "Backspace"},
    {9, "Tab"},
    {12, "Clear"},
    {13, "Return"},
    {16, "Shift"},
    {17, "Control"},
    {18, "Alt"},
    {19, "Pause"},
    {20, "CapsLock"},
    {21, "Kana"},
    {23, "Junja"},
    {24, "Final"},
    {25, "Hanja"},
    {27, "Escape"},
    {28, "Convert"},
    {29, "NonConvert"},
    {30, "Accept"},
    {31, "ModeChange"},
    {32, "Space"},
    {33, "Prior"},
    {34, "Next"},
    {35, "End"},
    {36, "Home"},
    {37, "Left"},
    {38, "Up"},
    {39, "Right"},
    {40, "Down"},
    {41, "Select"},
    {42, "Print"},
    {43, "Execute"},
    {44, "PrintScreen"},
    {45, "Insert"},
    {46, "Delete"},
    {47, "Help"},
    {48, "Key0"},
    {49, "Key1"},
    {50, "Key2"},
    {51, "Key3"},
    {52, "Key4"},
    {53, "Key5"},
    {54, "Key6"},
    {55, "Key7"},
    {56, "Key8"},
    {57, "Key9"},
    {65, "A"},
    {66, "B"},
    {67, "C"},
    {68, "D"},
    {69, "E"},
    {70, "F"},
    {71, "G"},
    {72, "H"},
    {73, "I"},
    {74, "J"},
    {75, "K"},
    {76, "L"},
    {77, "M"},
    {78, "N"},
    {79, "O"},
    {80, "P"},
    {81, "Q"},
    {82, "R"},
    {83, "S"},
    {84, "T"},
    {85, "U"},
    {86, "V"},
    {87, "W"},
    {88, "X"},
    {89, "Y"},
    {90, "Z"},
    {91, "LeftWin"},
    {92, "RightWin"},
    {93, "Application"},
    {95, "Sleep"},
    {96, "Numpad0"},
    {97, "Numpad1"},
    {98, "Numpad2"},
    {99, "Numpad3"},
    {100, "Numpad4"},
    {101, "Numpad5"},
    {102, "Numpad6"},
    {103, "Numpad7"},
    {104, "Numpad8"},
    {105, "Numpad9"},
    {106, "Multiply"},
    {107, "Add"},
    {108, "Separator"},
    {109, "Subtract"},
    {110, "Decimal"},
    {111, "Divide"},
    {112, "F1"},
    {113, "F2"},
    {114, "F3"},
    {115, "F4"},
    {116, "F5"},
    {117, "F6"},
    {118, "F7"},
    {119, "F8"},
    {120, "F9"},
    {121, "F10"},
    {122, "F11"},
    {123, "F12"},
    {124, "F13"},
    {125, "F14"},
    {126, "F15"},
    {127, "F16"},
    {128, "F17"},
    {129, "F18"},
    {130, "F19"},
    {131, "F20"},
    {132, "F21"},
    {133, "F22"},
    {134, "F23"},
    {135, "F24"},
    {136, "NavigationView"},
    {137, "NavigationMenu"},
    {138, "NavigationUp"},
    {139, "NavigationDown"},
    {140, "NavigationLeft"},
    {141, "NavigationRight"},
    {142, "NavigationAccept"},
    {143, "NavigationCancel"},
    {144, "NumLock"},
    {145, "ScrollLock"},
    {146, "OemNecEqual"},
    {147, "OemFjMasshou"},
    {148, "OemFjTouroku"},
    {149, "OemFjLoya"},
    {150, "OemFjRoya"},
    {160, "LeftShift"},
    {161, "RightShift"},
    {162, "LeftControl"},
    {163, "RightControl"},
    {164, "LeftAlt"},
    {165, "RightAlt"},
    {166, "BrowserBack"},
    {167, "BrowserForward"},
    {168, "BrowserRefresh"},
    {169, "BrowserStop"},
    {170, "BrowserSearch"},
    {171, "BrowserFavorites"},
    {172, "BrowserHome"},
    {173, "VolumeMute"},
    {174, "VolumeDown"},
    {175, "VolumeUp"},
    {176, "MediaNextTrack"},
    {177, "MediaPreviousTrack"},
    {178, "MediaStop"},
    {179, "MediaPlayPause"},
    {180, "LaunchMail"},
    {181, "LaunchMediaSelect"},
    {182, "LaunchApplication1"},
    {183, "LaunchApplication2"},
    {186, "Oem1"},
    {187, "OemPlus"},
    {188, "OemComma"},
    {189, "OemMinus"},
    {190, "OemPeriod"},
    {191, "Oem2"},
    {192, "Oem3"},
    {195, "GamepadA"},
    {196, "GamepadB"},
    {197, "GamepadX"},
    {198, "GamepadY"},
    {199, "GamepadRightShoulder"},
    {200, "GamepadLeftShoulder"},
    {201, "GamepadLeftTrigger"},
    {202, "GamepadRightTrigger"},
    {203, "GamepadDpadUp"},
    {204, "GamepadDpadDown"},
    {205, "GamepadDpadLeft"},
    {206, "GamepadDpadRight"},
    {207, "GamepadMenu"},
    {208, "GamepadVew"},
    {209, "GamepadLeftTumbstickButton"},
    {210, "GamepadRightThumstickButton"},
    {211, "GamepadLeftThumbstickUp"},
    {212, "GamepadLeftTumbstickDown"},
    {213, "GamepadLeftThumbstickRight"},
    {214, "GamepadLeftThumbstickLeft"},
    {215, "GamepadRightThumbstickUp"},
    {216, "GamepadRightThumbstickDown"},
    {217, "GamepadRightThumbsticRight"},
    {218, "GamepadRightThumbstickLeft"},
    {219, "Oem4"},
    {220, "Oem5"},
    {221, "Oem6"},
    {222, "Oem7"},
    {223, "Oem8"},
    {225, "OemAx"},
    {226, "Oem102"},
    {227, "IcoHelp"},
    {228, "Ico00"},
    {229, "ProcessKey"},
    {230, "IcoClear"},
    {231, "Packet"},
    {233, "OemReset"},
    {234, "OemJump"},
    {235, "OemPa1"},
    {236, "OemPa2"},
    {237, "OemPa3"},
    {238, "OemWsctrl"},
    {239, "OemCusel"},
    {240, "OemAttn"},
    {241, "OemFinish"},
    {242, "OemCopy"},
    {243, "OemAuto"},
    {244, "OemEnlw"},
    {245, "OemBacktab"},
    {246, "Attn"},
    {247, "Crsel"},
    {248, "Exsel"},
    {249, "Ereof"},
    {250, "Play"},
    {251, "Zoom"},
    {252, "Noname"},
    {253, "Pa1"},
    {254, "OemClear"},
    {255, "MaxValue"}
};
// Keeps the row count and the header's kKnownCount equal. It counts rows only, so a code listed
// twice would still pass, and MakeNames would keep the later name.
static_assert(std::size(kKeys) == VirtualKeys::kKnownCount);

// Names by code; null for unassigned codes.
constexpr std::array<const char*, 256> MakeNames() {
    // Value-initialised, so every code without a row stays null; Name and ToValidVirtualKey use
    // that null as the unassigned mark.
    std::array<const char*, 256> names{};
    for (const auto& key : kKeys) {
        names[key.code] = key.name;
    }
    return names;
}
// Built at compile time. An 8-bit code can index any of its 256 slots, so lookups need no range
// check.
constexpr std::array<const char*, 256> kNames = MakeNames();

// Zero at start: no key down or toggled. Not locked; the header limits it to the main thread.
std::array<std::uint8_t, 256> g_States{};

// Recomputes the shared entry after one of codes 160 to 165 changes; any other code returns at
// once.
void UpdateMirror(std::uint8_t code) {
    if (code < 160 || code > 165) {
        return;
    }
    // Pairs are (160,161), (162,163) and (164,165). For 163, (163-160)/2 = 1, so left = 162 and
    // mirror = 17, and entry 17 becomes entry 162 | entry 163.
    const std::uint8_t left = static_cast<std::uint8_t>(160 + ((code - 160) / 2) * 2);
    const std::uint8_t mirror = static_cast<std::uint8_t>(16 + (code - 160) / 2);
    // Whole bytes are ORed, so the shared entry is down while either side is down and shows
    // toggled when either side is toggled. A direct write to 16, 17 or 18 is overwritten at the
    // next change of a side key.
    g_States[mirror] = static_cast<std::uint8_t>(g_States[left] | g_States[left + 1]);
}

}  // namespace

// The local kNames shadows the file's name table inside this function.
std::string_view KeyboardModifierName(std::uint8_t modifier) {
    static constexpr const char* kNames[] = {"Undefined", "OPTION", "CTRL",  "SHIFT", "CMD",
                                             "KANA",      "JUNJA",  "HANJA", "FINAL", "INVALID"};
    return modifier < std::size(kNames) ? kNames[modifier] : "???";
}

namespace VirtualKeys {

// An unassigned code yields an empty view, never a null pointer.
std::string_view Name(std::uint8_t code) { return kNames[code] != nullptr ? kNames[code] : ""; }

std::uint8_t ToValidVirtualKey(std::uint8_t code) {
    // 255 has a row but is still mapped to 0, like every unassigned code. For example, 7 has no
    // row and gives 0, while 65 gives 65.
    return (code != 255 && kNames[code] != nullptr) ? code : 0;
}

// The shared codes 16 to 18 and their left and right variants map to the same modifier. Kana,
// Junja, Hanja and Final are never returned here.
KeyboardModifier ToModifier(std::uint8_t code) {
    switch (code) {
        case 16:
        case 160:
        case 161:
            return KeyboardModifier::Shift;
        case 17:
        case 162:
        case 163:
            return KeyboardModifier::Ctrl;
        case 18:
        case 164:
        case 165:
            return KeyboardModifier::Option;
        case 91:
        case 92:
            return KeyboardModifier::Cmd;
        default:
            return KeyboardModifier::Undefined;
    }
}

}  // namespace VirtualKeys

namespace KeyboardState {

void KeyDown(std::uint8_t code) {
    // Masking with 0x7F clears the down bit and keeps bits 0 to 6; XOR with 0x81 then sets bit 7
    // and flips bit 0. So 0x00 becomes 0x81 and 0x01 becomes 0x80, and a repeated KeyDown without
    // KeyUp turns 0x81 into 0x80.
    g_States[code] = static_cast<std::uint8_t>((g_States[code] & 0x7F) ^ 0x81);
    // Must follow the write, because the mirror reads the side keys' new bytes.
    UpdateMirror(code);
}

void KeyUp(std::uint8_t code) {
    // Clears only the down bit; the toggle bit left by the last key-down survives, so 0x81 becomes
    // 0x01.
    g_States[code] = static_cast<std::uint8_t>(g_States[code] & 0x7F);
    UpdateMirror(code);
}

// Returns the raw byte; callers decode it with IsDown and IsToggled.
std::uint8_t GetKeyState(std::uint8_t code) { return g_States[code]; }

void PrintBuffer() {
    // An int counter, since an 8-bit one could never reach 256 and the loop would not end.
    for (int code = 0; code < 256; ++code) {
        KLOG_DEBUG("{:x} - {:x}", code, g_States[static_cast<std::size_t>(code)]);
    }
}

// Also clears the mirrored entries, since they are ordinary slots of the same array.
void ResetForTests() { g_States.fill(0); }

}  // namespace KeyboardState

}  // namespace QOZ
