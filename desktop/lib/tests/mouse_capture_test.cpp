/*
 * Tests MouseCapture, which turns SDL mouse and window events into engine events. The fixture
 * gives it three hooks: one stores each posted event in `posted`, one maps SDL window 7 to engine
 * window 3 and any other id to -1, and one reports the current `shift` flag. Events for an
 * unmapped window post nothing. Handle's boolean result is checked both for events it takes and
 * for one it leaves.
 */
#include "linux/mouse_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace QOZ {
namespace {

class MouseCaptureTest : public ::testing::Test {
  protected:
    MouseCaptureTest()
        : capture(MouseCapture::Hooks{[this](const KestroEvent& event) { posted.push_back(event); },
                                      [](uint32_t sdlId) { return sdlId == 7 ? 3 : -1; },
                                      [this] { return shift; }}) {}

    // Reads the i-th posted event as a mouse group. at() throws when fewer events were posted and
    // std::get throws for another kind, either of which fails the test.
    const KestroMouseEvents& Mouse(std::size_t i) { return std::get<KestroMouseEvents>(posted.at(i)); }

    std::vector<KestroEvent> posted;
    bool shift = false;
    MouseCapture capture;
};

TEST_F(MouseCaptureTest, MotionIsAbsoluteOrOneWholeRelativeReport) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = 7;
    event.motion.x = 70000;  // kept to its low 16 bits
    event.motion.y = 20;
    event.motion.xrel = 5;
    event.motion.yrel = 0;
    ASSERT_TRUE(capture.Handle(event));
    // Absolute mode is the default: x and y are sent, and window 7 is reported as 3.
    auto absolute = std::get<MouseAbsoluteMotion>(std::get<KestroMouseMotionEvent>(Mouse(0)).motion);
    EXPECT_EQ(absolute.x, 70000u & 0xFFFF);
    EXPECT_EQ(absolute.y, 20u);
    EXPECT_EQ(std::get<KestroMouseMotionEvent>(Mouse(0)).windowId, 3);
    // In relative mode the same event is sent as its xrel/yrel delta instead of its position.
    capture.SetRelative(true);
    capture.Handle(event);  // horizontal only: sent at once
    auto delta = std::get<MouseRelativeMotion>(std::get<KestroMouseMotionEvent>(Mouse(1)).motion);
    EXPECT_EQ(delta.dx, 5);
    EXPECT_EQ(delta.dy, 0);
    event.motion.windowID = 8;  // not our window
    capture.Handle(event);
    // Window 8 maps to -1, so nothing is posted and the count stays at 2.
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(MouseCaptureTest, ButtonsMapToEngineIndices) {
    // SDL's five buttons become 0 to 4, with right (1) before middle (2); any other number gives
    // -1.
    const std::pair<uint8_t, int> cases[] = {{SDL_BUTTON_LEFT, 0}, {SDL_BUTTON_RIGHT, 1}, {SDL_BUTTON_MIDDLE, 2},
                                             {SDL_BUTTON_X1, 3},   {SDL_BUTTON_X2, 4},    {9, -1}};
    for (const auto& [sdl, index] : cases) {
        EXPECT_EQ(MouseCapture::ButtonIndex(sdl), index);
    }
    SDL_Event event{};
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.windowID = 7;
    event.button.button = SDL_BUTTON_RIGHT;
    event.button.x = 11;
    event.button.y = 12;
    capture.Handle(event);
    const auto& button = std::get<KestroMouseButtonEvent>(Mouse(0));
    EXPECT_EQ(button.button, 1);
    EXPECT_TRUE(button.pressed);
    // Button events carry the window-relative position kind, the raw coordinates and the mapped
    // window id.
    EXPECT_EQ(button.positionKind, KestroMouseButtonEvent::kWindowPosition);
    EXPECT_EQ(button.x, 11);
    EXPECT_EQ(button.windowId, 3);
}

TEST_F(MouseCaptureTest, WheelClicksAreWholeNotchesAndShiftTurnsThem) {
    // Without shift, any non-zero step rounds away from zero to a whole notch of 120, so 0.2 gives
    // 120, not 24, and zero stays 0. With the second argument true the amount is not rounded: 0.5
    // gives 7.5.
    EXPECT_EQ(MouseCapture::WheelAmount(1.0f, false), 120.0);
    EXPECT_EQ(MouseCapture::WheelAmount(-1.0f, false), -120.0);
    EXPECT_EQ(MouseCapture::WheelAmount(0.2f, false), 120.0);
    EXPECT_EQ(MouseCapture::WheelAmount(0.0f, false), 0.0);
    EXPECT_DOUBLE_EQ(MouseCapture::WheelAmount(0.5f, true), 7.5);
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = 7;
    event.wheel.y = -1;
    event.wheel.preciseY = -1.0f;
    capture.Handle(event);
    EXPECT_EQ(std::get<KestroMouseWheelEvent>(Mouse(0)).vertical, -120.0);
    EXPECT_EQ(std::get<KestroMouseWheelEvent>(Mouse(0)).horizontal, 0.0);
    // With shift held, a horizontal precise value of 1 comes out as vertical 120 and horizontal 0.
    shift = true;
    event.wheel.preciseX = 1.0f;
    event.wheel.preciseY = 0.0f;
    capture.Handle(event);
    EXPECT_EQ(std::get<KestroMouseWheelEvent>(Mouse(1)).vertical, 120.0);
    EXPECT_EQ(std::get<KestroMouseWheelEvent>(Mouse(1)).horizontal, 0.0);
}

TEST_F(MouseCaptureTest, EnterAndLeaveAreWindowKinds) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = 7;
    event.window.event = SDL_WINDOWEVENT_LEAVE;
    EXPECT_TRUE(capture.Handle(event));
    const auto& window = std::get<KestroWindowEvent>(std::get<KestroWindowEvents>(posted.at(0)));
    // A leave becomes window event kind 13 for window 3; a resize is not taken and Handle returns
    // false.
    EXPECT_EQ(window.kind, 13);
    EXPECT_EQ(window.windowId, 3);
    event.window.event = SDL_WINDOWEVENT_RESIZED;
    EXPECT_FALSE(capture.Handle(event));
}

}  // namespace
}  // namespace QOZ
