/*
 * Converts SDL key events and modifier-flag changes into keyboard events posted through the hooks.
 * Each event carries the reference keyboard's scan code and a virtual key from a per-instance
 * table that follows the current layout. HandleSdlKey folds modifier keys into a flag word for
 * FlagsChanged, which diffs it against the previous flags and emits transitions; other keys go to
 * KeyDown or KeyUp. Every transition ends in SendKeyCode, which first flushes a held-back left
 * Windows-key press. The three Windows-key booleans are shared state between FlagsChanged,
 * SendKeyCode, SendCmdUp and SetFlushingKeyboard.
 */
#include "linux/keyboard_capture.h"

#include <SDL2/SDL_keyboard.h>

#include "linux/keyboard_tables.h"

namespace QOZ {

namespace {

constexpr uint8_t kWindowsKeyCode = 0x37;
constexpr uint8_t kHelpKeyCode = 0x72;

// Modifier flag bits in the order their keys are sent, with their key code
// (0: a lock whose change is one whole stroke of the given key).
struct FlagKey {
    uint32_t bit;
    uint8_t keyCode;
    bool stroke;
};
// When several bits change in one FlagsChanged call, transitions go out in this array order, so
// Shift is handled before Control. Stroke entries send a press and a release whatever the new
// state of their bit.
constexpr FlagKey kFlagKeys[] = {
    {KeyboardCapture::kLeftShift, 0x38, false},    {KeyboardCapture::kRightShift, 0x3C, false},
    {KeyboardCapture::kCapsLock, 0x39, true},      {KeyboardCapture::kLeftControl, 0x3B, false},
    {KeyboardCapture::kRightControl, 0x3E, false}, {KeyboardCapture::kLeftAlt, 0x3A, false},
    {KeyboardCapture::kRightAlt, 0x3D, false},     {KeyboardCapture::kLeftCommand, kWindowsKeyCode, false},
    {KeyboardCapture::kRightCommand, 0x36, false}, {KeyboardCapture::kNumericPad, 0x47, true},
};

// Returns 0 for any non-modifier, which HandleSdlKey uses as its modifier test; kNumericPad has no
// SDL source here and only changes through a direct FlagsChanged call.
uint32_t SdlModifierFlag(SDL_Scancode scancode) {
    switch (scancode) {
        case SDL_SCANCODE_LSHIFT:
            return KeyboardCapture::kLeftShift;
        case SDL_SCANCODE_RSHIFT:
            return KeyboardCapture::kRightShift;
        case SDL_SCANCODE_LCTRL:
            return KeyboardCapture::kLeftControl;
        case SDL_SCANCODE_RCTRL:
            return KeyboardCapture::kRightControl;
        case SDL_SCANCODE_LALT:
            return KeyboardCapture::kLeftAlt;
        case SDL_SCANCODE_RALT:
            return KeyboardCapture::kRightAlt;
        case SDL_SCANCODE_LGUI:
            return KeyboardCapture::kLeftCommand;
        case SDL_SCANCODE_RGUI:
            return KeyboardCapture::kRightCommand;
        case SDL_SCANCODE_CAPSLOCK:
            return KeyboardCapture::kCapsLock;
        default:
            return 0;
    }
}

}  // namespace

// Windows virtual keys of A-Z and 0-9 equal their ASCII codes, so 'Q' (0x51) maps to 0x51; a
// lower-case letter must be upper-cased first, as UpdateKeymapLayout does, or it falls to 0.
uint8_t VirtualKeyOfCharacter(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return static_cast<uint8_t>(c);
    }
    switch (c) {
        case ';':
            return 0xBA;
        case '=':
            return 0xBB;
        case ',':
            return 0xBC;
        case '-':
            return 0xBD;
        case '.':
            return 0xBE;
        case '/':
            return 0xBF;
        case '`':
            return 0xC0;
        case '[':
            return 0xDB;
        case '\\':
            return 0xDC;
        case ']':
            return 0xDD;
        case '\'':
            return 0xDE;
        default:
            return 0;
    }
}

// The working table starts as a copy of the pristine one; only UpdateKeymapLayout rewrites it
// afterwards.
KeyboardCapture::KeyboardCapture(Hooks h) : hooks(std::move(h)), virtualKeys(InitialVirtualKeyTable()) {}

void KeyboardCapture::SendWindowsKey(uint16_t scanCode, uint8_t virtualKey, bool pressed) {
    if (hooks.trackKey) {
        hooks.trackKey(virtualKey, pressed);
    }
    KestroKeyboardEvent event;
    event.down = pressed;
    event.virtualKey = virtualKey;
    event.scanCode = scanCode;
    if (hooks.post) {
        hooks.post(KestroEvent{KestroKeyboardEvents{event}});
    }
}

// A pending left Windows press is sent before the key itself, so Super then E yields Windows down,
// then E down. Codes from 0x80 on, including kNoKeyCode from unmapped SDL keys, get virtual key 0
// and, through ScanCodeOf, scan code 0.
void KeyboardCapture::SendKeyCode(uint8_t keyCode, bool pressed) {
    if (wantsToSendCommandKey) {
        wantsToSendCommandKey = false;
        windowsKeyDown = true;
        SendWindowsKey(ScanCodeOf(kWindowsKeyCode), virtualKeys[kWindowsKeyCode], true);
    }
    const uint8_t vk = keyCode < 0x80 ? virtualKeys[keyCode] : 0;
    SendWindowsKey(ScanCodeOf(keyCode), vk, pressed);
}

