/*
 * Tests SdlWindowManager's cursor handling against a fake main loop and fake window system. The
 * fakes record the cursor image built, how many images were built, cursor visibility, relative
 * pointer mode and the last warp. SetCursorImage checks the description against the bytes and
 * scales the image by one of the two factors given. It rebuilds only when the bytes or the scale
 * change. Hiding the cursor takes effect only once a window is shown, locked mouse mode is
 * relative and hidden, and full-screen warps near a corner are pulled inward.
 */
#include <gtest/gtest.h>

#include <vector>

#include "linux/sdl_window_manager.h"
#include "platform/mainloop/fake_main_loop.h"
#include "platform/window/fake_window_system.h"

namespace QOZ {
namespace {

struct NullReceiver : WindowManager::Interface {
    void PostEvent(const KestroEvent&) override {}
};

// Init runs in the constructor. The hooks leave their first two members empty and report no
// connected displays.
class SdlWindowManagerCursor : public ::testing::Test {
  protected:
    SdlWindowManagerCursor() { EXPECT_TRUE(manager.Init()); }

    // Passes w, h, bpr, hx and hy in that order after a leading 0.
    static CursorImageInfo Info(uint32_t w, uint32_t h, uint32_t bpr, int32_t hx, int32_t hy) {
        return CursorImageInfo{0, w, h, bpr, hx, hy};
    }

    KestroPlatform::FakeMainLoop loop;
    KestroPlatform::FakeWindowSystem windows{loop};
    SdlWindowManager manager{std::make_shared<NullReceiver>(), loop, windows,
                             SdlWindowManager::Hooks{{}, {}, [] {
                                                         return std::vector<KestroPlatform::ConnectedDisplay>{};
                                                     }}};
};

TEST_F(SdlWindowManagerCursor, DescriptionsThatDoNotFitTheirBytesAreRefused) {
    struct Case {
        const char* label;
        CursorImageInfo info;
        std::size_t bytes;
    };
    // Each row breaks one rule: bpr 100 is below 32 pixels of 4 bytes, 31 rows of data are given
    // for 32, width 513 is refused, hot spot x equals the width, and hot spot y is negative.
    const Case cases[] = {
        {"rows shorter than the width", Info(32, 32, 100, 0, 0), 100 * 32},
        {"fewer bytes than the rows", Info(32, 32, 128, 0, 0), 128 * 31},
        {"too wide", Info(513, 1, 513 * 4, 0, 0), 513 * 4},
        {"hot spot outside", Info(32, 32, 128, 32, 0), 128 * 32},
        {"negative hot spot", Info(32, 32, 128, 0, -1), 128 * 32},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(manager.SetCursorImage(std::vector<uint8_t>(c.bytes, 0xFF), 1.0f, 1.0f, c.info)) << c.label;
    }
    // Scaled above the limit.
    EXPECT_FALSE(manager.SetCursorImage(std::vector<uint8_t>(300 * 4 * 300), 2.0f, 2.0f, Info(300, 300, 1200, 0, 0)));
    // No refused image reaches the window system.
    EXPECT_EQ(windows.cursorImages, 0);
    // An empty image changes nothing and is not an error.
    EXPECT_TRUE(manager.SetCursorImage({}, 1.0f, 1.0f, Info(0, 16, 64, 0, 0)));
    EXPECT_EQ(windows.cursorImages, 0);
}

TEST_F(SdlWindowManagerCursor, ScaledByTheAxisOfItsShapeAndBuiltOnce) {
    // 32 x 32 is not wider than tall: scale y (1.5) applies.
    std::vector<uint8_t> bytes(32 * 32 * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each pixel's four bytes hold its index modulo 256, so the first and last pixels differ.
        bytes[i] = static_cast<uint8_t>(i / 4);
    }
    // 32 * 1.5 = 48 on both sides, the hot spot (10, 4) scales to (15, 6), and bgra holds 48 * 48
    // * 4 bytes.
    ASSERT_TRUE(manager.SetCursorImage(bytes, 2.0f, 1.5f, Info(32, 32, 128, 10, 4)));
    ASSERT_TRUE(windows.cursor.has_value());
    EXPECT_EQ(windows.cursor->width, 48);
    EXPECT_EQ(windows.cursor->height, 48);
    EXPECT_EQ(windows.cursor->hotX, 15);
    EXPECT_EQ(windows.cursor->hotY, 6);
    EXPECT_EQ(windows.cursor->bgra.size(), 48u * 48u * 4u);
    // Top-left pixel kept, bottom-right pixel from the source's last one.
    EXPECT_EQ(windows.cursor->bgra[0], bytes[0]);
    EXPECT_EQ(windows.cursor->bgra.back(), bytes.back());
    // The same bytes at the same scale: nothing rebuilt; a new scale: rebuilt.
    ASSERT_TRUE(manager.SetCursorImage(bytes, 2.0f, 1.5f, Info(32, 32, 128, 10, 4)));
    // The counter counts images the window system built: it stays 1 after the repeat and reaches 2
    // at scale 1, where the width is back to 32.
    EXPECT_EQ(windows.cursorImages, 1);
    ASSERT_TRUE(manager.SetCursorImage(bytes, 2.0f, 1.0f, Info(32, 32, 128, 10, 4)));
    EXPECT_EQ(windows.cursorImages, 2);
    EXPECT_EQ(windows.cursor->width, 32);
    // Rows with padding are read by their own stride. A wide image scales by x.
    std::vector<uint8_t> padded(20 * 2, 0);
    padded[16] = 7;  // second row, first pixel
    // 4 x 2 is wider than tall, so the x factor of 1.0 applies and the width stays 4 even though y
    // is 3.
    ASSERT_TRUE(manager.SetCursorImage(padded, 1.0f, 3.0f, Info(4, 2, 20, 0, 0)));
    EXPECT_EQ(windows.cursor->width, 4);
    // Byte 16 lies past the first row's 4 pixels of 4 bytes, inside its padding. The second row's
    // first pixel, at 4*4*1 in the packed result, therefore stays 0. Byte 20, where row two starts
    // at stride 20, makes it 7.
    EXPECT_EQ(windows.cursor->bgra[4 * 4 * 1], 0);
    padded[20] = 7;
    ASSERT_TRUE(manager.SetCursorImage(padded, 1.0f, 3.0f, Info(4, 2, 20, 0, 0)));
    EXPECT_EQ(windows.cursor->bgra[4 * 4 * 1], 7);
}

TEST_F(SdlWindowManagerCursor, VisibilityWaitsForAShownMainWindow) {
    // With no window yet, hiding is refused and the cursor stays visible.
    EXPECT_FALSE(manager.SetCursorVisibility(false));
    EXPECT_TRUE(manager.IsCursorVisible());
    const int32_t id =
        manager.CreateWindowWithFrame(PainterType::Default, WindowFrame{0, 0, 640, 480, WindowState::Windowed});
    ASSERT_TRUE(manager.ShowWindow(id));
    EXPECT_TRUE(manager.SetCursorVisibility(false));
    EXPECT_FALSE(manager.IsCursorVisible());
    // Once a window is shown, the hide reaches the fake window system.
    EXPECT_FALSE(windows.cursorShown);
}

TEST_F(SdlWindowManagerCursor, LockedModeIsRelativeAndHidden) {
    // Locked switches the fake to relative pointer and hides the cursor. Unlocked undoes both, and
    // GetMouseMode then reports it.
    manager.SetMouseMode(MouseUserState::Locked);
    EXPECT_TRUE(windows.IsRelativePointer());
    EXPECT_FALSE(windows.cursorShown);
    manager.SetMouseMode(MouseUserState::Unlocked);
    EXPECT_FALSE(windows.IsRelativePointer());
    EXPECT_TRUE(windows.cursorShown);
    EXPECT_EQ(manager.GetMouseMode(), MouseUserState::Unlocked);
}

}  // namespace
}  // namespace QOZ

