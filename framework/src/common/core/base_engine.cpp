/*
 * Runs one libuv loop on its own thread and hosts channels on it. start sets up the loop, four
 * async handles (cancel, add, remove, function queue) and a prepare handle, then spawns work.
 * Other threads queue channels or functions under a mutex and send an async wake-up through wake,
 * which sends nothing once m_TakingWakeUps is false. work first drains what was queued before it
 * ran, then runs the loop until the cancel wake-up calls uv_stop. After that it stops and drops
 * the channels, closes every handle and closes the loop. stop sends that cancel and joins, so it
 * must come from a thread other than the engine thread.
 */
#include "core/base_engine.h"
#include "core/engine_thread_check.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "logger/logger.h"
#include "utils/thread_utils.h"
#include "uv_wrapper/uv_wrapper.h"

namespace {

// Implementation-defined name of the channel's dynamic type, used only in log messages.
const char* TypeName(const Channel& channel) {
    return typeid(channel).name();
}

// Close callback that nulls data; the On*Callback handlers check data, so a closed handle leads to
// no engine.
void ClearDataOnClose(uv_handle_t* handle) {
    handle->data = nullptr;
}

// Every libuv handle type begins with the uv_handle_t fields, so this cast gives the common view
// that uv_is_active and uv_close take.
template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
    return reinterpret_cast<uv_handle_t*>(handle);
}

}  // namespace

BaseEngine::BaseEngine(std::string name)
    : Engine(std::move(name)),
      m_UvLoop(std::make_unique<uv_loop_t>()),
      m_UvCancelUvAsync(std::make_unique<uv_async_t>()),
      m_UvAddUvAsync(std::make_unique<uv_async_t>()),
      m_UvRemoveUvAsync(std::make_unique<uv_async_t>()),
      m_UvCheckPrepare(std::make_unique<uv_prepare_t>()),
      m_UvFuncQueueAsync(std::make_unique<uv_async_t>()) {}

BaseEngine::~BaseEngine() {
    if (m_Thread) {
        if (isEngineThread()) {
            // The last owner let go from inside the engine's own thread, which
            // cannot wait for itself.
            KLOG_ERROR("engine: destroyed on its own thread without stop (chans: {})", m_Name);
            m_Thread->detach();
        } else {
            // Another thread stops and joins here, so work has closed the loop and its handles
            // before the unique_ptr members that hold them are freed.
            stop();
        }
    }
}

void BaseEngine::start() {
    if (m_Thread) {
        KLOG_ERROR("engine: already started (chans: {})", m_Name);
        return;
    }
    // Fresh handles, so that an engine can be started again after stop.
    *m_UvLoop = uv_loop_t{};
    *m_UvCancelUvAsync = uv_async_t{};
    *m_UvAddUvAsync = uv_async_t{};
    *m_UvRemoveUvAsync = uv_async_t{};
    *m_UvCheckPrepare = uv_prepare_t{};
    *m_UvFuncQueueAsync = uv_async_t{};

    uv_loop_t* loop = m_UvLoop.get();
    // On this failure nothing is on the loop yet, so there is nothing to release.
    if (int r = uv_loop_init(loop); r != 0) {
        KLOG_ERROR("engine: uv_loop_init() error: {} ({}) (chans: {})", r, uv_strerror(r), m_Name);
        return;
    }
    struct AsyncInit {
        uv_async_t* handle;
        uv_async_cb callback;
        const char* name;
    };
    // data is set only after each init succeeds. If the third init fails, releaseLoop closes the
    // two handles already on the loop.
    const AsyncInit asyncs[] = {
        {m_UvCancelUvAsync.get(), &BaseEngine::OnCancelCallback, "m_UvCancelUvAsync"},
        {m_UvAddUvAsync.get(), &BaseEngine::OnAddChannelCallback, "m_UvAddUvAsync"},
        {m_UvRemoveUvAsync.get(), &BaseEngine::OnRemoveChannelCallback, "m_UvRemoveUvAsync"},
        {m_UvFuncQueueAsync.get(), &BaseEngine::OnFuncQueueCallback, "m_UvFuncQueueAsync"},
    };
    for (const AsyncInit& async : asyncs) {
        if (int r = uv_async_init(loop, async.handle, async.callback); r != 0) {
            KLOG_ERROR("engine: uv_async_init({}) error: {} ({}) (chans: {})", async.name, r, uv_strerror(r),
                       m_Name);
            releaseLoop();
            return;
        }
        async.handle->data = this;
    }
    if (int r = uv_prepare_init(loop, m_UvCheckPrepare.get()); r != 0) {
        KLOG_ERROR("engine: uv_prepare_init(m_UvCheckPrepare) error: {} ({}) (chans: {})", r, uv_strerror(r),
                   m_Name);
        releaseLoop();
        return;
    }
    m_UvCheckPrepare->data = this;
    // The no-op callback runs once per loop iteration. As an active, referenced handle it keeps
    // uv_run running, as the asyncs do.
    if (int r = uv_prepare_start(m_UvCheckPrepare.get(), [](uv_prepare_t*) {}); r != 0) {
        KLOG_ERROR("engine: uv_prepare_start(m_MessageUvPrepare) error: {} ({}) (chans: {})", r,
                   uv_strerror(r), m_Name);
        releaseLoop();
        return;
    }
    {
        // Wake-ups are enabled before the thread exists, so an Add or CallCb that comes right
        // after start already sends. libuv coalesces such sends and delivers them once uv_run
        // starts, and work also drains the queues itself.
        std::lock_guard lock(m_WakeMutex);
        m_TakingWakeUps = true;
    }
    m_Thread = std::make_unique<std::thread>(&BaseEngine::work, this);
    // Set only after every step succeeded, so a failed start leaves isStarted false.
    m_Started = true;
}