// While commandLongPressed is set, every press is followed at once by its release, so the key
// arrives as a whole stroke.
void KeyboardCapture::KeyDown(uint8_t keyCode) {
    SendKeyCode(keyCode, true);
    if (commandLongPressed) {
        SendKeyCode(keyCode, false);
    }
}

// The release of Help is preceded by one more press of the same key, so its key-up alone yields a
// full stroke.
void KeyboardCapture::KeyUp(uint8_t keyCode) {
    if (keyCode == kHelpKeyCode) {
        SendKeyCode(kHelpKeyCode, true);
    }
    SendKeyCode(keyCode, false);
}

// The release runs kWindowsKeyReleaseDelayMs (20 ms) later when a later hook is set, else at once;
// the lambda captures this, so the object must outlive the delay. When isActive reports false,
// nothing is sent but the state is still cleared.
void KeyboardCapture::SendCmdUp() {
    const auto release = [this] {
        const bool active = !hooks.isActive || hooks.isActive();
        if (active && (wantsToSendCommandKey || windowsKeyDown)) {
            // A press still held back is sent first: a lone tap is a whole stroke.
            SendKeyCode(kWindowsKeyCode, false);
            windowsKeyDown = false;
        }
        // Cleared on every path so the next Windows press starts with no pending or long-press
        // state.
        wantsToSendCommandKey = false;
        commandLongPressed = false;
    };
    if (hooks.later) {
        hooks.later(release, kWindowsKeyReleaseDelayMs);
    } else {
        release();
    }
}

// XOR yields the changed bits. Example: lastFlags 0x2 (left Shift) to 0x9 (left Control and left
// Command) gives changed 0xB; in kFlagKeys order this sends key 0x38 up, key 0x3B down, then only
// marks the Windows press as pending.
void KeyboardCapture::FlagsChanged(uint32_t flags) {
    const uint32_t changed = lastFlags ^ flags;
    lastFlags = flags;
    for (const FlagKey& key : kFlagKeys) {
        if ((changed & key.bit) == 0) {
            continue;
        }
        const bool set = (flags & key.bit) != 0;
        if (key.stroke) {
            SendKeyCode(key.keyCode, true);
            SendKeyCode(key.keyCode, false);
        } else if (key.bit == kLeftCommand) {
            if (set) {
                wantsToSendCommandKey = true;
                commandLongPressed = true;
            } else {
                SendCmdUp();
            }
        } else {
            SendKeyCode(key.keyCode, set);
        }
    }
}

// Clearing the flush has no effect, and windowsKeyDown stays as is, so a press already sent is
// still released by SendCmdUp.
void KeyboardCapture::SetFlushingKeyboard(bool flushing) {
    if (flushing) {
        wantsToSendCommandKey = false;
    }
}

// Modifier auto-repeats are dropped so the flags do not re-fire; repeats of other keys continue as
// further KeyDown presses.
void KeyboardCapture::HandleSdlKey(const SDL_KeyboardEvent& event) {
    const bool pressed = event.type == SDL_KEYDOWN;
    const SDL_Scancode scancode = event.keysym.scancode;
    if (const uint32_t bit = SdlModifierFlag(scancode)) {
        if (event.repeat != 0) {
            return;
        }
        if (bit == kCapsLock) {
            // Each press of Caps Lock changes its state once.
            if (pressed) {
                // Caps Lock releases are ignored and each press toggles the bit, so FlagsChanged
                // sends one stroke of key 0x39 per press.
                sdlFlags ^= kCapsLock;
                FlagsChanged(sdlFlags);
            }
            return;
        }
        sdlFlags = pressed ? (sdlFlags | bit) : (sdlFlags & ~bit);
        FlagsChanged(sdlFlags);
        return;
    }
    const uint8_t keyCode = KeyCodeFromSdlScancode(scancode);
    if (pressed) {
        KeyDown(keyCode);
    } else {
        KeyUp(keyCode);
    }
}

// Only entries with a nonzero pristine virtual key and the layout flag are rewritten. A character
// of 0 or 0x10 restores the pristine value; a lower-case letter is upper-cased, so a key code 0x00
// giving 'q' becomes 'Q', virtual key 0x51. Any character outside VirtualKeyOfCharacter's set
// stores 0.
void KeyboardCapture::UpdateKeymapLayout(const std::function<uint32_t(uint8_t keyCode)>& character) {
    const auto& pristine = InitialVirtualKeyTable();
    const auto& layout = LayoutKeyTable();
    for (int k = 0; k < 256; ++k) {
        if (pristine[k] == 0 || !layout[k]) {
            continue;
        }
        uint32_t c = character(static_cast<uint8_t>(k));
        if (c == 0 || c == 0x10) {
            virtualKeys[k] = pristine[k];
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c -= 'a' - 'A';
        }
        virtualKeys[k] = VirtualKeyOfCharacter(c);
    }
}

}  // namespace QOZ

namespace QOZ {

// Key codes shared by several SDL scancodes are looked up through the first one listed in the
// table; codes with no scancode keep their pristine entry.
void KeyboardCapture::UpdateKeymapLayoutFromSdl() {
    UpdateKeymapLayout([](uint8_t keyCode) -> uint32_t {
        const SDL_Scancode scancode = SdlScancodeOfKeyCode(keyCode);
        if (scancode == SDL_SCANCODE_UNKNOWN) {
            return 0;
        }
        const SDL_Keycode key = SDL_GetKeyFromScancode(scancode);
        // Printable keys have their character as key code; others carry
        // the scan-code mask and keep their entry.
        if (key <= 0 || (key & SDLK_SCANCODE_MASK) != 0) {
            return 0;
        }
        return static_cast<uint32_t>(key);
    });
}

}  // namespace QOZ
