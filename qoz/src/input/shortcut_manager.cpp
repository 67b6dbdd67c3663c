/*
 * Stores gamepad shortcuts in a map keyed by their 15-bit button mask, and keyboard shortcuts in
 * lists bucketed by their modifier mask, then matches live events against them. Process tracks the
 * held modifier bits and the keys pressed since the last modifier change; ProcessGamepad tracks a
 * held-button mask for each pad. Both return the id of the shortcut that matched, or kNone. Ids
 * must be unique across both kinds, and kNone is reserved to mean that nothing triggered.
 */
#include "input/shortcut_manager.h"

#include <algorithm>
#include <exception>

#include "errors/kestro_error_codes.h"
#include "input/virtual_keys.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Returned when no shortcut fires, which is why Add refuses it as an id.
constexpr std::int64_t kNone = SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED;

// A shortcut with key 0 is modifier-only and yields an empty list.
std::vector<std::uint8_t> KeysOf(const KeyboardShortcut& shortcut) {
    if (shortcut.key == 0) {
        return {};
    }
    return {static_cast<std::uint8_t>(shortcut.key)};
}

// Same modifiers, and one key list starts with the other.
bool Overlap(const KeyboardShortcut& a, const KeyboardShortcut& b) {
    if ((a.modifiers & 0x1FF) != (b.modifiers & 0x1FF)) {
        return false;
    }
    const auto ka = KeysOf(a);
    const auto kb = KeysOf(b);
    // Each list holds at most one key, and an empty list is a prefix of any list. So Ctrl+Alt with
    // key 0 overlaps Ctrl+Alt+K, two shortcuts with the same key overlap, and shortcuts with
    // different keys never do.
    const std::size_t n = std::min(ka.size(), kb.size());
    return std::equal(ka.begin(), ka.begin() + static_cast<std::ptrdiff_t>(n), kb.begin());
}

}  // namespace

ShortcutManager::~ShortcutManager() {
    // Clear logs as it runs, and a destructor must not let an exception escape, so any exception
    // is caught and logged here.
    try {
        Clear();
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception when clearing shortcuts: {}", e.what());
    }
}

std::uint16_t ShortcutManager::MaskOf(const GamepadShortcut& shortcut) {
    // An explicit mask wins and is cut to bits 0-14. Otherwise each listed button from 0 to 14
    // sets its bit and the rest are dropped: buttons {0, 4} give 0x11, the same key as mask 0x11.
    // A result of 0 never matches, because a press always leaves a bit held.
    if (shortcut.mask != 0) {
        return static_cast<std::uint16_t>(shortcut.mask & kButtonMask);
    }
    std::uint16_t mask = 0;
    for (std::uint8_t button : shortcut.buttons) {
        if (button <= 14) {
            mask = static_cast<std::uint16_t>(mask | (1u << button));
        }
    }
    return mask;
}

// Scans both tables, so an id must be unique across gamepad and keyboard shortcuts.
bool ShortcutManager::IdInUse(uint64_t id) const {
    for (const auto& [mask, shortcut] : m_Gamepad) {
        if (shortcut->id == id) {
            return true;
        }
    }
    for (const auto& [mask, list] : m_Keyboard) {
        for (const auto& shortcut : list) {
            if (shortcut->id == id) {
                return true;
            }
        }
    }
    return false;
}

int32_t ShortcutManager::Add(const std::shared_ptr<GamepadShortcut>& shortcut) {
    if (!shortcut) {
        return SHORTCUTMANAGER_UNKNOWN_TYPE;
    }
    if (shortcut->id == static_cast<uint64_t>(kNone)) {
        KLOG_ERROR("Cannot use {} as shortcut id (internally used)", kNone);
        return SHORTCUTMANAGER_INVALID_ID;
    }
    const std::string text = GamepadShortcutToString(*shortcut);
    if (IdInUse(shortcut->id)) {
        KLOG_ERROR("Cannot register {}, id already used", text);
        return SHORTCUTMANAGER_ID_ALREADY_USED;
    }
    const std::uint16_t mask = MaskOf(*shortcut);
    // Shortcuts are keyed by mask, so two with the same button set clash however their buttons
    // were written.
    if (m_Gamepad.count(mask) != 0) {
        KLOG_ERROR("{} already registered (same actions)", text);
        return SHORTCUTMANAGER_SHORTCUT_ALREADY_EXISTS;
    }
    if (!shortcut->quiet) {
        KLOG_INFO("Added {}", text);
    }
    m_Gamepad.emplace(mask, shortcut);
    return 0;
}

int32_t ShortcutManager::Add(const std::shared_ptr<KeyboardShortcut>& shortcut) {
    if (!shortcut) {
        return SHORTCUTMANAGER_UNKNOWN_TYPE;
    }
    if (shortcut->id == static_cast<uint64_t>(kNone)) {
        KLOG_ERROR("Cannot use {} as shortcut id (internally used)", kNone);
        return SHORTCUTMANAGER_INVALID_ID;
    }
    if (IdInUse(shortcut->id)) {
        KLOG_ERROR("Cannot register {}, id already used", shortcut->ToString());
        return SHORTCUTMANAGER_ID_ALREADY_USED;
    }
    // operator[] creates the bucket even when the shortcut is then refused. Overlap only needs
    // checking inside this bucket, since shortcuts in other buckets differ in modifiers.
    auto& list = m_Keyboard[shortcut->modifiers & kModifierMask];
    for (const auto& existing : list) {
        if (Overlap(*shortcut, *existing)) {
            KLOG_ERROR("{} will trigger {}", shortcut->ToString(), existing->ToString());
            return SHORTCUTMANAGER_SHORTCUT_ALREADY_EXISTS;
        }
    }
    if (!shortcut->quiet) {
        KLOG_INFO("Added {}", shortcut->ToString());
    }
    list.push_back(shortcut);
    return 0;
}