void BaseEngine::releaseLoop() {
    uv_loop_t* loop = m_UvLoop.get();
    uv_walk(
        loop,
        [](uv_handle_t* handle, void*) {
            if (!uv_is_closing(handle)) {
                // Closing alone does not free a handle: its close callback runs on a later loop
                // iteration.
                uv_close(handle, ClearDataOnClose);
            }
        },
        nullptr);
    // uv_run returns 0 once no handle or request is left. Only then can uv_loop_close succeed
    // instead of returning UV_EBUSY.
    while (uv_run(loop, UV_RUN_ONCE) != 0) {
    }
    if (int r = uv_loop_close(loop); r != 0) {
        KLOG_ERROR("engine: uv_loop_close(m_UvLoop) error: {} ({}) (chans: {})", r, uv_strerror(r), m_Name);
    }
}

void BaseEngine::stop() {
    if (!m_Thread) {
        return;
    }
    // The engine thread would be joining itself here.
    if (isEngineThread()) {
        KLOG_ERROR("engine: stop called on the engine thread (chans: {})", m_Name);
        return;
    }
    // When the loop has already left uv_run, wake sends nothing and returns 0, and the join below
    // still completes.
    if (int r = wake(m_UvCancelUvAsync.get()); r < 0) {
        KLOG_ERROR("engine: unable to notify cancel, got error: {} - {} - {}", r, uv_err_name(r),
                   uv_strerror(r));
    }
    if (m_Thread->joinable()) {
        m_Thread->join();
    }
    // Clearing the thread lets start run again and turns a later destructor into a no-op.
    m_Thread.reset();
    m_Started = false;
}

int BaseEngine::wake(uv_async_t* handle) {
    // The active check and the send happen under the same mutex that work holds while closing the
    // asyncs. A handle cannot be closed between the check and uv_async_send.
    std::lock_guard lock(m_WakeMutex);
    if (!m_TakingWakeUps || !uv_is_active(AsHandle(handle))) {
        return 0;
    }
    return uv_async_send(handle);
}

bool BaseEngine::takingWakeUps() {
    std::lock_guard lock(m_WakeMutex);
    return m_TakingWakeUps;
}

