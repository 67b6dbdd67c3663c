/*
 * Checks that KeyboardCapture sends keys as press and release events carrying a virtual key and a
 * scan code. The cases cover repeats, caps lock, and the left Super key, which is held back by a
 * 20 ms delayed task. They also cover the help key and the remapping of letter keys by the
 * keyboard layout.
 */
#include "linux/keyboard_capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "linux/keyboard_tables.h"

namespace QOZ {
namespace {

struct Sent {
    bool down;
    uint8_t vk;
    uint16_t scan;
    bool operator==(const Sent&) const = default;
};

class KeyboardCaptureTest : public ::testing::Test {
  protected:
    // The hooks are, in order: post, which records each keyboard event; delay, which expects 20 ms
    // and stores the task; and active, which reads the `active` flag. The fourth hook is left
    // empty.
    KeyboardCaptureTest()
        : capture(KeyboardCapture::Hooks{
              [this](const KestroEvent& event) {
                  const auto& key = std::get<KestroKeyboardEvent>(std::get<KestroKeyboardEvents>(event));
                  sent.push_back(Sent{key.down, key.virtualKey, key.scanCode});
              },
              [this](std::function<void()> task, uint32_t delayMs) {
                  EXPECT_EQ(delayMs, 20u);
                  delayed.push_back(std::move(task));
              },
              [this] { return active; },
              {}}) {}

    // The tasks are moved out before they run, so any task they schedule lands in a fresh list.
    void RunDelayed() {
        auto tasks = std::move(delayed);
        delayed.clear();
        for (auto& task : tasks) {
            task();
        }
    }

    // Builds a minimal SDL key event; only type, scancode and repeat are set.
    void Sdl(SDL_Scancode scancode, bool down, bool repeat = false) {
        SDL_KeyboardEvent event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.keysym.scancode = scancode;
        event.repeat = repeat ? 1 : 0;
        capture.HandleSdlKey(event);
    }

