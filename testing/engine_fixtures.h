#pragma once

// Helpers for tests of anything that runs on an engine or a libuv loop:
// counting the handles left open, waiting for the engine thread, a probe
// channel, and a file-descriptor limit that makes libuv calls fail on purpose.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "core/channel.h"
#include "core/engine_thread_check.h"
#include "testing/await_limit.h"

namespace KestroTest {

// Number of handles of `loop` that are neither closing nor closed.
inline std::size_t CountOpenHandles(uv_loop_t* loop) {
    std::size_t count = 0;
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            if (!uv_is_closing(handle)) {
                ++*static_cast<std::size_t*>(arg);
            }
        },
        &count);
    return count;
}

// An engine shut down without having to force-close any handle: every channel
// closed its own handles when it was stopped.
inline ::testing::AssertionResult EngineLeftNoHandleOpen(const BaseEngine& engine) {
    const std::size_t forced = engine.getForceClosedHandleCount();
    if (forced == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << forced << " libuv handle(s) were still open when the engine stopped";
}

// A minimal complete channel that records where and how often it was started
// and stopped, and lets a test wait for those events.
class ProbeChannel : public Channel {
  public:
    bool start(uv_loop_s* loop) override {
        std::lock_guard lock(m_Mutex);
        m_Loop = loop;
        m_StartThread = std::this_thread::get_id();
        ++m_Starts;
        m_State = m_FailStart ? State::Stopped : State::Running;
        m_Changed.notify_all();
        return !m_FailStart;
    }
    bool stop() override {
        std::lock_guard lock(m_Mutex);
        m_StopThread = std::this_thread::get_id();
        ++m_Stops;
        m_State = State::Stopped;
        m_Changed.notify_all();
        return true;
    }
    bool isRunning() override { return getChannelState() == State::Running; }
    State getChannelState() override { return m_State.load(); }
    void onChannelStateChanged(State, State) override {}

    // The owner stops the channel behind the engine's back (engine thread).
    void markStopped() { m_State = State::Stopped; }
    void setFailStart(bool fail) {
        std::lock_guard lock(m_Mutex);
        m_FailStart = fail;
    }

    int starts() {
        std::lock_guard lock(m_Mutex);
        return m_Starts;
    }
    int stops() {
        std::lock_guard lock(m_Mutex);
        return m_Stops;
    }
    std::thread::id startThread() {
        std::lock_guard lock(m_Mutex);
        return m_StartThread;
    }
    std::thread::id stopThread() {
        std::lock_guard lock(m_Mutex);
        return m_StopThread;
    }
    uv_loop_s* loop() {
        std::lock_guard lock(m_Mutex);
        return m_Loop;
    }
    bool waitForStarts(int count) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kAwaitLimit, [&] { return m_Starts >= count; });
    }
    bool waitForStops(int count) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kAwaitLimit, [&] { return m_Stops >= count; });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::atomic<State> m_State{State::Stopped};
    uv_loop_s* m_Loop = nullptr;
    std::thread::id m_StartThread;
    std::thread::id m_StopThread;
    int m_Starts = 0;
    int m_Stops = 0;
    bool m_FailStart = false;
};

// Runs `function` on the engine thread and waits for it. Returns false when
// it did not run within the await limit.
inline bool RunOnEngine(BaseEngine& engine, const std::function<void()>& function) {
    auto anchor = std::make_shared<ProbeChannel>();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    engine.CallCb(std::weak_ptr<Channel>(anchor), [function, done] {
        function();
        done->set_value();
    });
    return future.wait_for(kAwaitLimit) == std::future_status::ready;
}

// Waits until the engine has handled every Add, Remove and CallCb handed to
// it before this call. The async handles are served in a fixed order within
// one pass of the loop, so two round trips are needed to be sure that a
// wake-up sent just before the first one has been served.
inline bool DrainEngine(BaseEngine& engine) {
    return RunOnEngine(engine, [] {}) && RunOnEngine(engine, [] {});
}

// Lowers the soft limit on file descriptors so that only `freeSlots` more can
// be opened, and restores it when destroyed. Makes libuv calls that need a new
// descriptor (loop, async handle) fail with EMFILE.
class FdLimit {
  public:
    explicit FdLimit(int freeSlots) {
        getrlimit(RLIMIT_NOFILE, &m_Saved);
        int fd = 0;
        int free = 0;
        for (;; ++fd) {
            if (fcntl(fd, F_GETFD) == -1) {
                if (free == freeSlots) {
                    break;
                }
                ++free;
            }
        }
        rlimit lowered = m_Saved;
        lowered.rlim_cur = static_cast<rlim_t>(fd);
        m_Applied = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FdLimit() { setrlimit(RLIMIT_NOFILE, &m_Saved); }
    FdLimit(const FdLimit&) = delete;
    FdLimit& operator=(const FdLimit&) = delete;

    bool applied() const { return m_Applied; }

  private:
    rlimit m_Saved{};
    bool m_Applied = false;
};

// Number of file descriptors open in this process.
inline int CountOpenFds() {
    int count = 0;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int max = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    for (int fd = 0; fd < max; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            ++count;
        }
    }
    return count;
}

}  // namespace KestroTest
