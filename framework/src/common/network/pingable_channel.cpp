/*
 * Drives SendPing from a repeating libuv timer on the engine loop. start replaces any earlier
 * timer with a fresh one, and stop halts and closes it. The state moves from Starting to Running
 * on success. Any failed step calls stop, which closes whatever was created and ends at Stopped.
 * The timer's data points back at the channel so the static callback can reach the derived
 * SendPing.
 */
#include "network/pingable_channel.h"
#include "core/engine_thread_check.h"

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

PingableChannel::PingableChannel(std::uint32_t periodMs) : m_PeriodMs(periodMs) {}

PingableChannel::~PingableChannel() {
    CloseHandle(m_PingTimer);
}

bool PingableChannel::isRunning() {
    return IsActive(m_PingTimer);
}

Channel::State PingableChannel::getChannelState() {
    return m_State.load();
}

bool PingableChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    CloseHandle(m_PingTimer);
    m_PingTimer = nullptr;
    auto* timer = NewHandle<uv_timer_t>();
    if (const int status = uv_timer_init(loop, timer); status != 0) {
        KLOG_ERROR("uv_timer_init(m_UvStreamLookupTimer) error: {} ({})", status, uv_strerror(status));
        // The handle was never initialized, so it is freed directly rather than closed;
        // m_PingTimer is still null, so stop has nothing to close.
        std::free(timer);
        stop();
        return false;
    }
    m_PingTimer = timer;
    timer->data = this;
    // Timeout and repeat both equal the period: with periodMs 5000 the first ping comes 5 s after
    // start, then every 5 s. A period of 0 fires once on the next loop iteration and does not
    // repeat.
    if (const int status = uv_timer_start(timer, &PingableChannel::OnPingTimer, m_PeriodMs, m_PeriodMs);
        status != 0) {
        KLOG_ERROR("uv_timer_start(m_UvStreamLookupTimer) error: {} ({})", status, uv_strerror(status));
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

void PingableChannel::OnPingTimer(uv_timer_t* timer) {
    auto* self = static_cast<PingableChannel*>(timer->data);
    if (self != nullptr) {
        self->SendPing();
    }
}

bool PingableChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("PingableChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("PingableChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // Only an active timer is stopped first; an inactive one goes straight to closing.
    if (m_PingTimer != nullptr) {
        if (IsActive(m_PingTimer)) {
            if (const int status = uv_timer_stop(m_PingTimer); status != 0) {
                KLOG_ERROR("uv_timer_stop(m_UvStreamLookupTimer) error: {} ({})", status,
                           uv_strerror(status));
                return false;
            }
        }
        CloseHandle(m_PingTimer);
        m_PingTimer = nullptr;
    }
    setState(m_State, State::Stopped);
    return true;
}