void BaseEngine::work() {
    // Set first, so isEngineThread holds inside onThreadStart and in every channel start.
    m_EngineThreadId = std::this_thread::get_id();
    EngineThreadCheck::Enter(this);
    KestroUtils::SetThreadName(m_Name.c_str());
    onThreadStart();

    // Channels, removals and functions handed over before the thread ran.
    runAddedChannels();
    // Add and Remove each erase the channel from the other pending list, so a channel waits in at
    // most one of them.
    runRemovedChannels();
    runFunctionQueue();

    uv_loop_t* loop = m_UvLoop.get();
    // Returns after OnCancelCallback's uv_stop, or when no active handle is left.
    if (int r = uv_run(loop, UV_RUN_DEFAULT); r < 0) {
        KLOG_ERROR("engine: uv_run(m_UvLoop, UV_RUN_DEFAULT) error: {} ({}) (chans: {})", r, uv_strerror(r),
                   m_Name);
    }
    {
        std::lock_guard lock(m_WakeMutex);
        // From here on, wake sends nothing, and Add and CallCb on this thread only queue. Their
        // entries are dropped below.
        m_TakingWakeUps = false;
    }

    // Stop the running channels and let every hosted or pending channel go.
    // The channels are stopped and released outside the mutex, so that a
    // channel's stop or destructor may still call Add or Remove.
    ChannelList hosted;
    ChannelList pendingAdds;
    ChannelList pendingRemoves;
    {
        std::lock_guard lock(m_ChannelsMutex);
        hosted.swap(m_Channels);
        pendingAdds.swap(m_PendingAdds);
        pendingRemoves.swap(m_PendingRemoves);
    }
    for (auto& channel : hosted) {
        // Only Running channels are stopped; a failed stop is logged, and the channel is released
        // anyway.
        if (channel->getChannelState() == Channel::State::Running && !channel->stop()) {
            KLOG_ERROR("{}: failed to stop channel: {}", m_Name, TypeName(*channel));
        }
        channel.reset();
    }
    hosted.clear();
    pendingAdds.clear();
    pendingRemoves.clear();

    if (uv_is_active(AsHandle(m_UvCheckPrepare.get()))) {
        if (int r = uv_prepare_stop(m_UvCheckPrepare.get()); r != 0) {
            KLOG_ERROR("timeout: uv_prepare_stop(m_UvCheckPrepare) error: {} ({}) (chans: {})", r,
                       uv_strerror(r), m_Name);
        }
    }
    {
        std::lock_guard lock(m_WakeMutex);
        // These closes happen under m_WakeMutex, which pairs with wake, so no other thread is
        // inside uv_async_send on these handles.
        uv_close(AsHandle(m_UvCheckPrepare.get()), ClearDataOnClose);
        uv_close(AsHandle(m_UvFuncQueueAsync.get()), ClearDataOnClose);
        uv_close(AsHandle(m_UvRemoveUvAsync.get()), ClearDataOnClose);
        uv_close(AsHandle(m_UvAddUvAsync.get()), ClearDataOnClose);
        uv_close(AsHandle(m_UvCancelUvAsync.get()), ClearDataOnClose);
    }

    // Counts the handles still open that are not this engine's own, typically handles left by
    // channels.
    std::size_t forced = 0;
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            if (uv_is_closing(handle)) {
                return;
            }
            KLOG_WARN("Force closing uv handle {:<8.8} {:p}", UvHandleTypeName(handle->type),
                      static_cast<const void*>(handle));
            uv_close(handle, nullptr);
            ++*static_cast<std::size_t*>(arg);
        },
        &forced);
    m_ForceClosedHandles = forced;

    // Lets every close callback run, including those of force-closed handles, before the loop is
    // closed.
    while (uv_run(loop, UV_RUN_ONCE) != 0) {
    }
    if (int r = uv_loop_close(loop); r != 0) {
        KLOG_ERROR("engine: uv_loop_close(m_UvLoop) error: {} ({}) (chans: {})", r, uv_strerror(r), m_Name);
    }

    // Functions posted after the loop stopped are never run.
    {
        // dropped is declared before the lock, so it is destroyed after the mutex is released. The
        // functions' captures are freed outside it.
        std::vector<FunctionEntry> dropped;
        std::lock_guard lock(m_FunctionQueueMutex);
        dropped.swap(m_FunctionQueue);
    }

    onThreadStop();
    EngineThreadCheck::Leave();
    KLOG_INFO("engine: engine stopped successfully (chans: {})", m_Name);
    // After this, isEngineThread is false for every thread until the next start.
    m_EngineThreadId = std::thread::id{};
}

bool BaseEngine::Add(const ChannelList& channels) {
    {
        std::lock_guard lock(m_ChannelsMutex);
        for (const auto& channel : channels) {
            // Null entries are skipped. A channel given twice ends up in m_Channels once, because
            // runAddedChannels checks for duplicates.
            if (!channel) {
                continue;
            }
            // A removal still waiting for the loop is superseded by this add.
            std::erase(m_PendingRemoves, channel);
            m_PendingAdds.push_back(channel);
        }
    }
    if (isEngineThread()) {
        // A channel stopped during shutdown may still add: the channels wait
        // in the pending list, they are not started on a loop that stopped.
        if (takingWakeUps()) {
            // On the engine thread the channels start before Add returns.
            runAddedChannels();
        }
    } else if (int r = wake(m_UvAddUvAsync.get()); r < 0) {
        KLOG_ERROR("engine: unable to notify add, got error: {} - {} - {}", r, uv_err_name(r),
                   uv_strerror(r));
    }
    return true;
}

bool BaseEngine::Add(const std::shared_ptr<Channel>& channel) {
    return Add(ChannelList{channel});
}

bool BaseEngine::Remove(const ChannelList& channels) {
    {
        std::lock_guard lock(m_ChannelsMutex);
        for (const auto& channel : channels) {
            if (!channel) {
                continue;
            }
            // A channel still waiting to be added is simply not added.
            std::erase(m_PendingAdds, channel);
            m_PendingRemoves.push_back(channel);
        }
    }
    // Removal always goes through the loop, even on the engine thread, so a
    // channel can remove itself from inside its own callbacks.
    if (int r = wake(m_UvRemoveUvAsync.get()); r < 0) {
        KLOG_ERROR("engine: unable to notify remove, got error: {} - {} - {}", r, uv_err_name(r),
                   uv_strerror(r));
    }
    return true;
}