    std::vector<Sent> sent;
    std::vector<std::function<void()>> delayed;
    bool active = true;
    KeyboardCapture capture;
};

// The whole stroke that a held-back Super press becomes.
const Sent kWinDown{true, 0x5B, 0xE05B};
const Sent kWinUp{false, 0x5B, 0xE05B};

TEST_F(KeyboardCaptureTest, PlainKeysAndModifiers) {
    Sdl(SDL_SCANCODE_A, true);
    Sdl(SDL_SCANCODE_A, true, true);  // auto-repeat: another press
    Sdl(SDL_SCANCODE_A, false);
    Sdl(SDL_SCANCODE_BACKSPACE, true);
    Sdl(SDL_SCANCODE_LSHIFT, true);
    Sdl(SDL_SCANCODE_LSHIFT, true, true);  // modifiers do not repeat
    Sdl(SDL_SCANCODE_LSHIFT, false);
    Sdl(SDL_SCANCODE_RGUI, true);
    Sdl(SDL_SCANCODE_AC_BACK, true);  // no counterpart: both codes 0
    // The A repeat is sent as a second press, the Shift repeat is dropped, and the right Super key
    // is sent at once. The key with no counterpart is sent with both codes set to 0.
    EXPECT_EQ(sent, (std::vector<Sent>{{true, 0x41, 0x001E}, {true, 0x41, 0x001E}, {false, 0x41, 0x001E},
                                       {true, 0x2E, 0x000E}, {true, 0xA0, 0x002A}, {false, 0xA0, 0x002A},
                                       {true, 0x5C, 0x005C}, {true, 0, 0}}));
}

TEST_F(KeyboardCaptureTest, CapsLockIsOneStrokePerStateChange) {
    Sdl(SDL_SCANCODE_CAPSLOCK, true);
    Sdl(SDL_SCANCODE_CAPSLOCK, false);
    Sdl(SDL_SCANCODE_CAPSLOCK, true);
    Sdl(SDL_SCANCODE_CAPSLOCK, false);
    const Sent down{true, 0x14, 0x003A};
    const Sent up{false, 0x14, 0x003A};
    EXPECT_EQ(sent, (std::vector<Sent>{down, up, down, up}));
}

// Neither the press nor the release sends anything until the delayed task runs; the task then
// sends the whole stroke.
TEST_F(KeyboardCaptureTest, LoneSuperTapIsAWholeWindowsStrokeAfterTwentyMs) {
    Sdl(SDL_SCANCODE_LGUI, true);
    EXPECT_TRUE(sent.empty());
    Sdl(SDL_SCANCODE_LGUI, false);
    EXPECT_TRUE(sent.empty());
    RunDelayed();
    EXPECT_EQ(sent, (std::vector<Sent>{kWinDown, kWinUp}));
}

TEST_F(KeyboardCaptureTest, SuperHeldWithAKeyPrecedesItAndReleasesEachPress) {
    Sdl(SDL_SCANCODE_LGUI, true);
    Sdl(SDL_SCANCODE_C, true);
    Sdl(SDL_SCANCODE_C, false);
    Sdl(SDL_SCANCODE_LGUI, false);
    RunDelayed();
    const Sent cDown{true, 0x43, 0x002E};
    const Sent cUp{false, 0x43, 0x002E};
    // The Windows press goes out before C's press, and C's release appears twice before the
    // Windows release.
    EXPECT_EQ(sent, (std::vector<Sent>{kWinDown, cDown, cUp, cUp, kWinUp}));
}

TEST_F(KeyboardCaptureTest, InactiveOrFlushedSuperSendsNothing) {
    Sdl(SDL_SCANCODE_LGUI, true);
    Sdl(SDL_SCANCODE_LGUI, false);
    // The delayed task checks the active hook when it runs, not when it was scheduled.
    active = false;
    RunDelayed();
    EXPECT_TRUE(sent.empty());
    active = true;
    // A flush drops the held-back press; its release is not sent either,
    // since the remote side never saw the key go down.
    Sdl(SDL_SCANCODE_LGUI, true);
    capture.SetFlushingKeyboard(true);
    Sdl(SDL_SCANCODE_LGUI, false);
    RunDelayed();
    EXPECT_TRUE(sent.empty());
}

TEST_F(KeyboardCaptureTest, HelpKeyUpSendsAPressFirst) {
    // A release with no earlier press still sends a press first, then the release.
    capture.KeyUp(0x72);
    EXPECT_EQ(sent, (std::vector<Sent>{{true, 0x2F, 0xE052}, {false, 0x2F, 0xE052}}));
}

TEST_F(KeyboardCaptureTest, LayoutMovesLetterKeysAndRecoversFromDeadEntries) {
    // An AZERTY layout: the key of A gives 'q', the key of Q gives 'a'.
    capture.UpdateKeymapLayout([](uint8_t keyCode) -> uint32_t {
        if (keyCode == 0x00) {
            return 'q';
        }
        if (keyCode == 0x0C) {
            return 'a';
        }
        if (keyCode == 0x13) {
            return 0xE9;  // 'é' on the 2 key: no virtual key
        }
        return 0;
    });
    // VirtualKeys is indexed by key code; the layout's letters move the A and Q entries.
    EXPECT_EQ(capture.VirtualKeys()[0x00], 0x51);
    EXPECT_EQ(capture.VirtualKeys()[0x0C], 0x41);
    EXPECT_EQ(capture.VirtualKeys()[0x13], 0);
    EXPECT_EQ(capture.VirtualKeys()[0x12], 0x31);  // digit 1 never follows the layout
    // Back to a layout that has '2' there: the dead entry comes back.
    capture.UpdateKeymapLayout([](uint8_t keyCode) -> uint32_t { return keyCode == 0x13 ? '2' : 0; });
    EXPECT_EQ(capture.VirtualKeys()[0x13], 0x32);
    // Letters the new layout leaves unmapped go back to their defaults.
    EXPECT_EQ(capture.VirtualKeys()[0x00], 0x41);
    // The SDL path uses the same table, so the A key sends 0x41 again.
    Sdl(SDL_SCANCODE_A, true);
    EXPECT_EQ(sent.back(), (Sent{true, 0x41, 0x001E}));
}

}  // namespace
}  // namespace QOZ
