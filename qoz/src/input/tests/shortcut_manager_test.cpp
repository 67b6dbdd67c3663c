// The virtual-key vocabulary, the key-state table and the shortcut manager's
// matching of key and button sequences.
#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "input/shortcut_manager.h"
#include "input/virtual_keys.h"
#include "testing/log_capture.h"

namespace {

using QOZ::KeyboardModifier;
// The value Process and ProcessGamepad return when nothing triggered; a shortcut with this id is
// refused.
constexpr std::int64_t kNone = SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED;

TEST(VirtualKeysTest, TableAndChecks) {
    int known = 0;
    for (int code = 0; code < 256; ++code) {
        known += QOZ::VirtualKeys::Name(static_cast<std::uint8_t>(code)).empty() ? 0 : 1;
    }
    EXPECT_EQ(known, 226);
    EXPECT_EQ(QOZ::VirtualKeys::Name(65), "A");
    EXPECT_EQ(QOZ::VirtualKeys::Name(135), "F24");
    EXPECT_EQ(QOZ::VirtualKeys::Name(105), "Numpad9");
    EXPECT_EQ(QOZ::VirtualKeys::Name(208), "GamepadVew");
    EXPECT_EQ(QOZ::VirtualKeys::ToValidVirtualKey(7), 0);
    EXPECT_EQ(QOZ::VirtualKeys::ToValidVirtualKey(65), 65);
    EXPECT_EQ(QOZ::VirtualKeys::ToValidVirtualKey(255), 0);
    EXPECT_EQ(QOZ::VirtualKeys::ToModifier(161), KeyboardModifier::Shift);
    EXPECT_EQ(QOZ::VirtualKeys::ToModifier(163), KeyboardModifier::Ctrl);
    EXPECT_EQ(QOZ::VirtualKeys::ToModifier(18), KeyboardModifier::Option);
    EXPECT_EQ(QOZ::VirtualKeys::ToModifier(92), KeyboardModifier::Cmd);
    EXPECT_EQ(QOZ::VirtualKeys::ToModifier(65), KeyboardModifier::Undefined);
    EXPECT_EQ(QOZ::KeyboardModifierName(4), "CMD");
    EXPECT_EQ(QOZ::KeyboardModifierName(10), "???");
}

TEST(KeyboardStateTest, ToggleAndMirroredModifiers) {
    namespace KS = QOZ::KeyboardState;
    KS::ResetForTests();
    // The key state table is global, hence the resets. A first KeyDown gives 0x81, a second clears
    // the low bit to 0x80, and KeyUp clears both.
    KS::KeyDown(65);
    EXPECT_EQ(KS::GetKeyState(65), 0x81);
    KS::KeyDown(65);
    EXPECT_EQ(KS::GetKeyState(65), 0x80);
    KS::KeyUp(65);
    EXPECT_EQ(KS::GetKeyState(65), 0x00);
    // Left and right shift (160, 161) are mirrored into 16, which stays down until both are up.
    KS::KeyDown(160);
    EXPECT_EQ(KS::GetKeyState(16), 0x81);
    KS::KeyDown(161);
    KS::KeyUp(160);
    EXPECT_TRUE(KS::IsDown(KS::GetKeyState(16))) << "the right shift is still down";
    KS::KeyUp(161);
    EXPECT_FALSE(KS::IsDown(KS::GetKeyState(16)));
    // Finds the dump line containing "a1 - " and requires it to be logged at debug level.
    const std::string log = KestroTest::CaptureLog([] { KS::PrintBuffer(); });
    const auto at = log.find("a1 - ");
    ASSERT_NE(at, std::string::npos);
    const auto line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
    EXPECT_NE(line.find("debug"), std::string::npos) << "key states stay out of the info log: " << line;
    KS::ResetForTests();
}

// Builds a keyboard shortcut; key 0 means modifiers only, as the quiet test shows.
std::shared_ptr<QOZ::KeyboardShortcut> Keys(std::uint64_t id, std::uint32_t modifiers, std::uint32_t key,
                                            bool quiet = false) {
    auto s = std::make_shared<QOZ::KeyboardShortcut>();
    s->id = id;
    s->modifiers = modifiers;
    s->key = key;
    s->quiet = quiet;
    return s;
}

std::shared_ptr<QOZ::GamepadShortcut> Pad(std::uint64_t id, std::set<std::uint8_t> buttons) {
    auto s = std::make_shared<QOZ::GamepadShortcut>();
    s->id = id;
    s->buttons = std::move(buttons);
    return s;
}

KestroKeyboardEvent Key(std::uint8_t code, bool down) {
    KestroKeyboardEvent e;
    e.virtualKey = code;
    e.down = down;
    return e;
}

// Modifier bits 4 and 3: the mask of the Cmd+Shift shortcut in the next test.
constexpr std::uint32_t kCmdShift = (1u << 4) | (1u << 3);

// Fires on the key press once both modifiers are held, and only then; releases never fire.
TEST(ShortcutManagerTest, CmdShiftFTriggersOnTheKeyOnly) {
    QOZ::ShortcutManager m;
    ASSERT_EQ(m.Add(Keys(1, kCmdShift, 70)), 0);
    EXPECT_EQ(m.Process(Key(91, true)), kNone);
    EXPECT_EQ(m.Process(Key(160, true)), kNone);
    EXPECT_EQ(m.Process(Key(70, true)), 1);
    EXPECT_EQ(m.Process(Key(70, false)), kNone);
    EXPECT_EQ(m.Process(Key(160, false)), kNone);
    EXPECT_EQ(m.Process(Key(91, false)), kNone);
    // The key before the modifiers does not count.
    EXPECT_EQ(m.Process(Key(70, true)), kNone);
    // Pressing the modifiers after the key does not fire either.
    EXPECT_EQ(m.Process(Key(91, true)), kNone);
    EXPECT_EQ(m.Process(Key(160, true)), kNone);
}

TEST(ShortcutManagerTest, FocusChangeForgetsTheHalfTypedSequence) {
    QOZ::ShortcutManager m;
    ASSERT_EQ(m.Add(Keys(2, 1u << 2, 75)), 0);
    EXPECT_EQ(m.Process(Key(17, true)), kNone);
    // ResetProcessed forgets modifier 17 held before it, so the following key does not fire.
    m.ResetProcessed();
    EXPECT_EQ(m.Process(Key(75, true)), kNone) << "the modifier held before the reset is forgotten";
}

TEST(ShortcutManagerTest, RegistrationCodes) {
    QOZ::ShortcutManager m;
    ASSERT_EQ(m.Add(Keys(1, 1u << 4, 75)), 0);
    // A modifier-only shortcut with the same modifiers as a registered one is refused with -1882,
    // and a warning is logged.
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(m.Add(Keys(2, 1u << 4, 0)), -1882); });
    EXPECT_NE(log.find("will trigger"), std::string::npos);
    // Pad and keyboard shortcuts share ids: id 1 is taken, so this gets -1883.
    EXPECT_EQ(m.Add(Pad(1, {0, 1})), -1883);
    EXPECT_EQ(m.Add(Pad(static_cast<std::uint64_t>(kNone), {0})), -1886);
    ASSERT_EQ(m.Add(Pad(3, {2, 3})), 0);
    // Buttons form a set, so {3, 2} equals {2, 3} and is refused.
    EXPECT_EQ(m.Add(Pad(4, {3, 2})), -1882);
    EXPECT_TRUE(m.Remove(1));
    EXPECT_FALSE(m.Remove(1));
    EXPECT_TRUE(m.Remove(3));
}

