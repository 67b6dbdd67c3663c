/*
 * Implements the state monitor around one entry point, onStateChanged. It ignores a repeated state
 * and any report after StartupFailed. Otherwise it measures the step and the total time, logs them
 * and sends the metric, then records the state and calls the application. Next it cancels the
 * previous time-out, reports entering or leaving Ready, and arms the new state's time-out on the
 * loop. onStateChanged, the destructor and OnTimeout share m_TimerId, and each resets it to -1
 * once its timer has been killed or has fired.
 */
#include "state_monitor/state_monitor.h"

#include <stdexcept>
#include <utility>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "state_monitor/renderer_state_timeouts.h"
#include "utils/defines.h"

namespace QOZ {

StateMonitor::StateMonitor(const StateChangedCallback& onStateChanged, const ReadyCallback& onReady,
                           std::weak_ptr<EventLoopAbstract> loop, bool timeoutsDisabled,
                           MetricSender sendMetric, Clock clock)
    : m_OnStateChanged(onStateChanged),
      m_OnReady(onReady),
      m_Loop(std::move(loop)),
      m_TimeoutsDisabled(timeoutsDisabled),
      m_SendMetric(std::move(sendMetric)),
      m_Clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
    if (!m_OnStateChanged || !m_OnReady) {
        throw std::invalid_argument("StateMonitor needs both a state-changed and a ready callback");
    }
}

StateMonitor::~StateMonitor() {
    // When no time-out is armed there is nothing to cancel. When the loop is gone, the armed timer
    // cannot be killed and an invalid pointer is reported.
    if (m_TimerId == -1) {
        return;
    }
    if (auto loop = m_Loop.lock()) {
        loop->KillTimer(m_TimerId);
    } else {
        KESTRO_REPORT_INVALID_POINTER();
    }
}

bool StateMonitor::onStateChanged(const RendererState& newState) {
    const RendererState next = newState;
    // A repeat returns before the clock is read, so the armed time-out keeps counting from the
    // first report.
    if (next == m_CurrentState) {
        return false;
    }
    if (m_CurrentState == RendererState::NoState) {
        // On the first transition both marks are set to now, so that step is measured as 0ms and
        // the total as 0s.
        m_StartTime = m_LastStepTime = m_Clock();
    }
    if (m_CurrentState == RendererState::StartupFailed) {
        KLOG_ERROR("Received renderer state changed but renderer state is in StartupFailed");
        return false;
    }

    const auto now = m_Clock();
    // Both durations truncate. With steps of 1500ms and then 1499ms, the second step logs 1499ms
    // and a total of 2999ms, shown as 2s.
    const auto stepMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastStepTime).count());
    const auto totalS = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - m_StartTime).count());
    m_LastStepTime = now;
    const RendererState previous = m_CurrentState;

    KLOG_INFO("Renderer moved from {} to {} in {}ms (total {}s)", RendererStateLogName(previous),
              RendererStateLogName(next), stepMs, totalS);
    if (m_SendMetric) {
        nlohmann::json values = nlohmann::json::object();
        values["type"] = "renderer";
        values["event"] = "state_changed";
        values["old_state"] = std::string(RendererStateToString(previous));
        values["new_state"] = std::string(RendererStateToString(next));
        values["step_time_ms"] = stepMs;
        values["total_time_s"] = totalS;
        m_SendMetric("event", 1, std::move(values));
    }

    // The state and the application's callback are updated before the loop is checked, so both
    // happen even when this call then returns false.
    m_CurrentState = next;
    m_OnStateChanged(next);

    auto loop = m_Loop.lock();
    if (!loop) {
        KESTRO_REPORT_INVALID_POINTER();
        return false;
    }
    // Whatever the new state, the previous state's time-out no longer applies.
    if (m_TimerId != -1) {
        loop->KillTimer(m_TimerId);
        m_TimerId = -1;
    }

    if (next == RendererState::Ready) {
        m_OnReady(true);
    } else if (previous == RendererState::Ready) {
        m_OnReady(false);
    }

    // Ready and any other state without an entry return here with nothing armed. This log line
    // comes before the disabled check, so it appears even when time-outs are disabled.
    const auto& timeouts = RendererStateTimeoutsMs();
    const auto timeout = timeouts.find(next);
    if (timeout == timeouts.end()) {
        KLOG_INFO("No timeout for state {}", RendererStateLogName(next));
        return true;
    }
    if (m_TimeoutsDisabled) {
        return true;
    }

    const std::int32_t errorCode = RendererStateTimeoutErrorCodes().at(next);
    std::weak_ptr<StateMonitor> weakSelf;
    try {
        // shared_from_this throws bad_weak_ptr when the monitor is not owned by a shared_ptr.
        // weakSelf then stays empty and the timer is still armed; when it fires, OnTimeout only
        // reports an invalid pointer.
        weakSelf = shared_from_this();
    } catch (const std::bad_weak_ptr& e) {
        KLOG_FATAL("Failed to convert to weak_ptr {}", e.what());
    }

    KLOG_INFO("Setting timeout of {}s for state {} with error code {}", timeout->second / 1000,
              RendererStateLogName(next), KestroErrorToStr(errorCode));
    m_TimerId = loop->SetTimer([weakSelf, next, errorCode]() { return OnTimeout(weakSelf, next, errorCode); },
                               timeout->second, false);
    return true;
}

TimerRet StateMonitor::OnTimeout(const std::weak_ptr<StateMonitor>& weakMonitor, RendererState state,
                                 std::int32_t errorCode) {
    auto monitor = weakMonitor.lock();
    if (!monitor) {
        KESTRO_REPORT_INVALID_POINTER();
        return TimerRet::Stop;
    }
    // The id is cleared before posting because this timer has fired, so a later transition or the
    // destructor will not try to kill it.
    monitor->m_TimerId = -1;
    if (auto loop = monitor->m_Loop.lock()) {
        // The time-out reaches the application as an event posted on the loop, not as a direct
        // call from here. With the loop gone, nothing is posted.
        loop->PostEvent(MakeKestroEvent(KestroAppRendererStateTimeoutEvent{state, errorCode}));
    }
    return TimerRet::Stop;
}

}  // namespace QOZ
