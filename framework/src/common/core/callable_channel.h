#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/channel.h"

// A channel part that lets any thread hand work to the channel's engine
// thread: a function to run now, or after a delay, on the loop that hosts the
// channel. A complete channel mixes it in beside its transport and combines
// its state with the other parts'.
class CallableChannel : public virtual Channel {
  public:
    using Function = std::function<void()>;

    CallableChannel() = default;
    ~CallableChannel() override;

    // Engine thread. Fails (logged, part left Stopped) when the wake-up handle
    // cannot be made.
    bool start(uv_loop_s* loop) override;
    // Engine thread (normally). Drops every call that has not run yet and
    // closes the wake-up handle; always returns true.
    bool stop() override;
    // Any thread: the complete channel's state is Running.
    bool isRunning() override;
    // Any thread: this part's own state.
    State getChannelState() override;

    // Any thread. Runs `function` on the engine thread after `delayUs`
    // microseconds (rounded down to whole milliseconds). With no delay on the
    // engine thread it runs before this returns; from another thread it runs
    // at the engine's next wake-up, in the order of posting. Returns false (and drops the
    // function) when the channel is not running.
    bool callFunctionAsync(Function function, const std::int64_t& delayUs = 0);

    // Any thread. Drops every call that has not run yet. From another thread
    // it waits, at most one second, until the engine thread has done so.
    // The channel must be owned by a std::shared_ptr (std::bad_weak_ptr
    // otherwise).
    void synchronousPurge();

    // Engine thread only: arms a one-shot timer that runs `function`.
    void RegisterDelayedCallback(Function function, std::int64_t delayUs);

    // Timer handler (engine thread).
    static void OnDelayedCallCallback(uv_timer_t* timer);

  private:
    struct QueuedCall {
        Function function;
        std::int64_t delayUs;
    };

    static void OnAsyncCallCallback(uv_async_t* handle);
    // The state of the complete channel (a virtual call through the base).
    State compositeState() { return static_cast<Channel&>(*this).getChannelState(); }
    bool onEngineThread() const { return std::this_thread::get_id() == m_EngineThread.load(); }
    // Engine thread: empties the call queue and disarms every delayed call.
    void purgeOnEngineThread();

    std::atomic<State> m_State{State::Stopped};
    std::atomic<uv_loop_t*> m_Loop{nullptr};
    // Guarded by m_Mutex: other threads send through it while the engine
    // thread may be closing it.
    uv_async_t* m_Async = nullptr;
    std::atomic<std::thread::id> m_EngineThread{};
    std::deque<QueuedCall> m_CallQueue;
    std::map<uv_timer_t*, Function> m_DelayedCalls;
    // Counts purges, so a batch being run learns that its rest was dropped.
    // Changed on the engine thread only (under m_Mutex).
    std::uint64_t m_PurgeGeneration = 0;
    // A batch taken from m_CallQueue is being run on the engine thread.
    bool m_BatchInFlight = false;
    std::mutex m_Mutex;
    std::condition_variable m_Purged;
};
