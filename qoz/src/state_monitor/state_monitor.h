// Supervises the client's start-up. The application reports every state it
// enters; the monitor logs and measures each step, sends it as a metric,
// tells the application of the new state and of entering or leaving Ready,
// and arms the state's time-out. When a state outlives its time-out, the
// monitor posts KestroAppRendererStateTimeoutEvent with the state and its
// error code; the application ends the process on that event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/event_loop_abstract.h"
#include "renderer_state/renderer_state.h"

namespace QOZ {

// Main thread only: the application calls onStateChanged from its start-up
// code and event handlers, and the loop runs the time-out on the same thread.
// The time-out holds the monitor weakly, so a monitor destroyed first is never
// touched. Always owned through std::shared_ptr (std::make_shared).
class StateMonitor : public std::enable_shared_from_this<StateMonitor> {
  public:
    using StateChangedCallback = std::function<void(const RendererState&)>;
    using ReadyCallback = std::function<void(bool)>;
    // The metrics service as the monitor uses it: fills the common fields of
    // a "renderer" section metric of that name and version, puts `values`
    // under "values" and sends it. Empty: no metric is sent.
    using MetricSender =
        std::function<void(std::string_view name, std::uint32_t version, nlohmann::json values)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Both callbacks are required: the monitor calls them on every accepted
    // transition, so an empty one throws std::invalid_argument here rather
    // than std::bad_function_call in the middle of start-up. `loop` serves
    // the timers and the time-out event. With `timeoutsDisabled` no time-out
    // is ever armed. `clock` defaults to the steady clock.
    StateMonitor(const StateChangedCallback& onStateChanged, const ReadyCallback& onReady,
                 std::weak_ptr<EventLoopAbstract> loop, bool timeoutsDisabled, MetricSender sendMetric = {},
                 Clock clock = {});
    // Cancels an armed time-out.
    ~StateMonitor();

    StateMonitor(const StateMonitor&) = delete;
    StateMonitor& operator=(const StateMonitor&) = delete;

    // False when the change is ignored: the same state again, the monitor
    // already in StartupFailed (which it never leaves), or the loop gone
    // (the new state is then current but untimed). True otherwise.
    bool onStateChanged(const RendererState& newState);

  private:
    // Runs on the loop's thread when the time-out armed for `state` expires.
    static TimerRet OnTimeout(const std::weak_ptr<StateMonitor>& weakMonitor, RendererState state,
                              std::int32_t errorCode);

    std::chrono::steady_clock::time_point m_StartTime{};
    std::chrono::steady_clock::time_point m_LastStepTime{};
    RendererState m_CurrentState = RendererState::NoState;
    StateChangedCallback m_OnStateChanged;
    ReadyCallback m_OnReady;
    std::int64_t m_TimerId = -1;  // -1: no time-out armed
    std::weak_ptr<EventLoopAbstract> m_Loop;
    bool m_TimeoutsDisabled;
    MetricSender m_SendMetric;
    Clock m_Clock;
};

}  // namespace QOZ
