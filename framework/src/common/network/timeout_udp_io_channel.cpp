/*
 * Arms a one-shot libuv timer once the UDP transport has started. If the timer fires before any
 * non-empty datagram arrives, UV_ETIMEDOUT is passed to OnReceiveError; the first such datagram
 * stops the timer, and nothing arms it again. m_State tracks this class's own start and stop steps
 * alongside the transport's state. stop() stops the transport before stopping and closing the
 * timer.
 */
#include "network/timeout_udp_io_channel.h"
#include "core/engine_thread_check.h"

#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

TimeoutUdpIOChannel::TimeoutUdpIOChannel(std::string name, std::string host, std::uint16_t port,
                                         std::set<std::int32_t> allowedFamilies,
                                         std::uint64_t firstDataTimeoutMs)
    : UdpIOChannel(std::move(name), std::move(host), port, std::move(allowedFamilies)),
      m_FirstDataTimeoutMs(firstDataTimeoutMs) {}

TimeoutUdpIOChannel::~TimeoutUdpIOChannel() {
    CloseHandle(m_TimeoutTimer);
}

Channel::State TimeoutUdpIOChannel::getChannelState() {
    return m_State.load() | UdpIOChannel::getChannelState();
}

bool TimeoutUdpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    // If the transport fails to start, this class's own state goes back to Stopped.
    if (!UdpIOChannel::start(loop)) {
        setState(m_State, State::Stopped);
        return false;
    }
    auto* timer = NewHandle<uv_timer_t>();
    // The timer is stored only after init succeeds. A handle that was never initialised is freed
    // directly rather than closed, and stop() then stops the transport that already started.
    if (const int status = uv_timer_init(loop, timer); status != 0) {
        KLOG_ERROR("timeout: uv_timer_init(m_UvStreamLookupTimer) error: {} ({})", status,
                   uv_strerror(status));
        std::free(timer);
        stop();
        return false;
    }
    m_TimeoutTimer = timer;
    // Set before the timer starts so OnTimeout can find the channel.
    timer->data = this;
    // A repeat of 0 makes the timer one-shot, so the error is reported at most once.
    if (const int status = uv_timer_start(timer, &TimeoutUdpIOChannel::OnTimeout, m_FirstDataTimeoutMs, 0);
        status != 0) {
        KLOG_ERROR("timeout: uv_timer_start(m_UvStreamLookupTimer) error: {} ({})", status,
                   uv_strerror(status));
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

void TimeoutUdpIOChannel::OnTimeout(uv_timer_t* timer) {
    auto* self = static_cast<TimeoutUdpIOChannel*>(timer->data);
    if (self != nullptr) {
        self->OnReceiveError(UV_ETIMEDOUT);
    }
}

void TimeoutUdpIOChannel::OnDataReceived(std::uint8_t*, std::size_t length) {
    // Empty datagrams leave the timer running; once stopped, the timer is never started again.
    if (length > 0 && IsActive(m_TimeoutTimer)) {
        if (const int status = uv_timer_stop(m_TimeoutTimer); status != 0) {
            KLOG_ERROR("timeout: uv_timer_stop(m_LookupUvTimer) error: {} ({}:{})", status,
                       uv_err_name(status), uv_strerror(status));
        }
    }
}

bool TimeoutUdpIOChannel::stop() {
    const State state = m_State.load();
    // A stop that is repeated while stopping or after stopping returns true and does nothing.
    if (state == State::Stopping) {
        KLOG_INFO("TimeoutUdpIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("TimeoutUdpIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // The transport stops first; the timer is stopped and closed only after that succeeded.
    if (!UdpIOChannel::stop()) {
        return false;
    }
    if (m_TimeoutTimer != nullptr) {
        if (IsActive(m_TimeoutTimer)) {
            if (const int status = uv_timer_stop(m_TimeoutTimer); status != 0) {
                KLOG_ERROR("timeout: uv_timer_stop(m_UvStreamLookupTimer) error: {} ({})", status,
                           uv_strerror(status));
                return false;
            }
        }
        CloseHandle(m_TimeoutTimer);
        m_TimeoutTimer = nullptr;
    }
    setState(m_State, State::Stopped);
    return true;
}
