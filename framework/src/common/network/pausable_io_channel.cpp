/*
 * Turns a pause flag set on any thread into a request sent on the engine thread. setPaused stores
 * the flag and signals a libuv async handle; OnAsync, run by the loop, reads the latest flag and
 * queues the matching request with Send. The handle pointer is shared between threads and guarded
 * by m_AsyncMutex. start installs a new handle and stop takes it away, each closing the handle it
 * replaced after releasing the lock. The handle's data points back at the channel, which is how
 * the static callback finds it.
 */
#include "network/pausable_io_channel.h"
#include "core/engine_thread_check.h"

#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

PausableIOChannel::~PausableIOChannel() {
    CloseHandle(m_Async);
}

bool PausableIOChannel::isRunning() {
    std::lock_guard lock(m_AsyncMutex);
    return IsActive(m_Async);
}

Channel::State PausableIOChannel::getChannelState() {
    return m_State.load();
}

bool PausableIOChannel::setPaused(bool paused) {
    // The flag is stored before the lock and the activity check, so a refused wake-up still leaves
    // it set; the next successful wake-up sends it.
    m_Paused = paused;
    std::lock_guard lock(m_AsyncMutex);
    if (!IsActive(m_Async)) {
        KLOG_ERROR("Unable to notify pause, handle was inactive");
        return false;
    }
    if (const int status = uv_async_send(m_Async); status != 0) {
        KLOG_ERROR("Unable to notify pause : {} - {} - {}", status, uv_err_name(status), uv_strerror(status));
        return false;
    }
    return true;
}

void PausableIOChannel::OnAsync(uv_async_t* handle) {
    auto* self = static_cast<PausableIOChannel*>(handle->data);
    if (self == nullptr) {
        return;
    }
    // libuv may merge several sends into one callback, so the flag is read here rather than passed
    // along: the request carries whatever value was set last.
    const auto& request = self->m_Paused.load() ? kPauseRequest : kResumeRequest;
    self->Send(request.data(), static_cast<std::uint32_t>(request.size()));
}

bool PausableIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    auto* async = NewHandle<uv_async_t>();
    if (const int status = uv_async_init(loop, async, &PausableIOChannel::OnAsync); status != 0) {
        KLOG_ERROR("uv_async_init() error: {} ({})", status, uv_strerror(status));
        std::free(async);
        stop();
        return false;
    }
    async->data = this;
    uv_async_t* previous = nullptr;
    {
        std::lock_guard lock(m_AsyncMutex);
        // Swapping under the lock keeps setPaused from signalling a handle that is being closed;
        // the old handle is closed once the lock is released.
        previous = std::exchange(m_Async, async);
    }
    CloseHandle(previous);
    setState(m_State, State::Running);
    return true;
}

bool PausableIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("PausableChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("PausableChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    uv_async_t* async = nullptr;
    {
        std::lock_guard lock(m_AsyncMutex);
        async = std::exchange(m_Async, nullptr);
    }
    CloseHandle(async);
    setState(m_State, State::Stopped);
    return true;
}
