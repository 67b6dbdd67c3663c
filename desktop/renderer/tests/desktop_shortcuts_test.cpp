/*
 * Checks Register by passing it a Recorder whose two add methods only store what they receive, in
 * call order. One test covers the built-in set. The other passes a caller-supplied keyboard list
 * that holds combinations Register must refuse and log.
 */
#include "renderer/desktop_shortcuts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "renderer/app_observer.h"
#include "testing/log_capture.h"

namespace KestroRenderer {
namespace {

struct Recorder {
    // Takes a nullptr_t second argument and returns 0 for every call, so each shortcut Register
    // hands over is kept in the order it arrives.
    int AddGamepadShortcut(const QOZ::GamepadShortcut& shortcut, std::nullptr_t) {
        gamepad.push_back(shortcut);
        return 0;
    }
    int AddKeyboardShortcut(const QOZ::KeyboardShortcut& shortcut, std::nullptr_t) {
        keyboard.push_back(shortcut);
        return 0;
    }
    std::vector<QOZ::GamepadShortcut> gamepad;
    std::vector<QOZ::KeyboardShortcut> keyboard;
};

// The default set is one gamepad shortcut plus six keyboard shortcuts, seven calls in all. Each
// keyboard id is the numeric value of its ShortcutAction, and all six share modifier mask 0x12.
TEST(DesktopShortcuts, DefaultsGiveSevenShortcutsInOrder) {
    Recorder app;
    Register(app);
    ASSERT_EQ(app.gamepad.size(), 1u);
    EXPECT_EQ(app.gamepad[0].id, 0u);
    EXPECT_EQ(app.gamepad[0].mask, 0x220);
    EXPECT_EQ(app.gamepad[0].buttons, (std::set<uint8_t>{5, 9}));
    EXPECT_FALSE(app.gamepad[0].quiet);

    struct Row {
        ShortcutAction action;
        uint32_t key;
    };
    const Row rows[] = {{ShortcutAction::OpenOverlay, 0x4F},      {ShortcutAction::ToggleMouseMode, 0x4D},
                        {ShortcutAction::ToggleFullscreen, 0x46}, {ShortcutAction::Quit, 0x51},
                        {ShortcutAction::RestartStreaming, 0x52}, {ShortcutAction::ToggleStatsOverlay, 0x49}};
    ASSERT_EQ(app.keyboard.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(app.keyboard[i].id, static_cast<uint64_t>(rows[i].action)) << i;
        EXPECT_EQ(app.keyboard[i].key, rows[i].key) << i;
        EXPECT_EQ(app.keyboard[i].modifiers, 0x12u) << i;
        EXPECT_FALSE(app.keyboard[i].quiet) << i;
    }
}

TEST(DesktopShortcuts, ForbiddenCombinationsAreRefusedWhateverTheirId) {
    auto entry = [](uint64_t id, uint32_t modifiers, uint32_t key) {
        QOZ::KeyboardShortcut shortcut;
        shortcut.id = id;
        shortcut.modifiers = modifiers;
        shortcut.key = key;
        return shortcut;
    };
    Recorder app;
    const std::string log = KestroTest::CaptureLog([&] {
        // Ids 9 and 3 pair kCommandOptionMask with keys 0x44 and 0x53 and are refused. Id 2 uses
        // key 0x44 with the Command bit alone, and id 1 uses kCommandOptionMask with key 0x45;
        // both pass, so refusal depends on the modifier-and-key pair, not the id. A supplied list
        // also replaces the six defaults.
        Register(app, {}, {entry(9, kCommandOptionMask, 0x44), entry(3, kCommandOptionMask, 0x53),
                           entry(2, 1u << kModifierCommand, 0x44), entry(1, kCommandOptionMask, 0x45)});
    });
    ASSERT_EQ(app.keyboard.size(), 2u);
    EXPECT_EQ(app.keyboard[0].id, 2u);
    EXPECT_EQ(app.keyboard[1].id, 1u);
    // The log prints key codes in decimal: key 0x44 appears as 68 and 0x53 as 83.
    EXPECT_NE(log.find("Shortcut Keyboard shortcut #9 (18 + 68) is forbidden"), std::string::npos) << log;
    EXPECT_NE(log.find("Shortcut Keyboard shortcut #3 (18 + 83) is forbidden"), std::string::npos) << log;
}

}  // namespace
}  // namespace KestroRenderer