bool ShortcutManager::Remove(uint64_t shortcutId) {
    // Gamepad shortcuts are searched first, and at most one shortcut is removed; the function
    // returns right after erase, so it never touches an invalidated iterator. Keyboard removals
    // are not logged, and an emptied bucket stays in the map.
    for (auto it = m_Gamepad.begin(); it != m_Gamepad.end(); ++it) {
        if (it->second->id == shortcutId) {
            if (!it->second->quiet) {
                KLOG_INFO("Removed {}", GamepadShortcutToString(*it->second));
            }
            m_Gamepad.erase(it);
            return true;
        }
    }
    for (auto& [mask, list] : m_Keyboard) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)->id == shortcutId) {
                list.erase(it);
                return true;
            }
        }
    }
    return false;
}

void ShortcutManager::Clear() {
    KLOG_INFO("Clear (both shortcut and processed events)");
    // Ids are collected first because Remove erases from the same maps being walked.
    std::vector<uint64_t> ids;
    for (const auto& [mask, shortcut] : m_Gamepad) {
        ids.push_back(shortcut->id);
    }
    for (uint64_t id : ids) {
        Remove(id);
    }
    m_HeldButtons.clear();
    ids.clear();
    for (const auto& [mask, list] : m_Keyboard) {
        for (const auto& shortcut : list) {
            ids.push_back(shortcut->id);
        }
    }
    for (uint64_t id : ids) {
        Remove(id);
    }
    // m_HeldButtons was cleared above, which ResetProcessed on its own does not do.
    ResetProcessed();
}

void ShortcutManager::ResetProcessed() {
    m_HeldKeys.clear();
    m_HeldModifiers = 0;
}

int64_t ShortcutManager::Process(const KestroKeyboardEvent& event) {
    const auto modifier = static_cast<std::uint8_t>(VirtualKeys::ToModifier(event.virtualKey));
    // ToModifier gives 0 for a key that is not a modifier. With no modifier held, plain typing
    // returns at once and is not recorded, so a key pressed before its modifiers never counts.
    if (m_HeldModifiers == 0 && modifier == 0) {
        return kNone;
    }
    if (modifier != 0) {
        if (event.down) {
            m_HeldModifiers |= 1u << modifier;
        } else {
            m_HeldModifiers &= ~(1u << modifier);
        }
        // Any modifier change empties the held keys, so the key must be pressed after the
        // modifiers are in place.
        m_HeldKeys.clear();
    } else if (event.down) {
        m_HeldKeys.push_back(event.virtualKey);
    } else {
        // A release removes every copy of the key.
        std::erase(m_HeldKeys, event.virtualKey);
    }
    // Matching is exact: Ctrl down then K down leaves keys {K} in the Ctrl bucket and fires
    // Ctrl+K. A modifier-only shortcut fires on the modifier event itself, since that event
    // empties the key list. It also fires when releasing Shift from Ctrl+Shift leaves exactly Ctrl
    // held.
    const auto& list = m_Keyboard[m_HeldModifiers & kModifierMask];
    for (const auto& shortcut : list) {
        if (KeysOf(*shortcut) == m_HeldKeys) {
            if (!shortcut->quiet) {
                KLOG_INFO("{} triggered", shortcut->ToString());
            }
            // Because the list is cleared after a match, another down of the same key while the
            // modifiers stay held fires the shortcut again.
            m_HeldKeys.clear();
            return static_cast<int64_t>(shortcut->id);
        }
    }
    return kNone;
}

int64_t ShortcutManager::ProcessGamepad(const KestroGamepadButtonEvent& event, uint8_t padId) {
    // operator[] starts a new pad's mask at 0, before the range check runs.
    auto& held = m_HeldButtons[padId];
    if (event.button > 14) {
        KLOG_WARN("shortcuts: gamepad button {} is out of range; ignored", event.button);
        return kNone;
    }
    const auto bit = static_cast<std::uint16_t>(1u << event.button);
    // A release only clears the bit and never fires a shortcut.
    if (!event.pressed) {
        held = static_cast<std::uint16_t>(held & ~bit);
        return kNone;
    }
    held = static_cast<std::uint16_t>(held | bit);
    // The whole held set must match. For mask 0x11, pressing button 0 gives 0x01 and nothing
    // fires; pressing 4 next gives 0x11 and fires. A third held button blocks the match, and
    // pressing the completing button again after releasing it fires again.
    const auto it = m_Gamepad.find(held);
    if (it == m_Gamepad.end()) {
        return kNone;
    }
    if (!it->second->quiet) {
        KLOG_INFO("{} triggered by gamepad {}", GamepadShortcutToString(*it->second), padId);
    }
    return static_cast<int64_t>(it->second->id);
}

std::unique_ptr<ShortcutManagerPort> CreateShortcutManager() { return std::make_unique<ShortcutManager>(); }

}  // namespace QOZ