TEST(ShortcutManagerTest, GamepadCombinationTriggersAgainAfterARepress) {
    QOZ::ShortcutManager m;
    ASSERT_EQ(m.Add(Pad(9, {2, 3})), 0);
    auto button = [](std::uint8_t b, bool pressed) {
        KestroGamepadButtonEvent e;
        e.button = b;
        e.pressed = pressed;
        return e;
    };
    // Fires when the last button of the set goes down; releasing one and pressing it again fires
    // again.
    EXPECT_EQ(m.ProcessGamepad(button(2, true), 1), kNone);
    EXPECT_EQ(m.ProcessGamepad(button(3, true), 1), 9);
    EXPECT_EQ(m.ProcessGamepad(button(3, false), 1), kNone);
    EXPECT_EQ(m.ProcessGamepad(button(3, true), 1), 9);
    // Pad 2 has nothing held, so button 3 alone does not fire there.
    EXPECT_EQ(m.ProcessGamepad(button(3, true), 2), kNone) << "held buttons are per pad";
    // Button 15 is out of range: it is logged and nothing fires.
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(m.ProcessGamepad(button(15, true), 1), kNone); });
    EXPECT_NE(log.find("out of range"), std::string::npos);
}

TEST(ShortcutManagerTest, QuietShortcutTriggersWithoutALogAndClearEmptiesAll) {
    auto port = QOZ::CreateShortcutManager();
    // A quiet shortcut with key 0 and modifier bit 2 fires on the press of 162 and logs no
    // "triggered" line.
    ASSERT_EQ(port->Add(Keys(5, 1u << 2, 0, true)), 0);
    std::int64_t id = 0;
    const std::string log = KestroTest::CaptureLog([&] { id = port->Process(Key(162, true)); });
    EXPECT_EQ(id, 5) << "a shortcut without key triggers on its modifier";
    EXPECT_EQ(log.find("triggered"), std::string::npos);
    // Clear removes every shortcut, so id 5 can no longer be removed.
    port->Clear();
    EXPECT_FALSE(port->Remove(5));
}

}  // namespace
