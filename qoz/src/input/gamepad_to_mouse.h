#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "app_interface/ports/gamepad_ports.h"
#include "events/event_loop_abstract.h"
#include "events/input_events.h"

namespace QOZ {

// Drives the remote mouse with a local pad while the mode is on: the left
// stick and the directional pad move the pointer, the right stick scrolls,
// A and the right stick press click left, B clicks right, the shoulders
// change the speed (2 to 15). Motion and scrolling repeat every 16 ms while
// held. The mouse events go through the engine's event loop like those of a
// real mouse.
//
// Main thread only (handlers and timers). Always owned by a shared pointer.
class GamepadToMouse : public GamepadToMousePort, public std::enable_shared_from_this<GamepadToMouse> {
  public:
    static constexpr std::int16_t kDefaultSpeed = 7;
    static constexpr std::int16_t kMinSpeed = 2;
    static constexpr std::int16_t kMaxSpeed = 15;
    static constexpr int kDeadZone = 5242;
    static constexpr std::int64_t kRepeatMs = 16;

    // The window under the pointer (-1 when none).
    using WindowIdFn = std::function<std::int32_t()>;
    // Steady clock, nanoseconds.
    using ClockFn = std::function<std::uint64_t()>;

    GamepadToMouse(std::shared_ptr<EventLoopAbstract> loop, WindowIdFn windowId, ClockFn clock = {});
    ~GamepadToMouse() override;

    bool IsEnabled() const override { return m_Enabled; }
    bool Toggle() override;
    void SetEnabled(bool enabled);
    bool OnButton(const KestroGamepadButtonEvent& event) override;
    bool OnAxis(const KestroGamepadAxisEvent& event) override;
    bool OnHat(const KestroGamepadHatEvent& event) override;

    std::int16_t GetSpeed() const { return m_Speed; }
    void SetSpeed(std::int16_t speed);

  private:
    enum class Repeat { Motion, Wheel };

    bool StickToMotion(const KestroGamepadAxisEvent& event);
    bool StickToWheel(const KestroGamepadAxisEvent& event);
    std::int64_t RepeatEvent(Repeat kind);
    void Cancel(std::int64_t& timer);
    void Post(const KestroEvent& event);
    KestroMouseMotionEvent MotionEvent() const;
    KestroMouseWheelEvent WheelEvent() const;
    std::uint64_t Now() const;

    bool m_Enabled = false;
    std::shared_ptr<EventLoopAbstract> m_Loop;
    WindowIdFn m_WindowId;
    ClockFn m_Clock;
    std::int16_t m_MotionDx = 0;
    std::int16_t m_MotionDy = 0;
    std::int16_t m_WheelStep = 0;
    std::int64_t m_StickTimer = -1;
    std::int64_t m_PadTimer = -1;
    std::int64_t m_WheelTimer = -1;
    std::int16_t m_Speed = kDefaultSpeed;
    std::set<std::uint8_t> m_HeldButtons;
};

// For the front end's component factory.
std::shared_ptr<GamepadToMouse> CreateGamepadToMouse(std::shared_ptr<EventLoopAbstract> loop,
                                                     GamepadToMouse::WindowIdFn windowId);

}  // namespace QOZ
