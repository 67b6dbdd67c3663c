#include "core/callable_channel.h"
#include "core/engine_thread_check.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "logger/logger.h"
#include "uv_wrapper/uv_wrapper.h"

namespace {

uv_handle_t* AsHandle(uv_async_t* handle) {
    return reinterpret_cast<uv_handle_t*>(handle);
}

void FreeOnClose(uv_handle_t* handle) {
    std::free(handle);
}

}  // namespace

CallableChannel::~CallableChannel() {
    // Normally stopped on the engine thread before it is destroyed. When it
    // was not, and this is still the engine thread, close what is left so
    // that no timer fires into a destroyed object.
    if (onEngineThread()) {
        purgeOnEngineThread();
        if (m_Async != nullptr && !uv_is_closing(AsHandle(m_Async))) {
            uv_close(AsHandle(m_Async), FreeOnClose);
        }
        m_Async = nullptr;
    }
}

bool CallableChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    m_Loop = loop;
    m_EngineThread = std::this_thread::get_id();

    auto* async = static_cast<uv_async_t*>(std::malloc(sizeof(uv_async_t)));
    if (async == nullptr) {
        KLOG_ERROR("failed to alloc uv_async");
        stop();
        return false;
    }
    std::memset(async, 0, sizeof(uv_async_t));
    if (int r = uv_async_init(loop, async, &CallableChannel::OnAsyncCallCallback); r != 0) {
        // Without its wake-up handle the part could never run posted work, so
        // it must not claim to be running.
        KLOG_ERROR("callable: uv_async_init error: {} ({})", r, uv_strerror(r));
        std::free(async);
        stop();
        return false;
    }
    async->data = this;
    {
        std::lock_guard lock(m_Mutex);
        m_Async = async;
    }
    setState(m_State, State::Running);
    return true;
}

bool CallableChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("CallableChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("CallableChannel already stopped");
        return true;
    }
    // Drop every pending call, whatever the composite state is now (the
    // complete channel has usually set itself Stopping already).
    if (onEngineThread()) {
        purgeOnEngineThread();
    } else {
        synchronousPurge();
    }
    setState(m_State, State::Stopping);
    uv_async_t* async = nullptr;
    {
        std::lock_guard lock(m_Mutex);
        std::swap(async, m_Async);
    }
    if (async != nullptr && !uv_is_closing(AsHandle(async))) {
        uv_close(AsHandle(async), FreeOnClose);
    }
    setState(m_State, State::Stopped);
    return true;
}

bool CallableChannel::isRunning() {
    return compositeState() == State::Running;
}

Channel::State CallableChannel::getChannelState() {
    return m_State.load();
}

bool CallableChannel::callFunctionAsync(Function function, const std::int64_t& delayUs) {
    if (m_Loop.load() == nullptr || compositeState() != State::Running) {
        KLOG_ERROR("loop not ready");
        return false;
    }
    if (delayUs == 0 && onEngineThread()) {
        function();
        return true;
    }
    std::unique_lock lock(m_Mutex);
    if (m_Async == nullptr) {
        // Stopped between the state check and here.
        lock.unlock();
        KLOG_ERROR("loop not ready");
        return false;
    }
    m_CallQueue.push_back({std::move(function), delayUs});
    if (uv_is_active(AsHandle(m_Async)) && uv_async_send(m_Async) != 0) {
        lock.unlock();
        KLOG_ERROR("uv_async_send failed");
        return false;
    }
    return true;
}

void CallableChannel::OnAsyncCallCallback(uv_async_t* handle) {
    if (uv_is_closing(AsHandle(handle)) || handle->data == nullptr) {
        return;
    }
    auto* self = static_cast<CallableChannel*>(handle->data);
    // A call may drop the last other owner of the channel: it stays alive
    // until the batch is done (when it is owned by a shared_ptr at all).
    const std::shared_ptr<Channel> keepAlive = self->weak_from_this().lock();
    std::deque<QueuedCall> batch;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(self->m_Mutex);
        batch.swap(self->m_CallQueue);
        generation = self->m_PurgeGeneration;
        self->m_BatchInFlight = !batch.empty();
    }
    // Calls without a delay run here, in order; only delayed ones take a
    // timer. A call that stops or purges the channel drops the rest of the
    // batch, as it drops everything else that has not run yet.
    while (!batch.empty()) {
        // Purges run on this thread only: no lock needed to see one.
        if (self->m_PurgeGeneration != generation) {
            break;
        }
        QueuedCall call = std::move(batch.front());
        batch.pop_front();
        if (call.delayUs > 0) {
            self->RegisterDelayedCallback(std::move(call.function), call.delayUs);
        } else if (call.function) {
            call.function();
        }
    }
    std::lock_guard lock(self->m_Mutex);
    if (self->m_PurgeGeneration == generation) {
        self->m_BatchInFlight = false;
    }
}

