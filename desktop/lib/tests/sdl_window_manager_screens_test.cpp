/*
 * Checks how SdlWindowManager identifies, describes and tracks screens. It runs against a fake
 * loop and window system whose displays tests can edit, plus a kernel hook that lists connector
 * names with EDID blocks. The fixture starts with a 1920x1080 display at x 0 and a 2560x1440 one
 * at x 1920. Tests change `windows.displays` and `kernel`, inject a display change, and Posted
 * drains the loop to collect the screens added and removed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "linux/screen_ids.h"
#include "linux/sdl_window_manager.h"
#include "platform/mainloop/fake_main_loop.h"
#include "platform/window/fake_window_system.h"

namespace QOZ {
namespace {

using KestroPlatform::ConnectedDisplay;
using KestroPlatform::DisplayInfo;
using KestroPlatform::WindowEvent;
using KestroPlatform::WindowEventType;

struct Receiver : WindowManager::Interface {
    void PostEvent(const KestroEvent& event) override { events.push_back(event); }
    std::vector<KestroEvent> events;
};

// Builds a 128-byte block with a fixed 8-byte header and a few fixed bytes; only the byte at
// offset 12 varies, so Edid(1) and Edid(2) differ while equal serials compare equal.
std::vector<uint8_t> Edid(uint8_t serial) {
    std::vector<uint8_t> bytes(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes[8] = 0x10;
    bytes[10] = 0x42;
    bytes[12] = serial;
    return bytes;
}

// The second rectangle is the first one made 40 pixels shorter, and the last value passed is a
// scale of 1.0; e.g. Display("DP-2", 1920, 2560, 1440) spans x 1920 to 4480.
DisplayInfo Display(const char* name, int32_t x, int32_t width, int32_t height, float rate = 60.0f) {
    return DisplayInfo{name, {x, 0, width, height}, {x, 0, width, height - 40}, width, height, width, height, rate,
                       1.0f};
}

class SdlWindowManagerScreens : public ::testing::Test {
  protected:
    SdlWindowManagerScreens() {
        windows.displays = {Display("HDMI-1", 0, 1920, 1080), Display("DP-2", 1920, 2560, 1440, 143.9f)};
        EXPECT_TRUE(manager.Init());
    }

    // Removals are pushed as the bitwise complement of the id, so one ordered list can hold both
    // kinds, and an unplug is compared against ~id.
    std::vector<uint64_t> Posted() {
        loop.RunUntilIdle();
        std::vector<uint64_t> out;
        for (const auto& event : receiver->events) {
            if (const auto* group = std::get_if<KestroDisplayEvents>(&event)) {
                if (const auto* added = std::get_if<KestroDisplayScreenAddedEvent>(group)) {
                    out.push_back(added->screenId);
                }
                if (const auto* removed = std::get_if<KestroDisplayScreenRemovedEvent>(group)) {
                    out.push_back(~removed->screenId);
                }
            }
        }
        receiver->events.clear();
        return out;
    }

    KestroPlatform::FakeMainLoop loop;
    KestroPlatform::FakeWindowSystem windows{loop};
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    // The kernel names the first output with its connector type letter.
    std::vector<ConnectedDisplay> kernel = {{"HDMI-A-1", Edid(1)}, {"DP-2", Edid(2)}};
    // Declared last so that the loop, window system, receiver and kernel list it takes already
    // exist; the third hook returns a copy of `kernel` on every call, so later edits to it reach
    // the manager.
    SdlWindowManager manager{receiver, loop, windows,
                             SdlWindowManager::Hooks{{}, {}, [this] { return kernel; }}};
};

TEST_F(SdlWindowManagerScreens, ScreensAreIdentifiedByTheKernelsEdid) {
    const auto ids = manager.GetScreenIds();
    ASSERT_EQ(ids.size(), 2u);
    // The kernel calls the first output HDMI-A-1, yet the manager's ids equal what IdentifyScreens
    // gives for the SDL display names paired with the same EDIDs.
    const auto expected = IdentifyScreens({{"HDMI-1", Edid(1)}, {"DP-2", Edid(2)}});
    EXPECT_EQ(ids[0], expected[0].id);
    EXPECT_EQ(ids[1], expected[1].id);
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(manager.GetScreenCount(), 2u);
    EXPECT_EQ(manager.GetScreenEDID(ids[0]), Edid(1));
    // The first EDID read stays for the screen.
    kernel[0].edid = Edid(9);
    EXPECT_EQ(manager.GetScreenEDID(ids[0]), Edid(1));
    EXPECT_TRUE(manager.GetScreenEDID(12345).empty());
}

TEST_F(SdlWindowManagerScreens, ConfigurationRateAndUnknownScreens) {
    const auto ids = manager.GetScreenIds();
    Settings::ScreenConfiguration config;
    ASSERT_EQ(manager.GetCurrentScreenConfiguration(ids[1], config), 0);
    EXPECT_EQ(config.width, 2560u);
    EXPECT_EQ(config.height, 1440u);
    // The display's 143.9 Hz is reported rounded to 144.
    EXPECT_FLOAT_EQ(config.rate, 144.0f);
    EXPECT_EQ(config.physicalSize.width, 2560u);
    EXPECT_FLOAT_EQ(config.scaling, 1.0f);
    EXPECT_FLOAT_EQ(manager.GetRefreshRate(ids[1]), 144.0f);
    // An unknown screen answers as the main one.
    ASSERT_EQ(manager.GetCurrentScreenConfiguration(777, config), 0);
    EXPECT_EQ(config.width, 1920u);
    EXPECT_FLOAT_EQ(manager.GetScreenScaleFactor(777), 0.0f);
    // No display at all: nothing to answer with.
    windows.displays.clear();
    EXPECT_EQ(manager.GetCurrentScreenConfiguration(ids[0], config), -1);
    // With no displays the configuration fails with -1, while the refresh rate falls back to 60.
    EXPECT_FLOAT_EQ(manager.GetRefreshRate(ids[0]), 60.0f);
}

TEST_F(SdlWindowManagerScreens, WindowScreenAndMove) {
    const auto ids = manager.GetScreenIds();
    const int32_t id =
        manager.CreateWindowWithFrame(PainterType::Default, WindowFrame{100, 100, 800, 600, WindowState::Windowed});
    ASSERT_GE(id, 0);
    EXPECT_EQ(manager.GetWindowScreen(id), ids[0]);
    ASSERT_EQ(manager.MoveWindowToScreen(id, ids[1]), 0);
    EXPECT_EQ(manager.GetWindowScreen(id), ids[1]);
    const auto frame = windows.GetFrame(static_cast<uint32_t>(id));
    ASSERT_TRUE(frame.has_value());
    // Moving centres the window across the target screen: 1920 + (2560 - 800) / 2 = 2800.
    EXPECT_EQ(frame->x, 1920 + (2560 - 800) / 2);
    EXPECT_EQ(manager.MoveWindowToScreen(id, 777), -1);
    EXPECT_EQ(manager.GetWindowScreen(id + 100), std::nullopt);
}

TEST_F(SdlWindowManagerScreens, PlugAndUnplugReportOnceEach) {
    const auto ids = manager.GetScreenIds();
    // A mode change alone reports nothing.
    windows.displays[1].refreshRate = 60.0f;
    windows.Inject(WindowEvent{WindowEventType::DisplayChanged, 0, 1, 0});
    EXPECT_TRUE(Posted().empty());
    // Unplugged.
    const auto second = windows.displays[1];
    windows.displays.pop_back();
    kernel.pop_back();
    windows.Inject(WindowEvent{WindowEventType::DisplayChanged, 0, 1, 0});
    // Dropping the display from both the window system and the kernel list reports exactly one
    // removal, for the second screen's id.
    EXPECT_EQ(Posted(), std::vector<uint64_t>{~ids[1]});
    // Plugged back.
    windows.displays.push_back(second);
    kernel.push_back({"DP-2", Edid(2)});
    windows.Inject(WindowEvent{WindowEventType::DisplayChanged, 0, 1, 0});
    // Plugging the same EDID back gives the same id as before, reported once as added.
    EXPECT_EQ(Posted(), std::vector<uint64_t>{ids[1]});
}

}  // namespace
}  // namespace QOZ
