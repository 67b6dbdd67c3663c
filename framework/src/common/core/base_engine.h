#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine.h"

// A named thread running one libuv loop. Channels added to the engine are
// started, served and stopped on that thread; other threads reach the engine
// only through Add, Remove and CallCb, each handed over by a libuv async
// handle so the engine thread never waits for another thread's work.
//
// Always owned through std::shared_ptr. The owner calls start once, adds
// channels, and calls stop once before it drops the engine; start and stop are
// never called on the engine thread.
class BaseEngine : public Engine, public std::enable_shared_from_this<BaseEngine> {
  public:
    using Function = std::function<void()>;
    using LoopFunction = std::function<void(uv_loop_s*)>;

    explicit BaseEngine(std::string name);
    ~BaseEngine() override;

    // Owner's thread. Initialises the loop and its handles and starts the
    // engine thread. On failure the error is logged, everything initialised so
    // far is released again and no thread runs (see isStarted). An engine may
    // be started again after stop.
    void start() override;
    // Owner's thread. Stops the loop, waits for the engine thread to stop every
    // running channel and close every handle, and releases the thread. Does
    // nothing on an engine that is not started.
    void stop() override;

    // Any thread. Hands channels to the engine; they are started on the engine
    // thread (before Add returns when called on the engine thread). Only the
    // channels given here are started: a hosted channel that its owner stopped
    // stays stopped. Always returns true.
    bool Add(const ChannelList& channels) override;
    bool Add(const std::shared_ptr<Channel>& channel) override;
    // Any thread. Hands channels back; they are stopped on the engine thread
    // and released. A channel still waiting to be added is simply not added.
    // Always returns true.
    bool Remove(const ChannelList& channels) override;
    bool Remove(const std::shared_ptr<Channel>& channel) override;

    // Any thread. Runs `function` on the engine thread, provided `channel` is
    // still alive then. On the engine thread it runs before CallCb returns.
    // Functions posted after the loop stopped never run.
    void CallCb(const std::weak_ptr<Channel>& channel, Function function);
    // The same for a function that takes the engine's loop.
    void CallCb(const std::weak_ptr<Channel>& channel, LoopFunction function);

    // Any thread: whether start succeeded and stop has not been called since.
    bool isStarted() const { return m_Started.load(); }
    // Any thread: whether the caller is the engine thread.
    bool isEngineThread() const { return std::this_thread::get_id() == m_EngineThreadId.load(); }
    // Any thread: how many handles the last shutdown had to close because
    // their owners had left them open (each is also logged as a warning).
    std::size_t getForceClosedHandleCount() const { return m_ForceClosedHandles.load(); }

  protected:
    // Engine thread, before any channel is started.
    virtual void onThreadStart() {}
    // Engine thread, after the loop was closed.
    virtual void onThreadStop() {}

  private:
    using FunctionEntry = std::pair<std::weak_ptr<Channel>, Function>;

    void work();
    // Sends `handle` unless the loop is no longer taking wake-ups; returns the
    // libuv result (0 when nothing was sent).
    int wake(uv_async_t* handle);
    // Whether the loop still serves Add, Remove and CallCb.
    bool takingWakeUps();
    // Closes the handles of an unfinished start and the loop again.
    void releaseLoop();
    void runAddedChannels();
    void runRemovedChannels();
    void runFunctionQueue();

    static void OnCancelCallback(uv_async_t* handle);
    static void OnAddChannelCallback(uv_async_t* handle);
    static void OnRemoveChannelCallback(uv_async_t* handle);
    static void OnFuncQueueCallback(uv_async_t* handle);

    std::mutex m_ChannelsMutex;
    ChannelList m_Channels;
    std::unique_ptr<std::thread> m_Thread;
    std::unique_ptr<uv_loop_t> m_UvLoop;
    std::unique_ptr<uv_async_t> m_UvCancelUvAsync;
    std::unique_ptr<uv_async_t> m_UvAddUvAsync;
    ChannelList m_PendingAdds;
    std::unique_ptr<uv_async_t> m_UvRemoveUvAsync;
    ChannelList m_PendingRemoves;
    std::unique_ptr<uv_prepare_t> m_UvCheckPrepare;
    std::unique_ptr<uv_async_t> m_UvFuncQueueAsync;
    std::vector<FunctionEntry> m_FunctionQueue;
    std::recursive_mutex m_FunctionQueueMutex;

    // Wake-ups from other threads and the closing of the async handles are
    // serialised by this mutex, so no thread sends through a handle that the
    // engine thread is closing or has closed.
    std::mutex m_WakeMutex;
    bool m_TakingWakeUps = false;

    std::atomic<std::thread::id> m_EngineThreadId{};
    std::atomic<bool> m_Started{false};
    std::atomic<std::size_t> m_ForceClosedHandles{0};
};