void CallableChannel::RegisterDelayedCallback(Function function, std::int64_t delayUs) {
    if (!onEngineThread()) {
        KLOG_ERROR("Register delayed callback is only possible from the thread engine");
        return;
    }
    uv_loop_t* loop = m_Loop.load();
    if (loop == nullptr) {
        KLOG_ERROR("loop not ready");
        return;
    }
    uv_timer_t* timer = UvTimerCreate(loop);
    if (timer == nullptr) {
        return;
    }
    timer->data = this;
    // A negative delay means "as soon as possible", like 0.
    const std::uint64_t timeoutMs = delayUs > 0 ? static_cast<std::uint64_t>(delayUs / 1000) : 0;
    if (!UvTimerStart(timer, &CallableChannel::OnDelayedCallCallback, timeoutMs, 0)) {
        return;
    }
    std::lock_guard lock(m_Mutex);
    m_DelayedCalls.emplace(timer, std::move(function));
}

void CallableChannel::OnDelayedCallCallback(uv_timer_t* timer) {
    auto* self = static_cast<CallableChannel*>(timer->data);
    if (self == nullptr) {
        return;
    }
    Function function;
    {
        std::lock_guard lock(self->m_Mutex);
        auto it = self->m_DelayedCalls.find(timer);
        if (it == self->m_DelayedCalls.end()) {
            KLOG_WARN("Unable to find delayed async call {}", static_cast<const void*>(timer));
            return;
        }
        function = std::move(it->second);
        self->m_DelayedCalls.erase(it);
    }
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(timer))) {
        UvHandleClose(reinterpret_cast<uv_handle_t*>(timer));
    }
    if (function) {
        function();
    }
}

void CallableChannel::purgeOnEngineThread() {
    KESTRO_ASSERT_ENGINE_THREAD();
    // The dropped functions are destroyed after the mutex is released: their
    // captures may own the channel itself.
    std::deque<QueuedCall> queued;
    std::map<uv_timer_t*, Function> delayed;
    {
        std::lock_guard lock(m_Mutex);
        ++m_PurgeGeneration;
        m_BatchInFlight = false;  // the rest of a batch being run is dropped
        queued.swap(m_CallQueue);
        delayed.swap(m_DelayedCalls);
        for (auto& entry : delayed) {
            UvTimerStop(entry.first);
            UvTimerClose(entry.first);
        }
        m_Purged.notify_all();
    }
}

void CallableChannel::synchronousPurge() {
    if (onEngineThread()) {
        if (compositeState() == State::Running) {
            purgeOnEngineThread();
        } else {
            KLOG_INFO("CallableChannel not started");
            std::lock_guard lock(m_Mutex);
            m_Purged.notify_all();
        }
        return;
    }
    // Held until the wait is over, so the channel (and the mutex and
    // condition variable waited on) outlives the wait.
    const std::shared_ptr<Channel> self = shared_from_this();
    const std::weak_ptr<Channel> weakSelf = self;
    callFunctionAsync(
        [this, weakSelf] {
            if (auto alive = weakSelf.lock()) {
                synchronousPurge();
            }
        },
        0);
    std::unique_lock lock(m_Mutex);
    if (!m_CallQueue.empty() && m_Async != nullptr && uv_is_active(AsHandle(m_Async))) {
        uv_async_send(m_Async);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1'000'000'000);
    m_Purged.wait_until(lock, deadline,
                        [this] { return m_CallQueue.empty() && m_DelayedCalls.empty() && !m_BatchInFlight; });
}
