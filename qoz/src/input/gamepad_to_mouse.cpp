/*
 * Turns pad input into mouse events posted on the event loop while the mode is on, and tells
 * callers whether each event was taken. Buttons become clicks or speed steps, the left stick and
 * the hat set a shared motion delta, and the right vertical axis sets a wheel step. Held motion
 * and scrolling come from repeating timers that read the current delta or step on each tick.
 * Pressed buttons are tracked even while the mode is off, so a toggle can release whatever is
 * still down.
 */
#include "input/gamepad_to_mouse.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine_utils/engine_utils.h"
#include "metrics/external_metric.h"

namespace QOZ {

namespace {

constexpr std::uint8_t kButtonA = 2;
constexpr std::uint8_t kButtonB = 3;
constexpr std::uint8_t kButtonRightStick = 4;
constexpr std::uint8_t kButtonRightShoulder = 6;
constexpr std::uint8_t kButtonLeftShoulder = 7;

constexpr std::int32_t kAxisRightY = 1;
constexpr std::int32_t kAxisLeftX = 2;
constexpr std::int32_t kAxisLeftY = 3;

std::int16_t Saturate16(float value) {
    const float truncated = std::trunc(value);
    if (!(truncated == truncated)) {
        return 0;
    }
    if (truncated >= static_cast<float>(std::numeric_limits<std::int16_t>::max())) {
        return std::numeric_limits<std::int16_t>::max();
    }
    if (truncated <= static_cast<float>(std::numeric_limits<std::int16_t>::min())) {
        return std::numeric_limits<std::int16_t>::min();
    }
    return static_cast<std::int16_t>(truncated);
}

// Folding -32768 onto -32767 keeps the result within 0..32767, so full deflection in either
// direction compares the same against kDeadZone.
int Magnitude(std::int16_t value) { return std::abs(value == -32768 ? -32767 : static_cast<int>(value)); }

}  // namespace

GamepadToMouse::GamepadToMouse(std::shared_ptr<EventLoopAbstract> loop, WindowIdFn windowId, ClockFn clock)
    : m_Loop(std::move(loop)), m_WindowId(std::move(windowId)), m_Clock(std::move(clock)) {}

// The timers are killed so that no repeat goes on posting; each tick also checks a weak pointer.
GamepadToMouse::~GamepadToMouse() {
    Cancel(m_StickTimer);
    Cancel(m_PadTimer);
    Cancel(m_WheelTimer);
}

std::uint64_t GamepadToMouse::Now() const {
    if (m_Clock) {
        return m_Clock();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void GamepadToMouse::Post(const KestroEvent& event) {
    if (m_Loop) {
        m_Loop->PostEvent(event);
    }
}

KestroMouseMotionEvent GamepadToMouse::MotionEvent() const {
    KestroMouseMotionEvent event;
    event.motion = MouseRelativeMotion{m_MotionDx, m_MotionDy};
    event.windowId = m_WindowId ? m_WindowId() : -1;
    event.timestamp = Now();
    return event;
}

KestroMouseWheelEvent GamepadToMouse::WheelEvent() const {
    KestroMouseWheelEvent event;
    event.vertical = m_WheelStep;
    event.windowId = m_WindowId ? m_WindowId() : -1;
    event.timestamp = Now();
    return event;
}

// Setting the handle to -1 marks the repeat as stopped, and that is what lets the next deflection
// start a new timer.
void GamepadToMouse::Cancel(std::int64_t& timer) {
    if (timer != -1 && m_Loop) {
        m_Loop->KillTimer(timer);
    }
    timer = -1;
}

bool GamepadToMouse::Toggle() {
    m_Enabled = !m_Enabled;
    m_MotionDx = 0;
    m_MotionDy = 0;
    m_WheelStep = 0;
    if (m_Enabled) {
        // The buttons that now act on the mouse are released on the remote pad.
        for (std::uint8_t button : m_HeldButtons) {
            KestroGamepadButtonEvent release;
            release.button = button;
            release.fromGamepadToMouse = true;
            Post(MakeKestroEvent(release));
        }
        // The set is emptied because these buttons now act on the mouse; OnButton fills it again
        // from later presses.
        m_HeldButtons.clear();
    } else {
        // The repeats stop first, and then only the clicking buttons get a mouse release; the held
        // set is kept so a later enable can release those buttons on the pad.
        Cancel(m_StickTimer);
        Cancel(m_PadTimer);
        Cancel(m_WheelTimer);
        // A click still held would stay down on the VM: release it.
        for (std::uint8_t button : m_HeldButtons) {
            if (button == kButtonA || button == kButtonB || button == kButtonRightStick) {
                KestroMouseButtonEvent release;
                release.button = button == kButtonB ? 1 : 0;
                release.pressed = false;
                release.windowId = m_WindowId ? m_WindowId() : -1;
                release.timestamp = Now();
                Post(MakeKestroEvent(release));
            }
        }
    }
    nlohmann::json values = {{"type", "controller"}, {"event", "gamepad_to_mouse_mode"}, {"enabled", m_Enabled}};
    SendRendererMetric("event", 1, std::move(values));
    return m_Enabled;
}

void GamepadToMouse::SetEnabled(bool enabled) {
    if (enabled != m_Enabled) {
        Toggle();
    }
}

void GamepadToMouse::SetSpeed(std::int16_t speed) {
    m_Speed = speed;
    // The value sent is 15 * speed - 5, so 7 gives 100 and the limits 2 and 15 give 25 and 220;
    // there is no range check here.
    Post(MakeKestroEvent(KestroGamepadToMouseSpeedUpdateEvent{static_cast<std::uint16_t>(15 * speed - 5)}));
}

bool GamepadToMouse::OnButton(const KestroGamepadButtonEvent& event) {
    if (event.pressed) {
        // Buttons are tracked before the enabled check, so Toggle knows what is down whichever
        // mode was active at the press.
        m_HeldButtons.insert(event.button);
    } else {
        m_HeldButtons.erase(event.button);
    }
    if (!m_Enabled) {
        return false;
    }
    switch (event.button) {
        case kButtonRightShoulder:
        case kButtonLeftShoulder: {
            // The press is swallowed and the speed steps on release, once per press; a step past
            // kMinSpeed or kMaxSpeed is dropped, so speed 15 plus one stays 15.
            if (event.pressed) {
                return true;
            }
            const int next = m_Speed + (event.button == kButtonRightShoulder ? 1 : -1);
            if (next >= kMinSpeed && next <= kMaxSpeed) {
                SetSpeed(static_cast<std::int16_t>(next));
            }
            return true;
        }
        case kButtonA:
        case kButtonB:
        case kButtonRightStick: {
            KestroMouseButtonEvent click;
            click.button = event.button == kButtonB ? 1 : 0;
            click.pressed = event.pressed;
            click.windowId = m_WindowId ? m_WindowId() : -1;
            click.timestamp = Now();
            Post(MakeKestroEvent(click));
            return true;
        }
        default:
            return true;
    }
}

bool GamepadToMouse::OnAxis(const KestroGamepadAxisEvent& event) {
    if (!m_Enabled) {
        return false;
    }
    if (event.axis != kAxisRightY && event.axis != kAxisLeftX && event.axis != kAxisLeftY) {
        return true;
    }
    // Motion gets the first claim. Only a false answer reaches the wheel: that is the right
    // vertical axis, or a left axis back in the dead zone, and StickToWheel ignores the left axes.
    if (!StickToMotion(event)) {
        StickToWheel(event);
    }
    return true;
}

bool GamepadToMouse::StickToMotion(const KestroGamepadAxisEvent& event) {
    // While the hat drives motion, the stick is ignored; returning true also stops the right stick
    // from scrolling.
    if (m_PadTimer != -1) {
        return true;
    }
    const int magnitude = Magnitude(event.value);
    float x = 0;
    float y = 0;
    // Each event sets only its own axis and zeroes the other, and Y is inverted; for example, left
    // Y at 20000 with speed 7 gives dx 0 and dy -7.
    if (event.axis == kAxisLeftX) {
        x = magnitude > kDeadZone ? (event.value > 0 ? 1.0f : -1.0f) : 0.0f;
    } else if (event.axis == kAxisLeftY) {
        y = magnitude > kDeadZone ? (event.value > 0 ? -1.0f : 1.0f) : 0.0f;
    } else {
        return false;
    }
    // A left axis inside the dead zone stops the stick repeat, whichever axis started it.
    if (x == 0 && y == 0) {
        Cancel(m_StickTimer);
        return false;
    }
    NormalizeVector(x, y);
    m_MotionDx = static_cast<std::int16_t>(static_cast<float>(m_Speed) * x);
    m_MotionDy = static_cast<std::int16_t>(static_cast<float>(m_Speed) * y);
    if (m_StickTimer == -1) {
        m_StickTimer = RepeatEvent(Repeat::Motion);
    }
    return true;
}

bool GamepadToMouse::StickToWheel(const KestroGamepadAxisEvent& event) {
    if (event.axis != kAxisRightY) {
        return false;
    }
    const int magnitude = Magnitude(event.value);
    m_WheelStep = 0;
    if (magnitude > kDeadZone) {
        // Unlike motion, Y is not inverted: a positive value scrolls by +speed (for example 7) and
        // a negative value by -7.
        m_WheelStep = event.value > 0 ? m_Speed : static_cast<std::int16_t>(-m_Speed);
    }
    if (m_WheelStep == 0) {
        Cancel(m_WheelTimer);
        return false;
    }
    if (m_WheelTimer == -1) {
        m_WheelTimer = RepeatEvent(Repeat::Wheel);
    }
    return true;
}

bool GamepadToMouse::OnHat(const KestroGamepadHatEvent& event) {
    if (!m_Enabled) {
        return false;
    }
    // The hat values are scaled by the speed directly, so speed 7 with x at -1 gives dx -7; when
    // both are zero, only the hat repeat stops.
    const std::int16_t dx = Saturate16(static_cast<float>(m_Speed) * event.x);
    const std::int16_t dy = Saturate16(static_cast<float>(m_Speed) * event.y);
    if (dx == 0 && dy == 0) {
        Cancel(m_PadTimer);
        return true;
    }
    m_MotionDx = dx;
    m_MotionDy = dy;
    if (m_PadTimer == -1) {
        m_PadTimer = RepeatEvent(Repeat::Motion);
    }
    return true;
}

std::int64_t GamepadToMouse::RepeatEvent(Repeat kind) {
    if (kind == Repeat::Motion) {
        Post(MakeKestroEvent(MotionEvent()));
    } else {
        Post(MakeKestroEvent(WheelEvent()));
    }
    if (!m_Loop) {
        return -1;
    }
    // The weak pointer lets the timer stop itself once the object is gone, instead of keeping it
    // alive.
    std::weak_ptr<GamepadToMouse> weak = weak_from_this();
    return m_Loop->SetTimer(
        [weak, kind] {
            auto self = weak.lock();
            if (!self) {
                return TimerRet::Stop;
            }
            if (kind == Repeat::Motion) {
                self->Post(MakeKestroEvent(self->MotionEvent()));
            } else {
                self->Post(MakeKestroEvent(self->WheelEvent()));
            }
            return TimerRet::Continue;
        },
        kRepeatMs, true);
}

// No clock is passed, so Now uses the steady clock; RepeatEvent's weak_from_this needs the object
// to be held by a shared pointer.
std::shared_ptr<GamepadToMouse> CreateGamepadToMouse(std::shared_ptr<EventLoopAbstract> loop,
                                                     GamepadToMouse::WindowIdFn windowId) {
    return std::make_shared<GamepadToMouse>(std::move(loop), std::move(windowId));
}

}  // namespace QOZ