namespace QOZ {
namespace {

TEST_F(SdlWindowManagerCursor, WarpKeepsAwayFromFullScreenCorners) {
    const int32_t windowed =
        manager.CreateWindowWithFrame(PainterType::Default, WindowFrame{0, 0, 640, 480, WindowState::Windowed});
    ASSERT_TRUE(manager.ShowWindow(windowed));
    manager.WarpCursor(windowed, 1, 1);
    ASSERT_TRUE(windows.lastWarp.has_value());
    // A windowed warp passes through unchanged, even at (1, 1).
    EXPECT_EQ(windows.lastWarp->second, std::make_pair(1, 1));

    manager.SetWindowFullscreen(windowed, true);
    // w and h are whatever size the fake window system assigned to the full-screen window.
    const auto frame = windows.GetFrame(static_cast<uint32_t>(windowed));
    ASSERT_TRUE(frame.has_value());
    const int32_t w = frame->width;
    const int32_t h = frame->height;
    struct Case {
        int32_t x, y, wantX, wantY;
    };
    // In full screen, a point near a corner moves 3 pixels inward on both axes: (1, 1) goes to (4,
    // 4), (0, h-1) to (3, h-4), and (w, h) to (w-3, h-3). A point near only one edge, such as
    // (100, 1), is left alone.
    const Case cases[] = {
        {1, 1, 4, 4}, {w - 1, 0, w - 4, 3}, {0, h - 1, 3, h - 4}, {w, h, w - 3, h - 3}, {100, 1, 100, 1},
    };
    for (const Case& c : cases) {
        manager.WarpCursor(windowed, c.x, c.y);
        EXPECT_EQ(windows.lastWarp->second, std::make_pair(c.wantX, c.wantY)) << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace QOZ
