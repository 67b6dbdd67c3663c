/*
 * Owns one libuv async handle for a channel part. start creates the handle on the engine loop and
 * stop closes it. cancel may run on any thread: it wakes the loop so that OnCancelCallback calls
 * uv_stop on it. The handle pointer is swapped in and out under m_HandleMutex, so cancel and
 * isRunning see either a live handle or null, and the engine thread closes a handle only after
 * taking it out. Closed handles are freed by DeleteOnClose once libuv has finished with them.
 */
#include "core/cancelable_channel.h"
#include "core/engine_thread_check.h"

#include <utility>

#include "logger/logger.h"

namespace {

uv_handle_t* AsHandle(uv_async_t* handle) {
    return reinterpret_cast<uv_handle_t*>(handle);
}

// Close callback that deletes a handle whose uv_async_init succeeded; libuv still refers to such a
// handle until this callback runs.
void DeleteOnClose(uv_handle_t* handle) {
    delete reinterpret_cast<uv_async_t*>(handle);
}

}  // namespace

bool CancelableChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    auto* async = new uv_async_t{};
    uv_async_t* previous = nullptr;
    {
        std::lock_guard lock(m_HandleMutex);
        std::swap(previous, m_UvCancelUvAsync);
    }
    // A previous handle still open is closed (and freed by its close callback),
    // never freed while libuv still knows it.
    if (previous != nullptr && !uv_is_closing(AsHandle(previous))) {
        uv_close(AsHandle(previous), DeleteOnClose);
    }
    if (int r = uv_async_init(loop, async, &CancelableChannel::OnCancelCallback); r != 0) {
        KLOG_ERROR("cancel: uv_async_init(m_UvCancelUvAsync) error: {} ({})", r, uv_strerror(r));
        // libuv links the handle into the loop only when its init succeeded.
        delete async;
        // The state is Starting here, so stop does not return early; it moves the part through
        // Stopping to Stopped.
        stop();
        return false;
    }
    // data is set before the pointer is published under the lock, and a send needs the published
    // pointer, so OnCancelCallback only sees handles of a started part.
    async->data = this;
    {
        std::lock_guard lock(m_HandleMutex);
        m_UvCancelUvAsync = async;
    }
    setState(m_State, State::Running);
    return true;
}

bool CancelableChannel::stop() {
    KESTRO_ASSERT_ENGINE_THREAD();
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("CancelableChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("CancelableChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    uv_async_t* async = nullptr;
    {
        std::lock_guard lock(m_HandleMutex);
        std::swap(async, m_UvCancelUvAsync);
    }
    if (async != nullptr && !uv_is_closing(AsHandle(async))) {
        uv_close(AsHandle(async), DeleteOnClose);
    }
    setState(m_State, State::Stopped);
    return true;
}

bool CancelableChannel::isRunning() {
    std::lock_guard lock(m_HandleMutex);
    return m_UvCancelUvAsync != nullptr && uv_is_active(AsHandle(m_UvCancelUvAsync));
}

Channel::State CancelableChannel::getChannelState() {
    return m_State.load();
}

bool CancelableChannel::cancel() {
    std::unique_lock lock(m_HandleMutex);
    // A closed or never-made handle refuses the send. Holding the lock keeps stop from taking the
    // handle away between this check and uv_async_send.
    if (m_UvCancelUvAsync == nullptr || !uv_is_active(AsHandle(m_UvCancelUvAsync))) {
        lock.unlock();
        KLOG_ERROR("cancel: unable to notify cancel, handle was inactive");
        return false;
    }
    if (int r = uv_async_send(m_UvCancelUvAsync); r < 0) {
        lock.unlock();
        KLOG_ERROR("cancel: unable to notify cancel, got error: {} - {} - {}", r, uv_err_name(r),
                   uv_strerror(r));
        return false;
    }
    return true;
}

void CancelableChannel::OnCancelCallback(uv_async_t* handle) {
    if (handle->data != nullptr) {
        uv_stop(handle->loop);
    }
}