bool BaseEngine::Remove(const std::shared_ptr<Channel>& channel) {
    return Remove(ChannelList{channel});
}

void BaseEngine::CallCb(const std::weak_ptr<Channel>& channel, Function function) {
    {
        std::lock_guard lock(m_FunctionQueueMutex);
        // Only a weak_ptr is held, so a queued function does not keep its channel alive.
        m_FunctionQueue.emplace_back(channel, std::move(function));
    }
    if (isEngineThread()) {
        if (takingWakeUps()) {
            // Runs at once on the engine thread, including any function queued by another thread
            // before this one.
            runFunctionQueue();
        }
    } else if (int r = wake(m_UvFuncQueueAsync.get()); r < 0) {
        KLOG_ERROR("engine: unable to async send, got error: {} - {} - {}", r, uv_err_name(r),
                   uv_strerror(r));
    }
}

void BaseEngine::CallCb(const std::weak_ptr<Channel>& channel, LoopFunction function) {
    uv_loop_s* loop = m_UvLoop.get();
    Function wrapped;
    if (function) {
        // m_UvLoop keeps one address across restarts, so the captured pointer stays valid for this
        // engine's loop.
        wrapped = [loop, function = std::move(function)] { function(loop); };
    }
    CallCb(channel, std::move(wrapped));
}

void BaseEngine::runAddedChannels() {
    ChannelList added;
    {
        std::lock_guard lock(m_ChannelsMutex);
        added.swap(m_PendingAdds);
        for (const auto& channel : added) {
            // A channel that is already hosted is not listed again, but it is still started below
            // when it is Stopped.
            if (std::find(m_Channels.begin(), m_Channels.end(), channel) == m_Channels.end()) {
                m_Channels.push_back(channel);
            }
        }
    }
    // Only the channels being added are started: a hosted channel that its
    // owner stopped stays stopped.
    for (const auto& channel : added) {
        // Started outside m_ChannelsMutex, so a channel's start may call Add or Remove without a
        // deadlock.
        if (channel->getChannelState() == Channel::State::Stopped && !channel->start(m_UvLoop.get())) {
            KLOG_ERROR("engine: failed to start channel: {}", TypeName(*channel));
        }
    }
}

void BaseEngine::runRemovedChannels() {
    ChannelList removed;
    ChannelList requested;
    {
        std::lock_guard lock(m_ChannelsMutex);
        requested.swap(m_PendingRemoves);
        for (const auto& channel : requested) {
            // A channel that is not hosted (never added, or already removed) is ignored and not
            // stopped.
            auto it = std::find(m_Channels.begin(), m_Channels.end(), channel);
            if (it != m_Channels.end()) {
                removed.push_back(std::move(*it));
                m_Channels.erase(it);
            }
        }
    }
    for (const auto& channel : removed) {
        // stop's result is ignored here, unlike at shutdown.
        channel->stop();
    }
}

void BaseEngine::runFunctionQueue() {
    // The batch is taken out under the mutex and run without it: other
    // threads keep posting (for the next pass) while it runs, and a function
    // that posts again from this thread has its new function run at once,
    // inside its own call.
    std::vector<FunctionEntry> entries;
    {
        std::lock_guard lock(m_FunctionQueueMutex);
        entries.swap(m_FunctionQueue);
    }
    for (auto& [weakChannel, function] : entries) {
        if (!function) {
            continue;
        }
        // The locked shared_ptr keeps the channel alive until its function returns. Entries whose
        // channel has expired are skipped.
        if (auto channel = weakChannel.lock()) {
            function();
        }
    }
}

void BaseEngine::OnCancelCallback(uv_async_t* handle) {
    // Makes uv_run(UV_RUN_DEFAULT) in work return after the current iteration; it does not need
    // data.
    uv_stop(handle->loop);
}

void BaseEngine::OnAddChannelCallback(uv_async_t* handle) {
    // data is null once work has closed the handle, and then the callback does nothing.
    if (auto* engine = static_cast<BaseEngine*>(handle->data)) {
        engine->runAddedChannels();
    }
}

void BaseEngine::OnRemoveChannelCallback(uv_async_t* handle) {
    if (auto* engine = static_cast<BaseEngine*>(handle->data)) {
        engine->runRemovedChannels();
    }
}

void BaseEngine::OnFuncQueueCallback(uv_async_t* handle) {
    if (auto* engine = static_cast<BaseEngine*>(handle->data)) {
        engine->runFunctionQueue();
    }
}
