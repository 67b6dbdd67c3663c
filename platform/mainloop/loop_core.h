// The backend-independent half of a main loop: the locked task FIFO, the
// front-end event bookkeeping and the timer table ordered by due time.
// Backends add how the loop thread waits and is woken. Any thread unless
// a method says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/mainloop/main_loop.h"

namespace KestroPlatform {

class LoopCore {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Queues a task. `wake` is set when the loop must be woken for it (the
    // first task of a batch). False when full or stopped.
    bool PushTask(MainLoop::Task task, bool& wake);
    // Loop thread: takes every queued task; the next push wakes again.
    std::deque<MainLoop::Task> TakeTasks();

    // Adds a timer due at now + period. `earliest` is set when it is now the
    // first due timer (a waiting loop must recompute its time-out).
    int64_t AddTimer(MainLoop::TimerCallback callback, uint64_t periodMs, bool repeat, TimePoint now,
                     bool& earliest);
    int RemoveTimer(int64_t id);
    // When the first timer is due; nothing without timers.
    std::optional<TimePoint> NextDue() const;
    // Loop thread: fires every timer due at `now`, each callback called with
    // no lock held. Returns the number fired.
    std::size_t FireDue(TimePoint now);

    // Front-end events in flight (posted, not yet delivered or destroyed).
    bool ReserveFrontEndEvent();
    void ReleaseFrontEndEvent();

    // Refuses every later post and drops timers and queued tasks.
    void Close();
    bool IsClosed() const;
    uint64_t DroppedCount() const;
    std::size_t LiveTimerCount() const;

  private:
    struct Timer {
        MainLoop::TimerCallback callback;
        std::chrono::milliseconds period;
        bool repeat = false;
        TimePoint due;
    };

    mutable std::mutex mutex;
    std::deque<MainLoop::Task> tasks;
    bool wakePending = false;
    std::map<int64_t, Timer> timers;
    std::set<std::pair<TimePoint, int64_t>> dueOrder;
    int64_t nextTimerId = 0;
    // Atomics: front-end events are reserved and released once per event,
    // and must not contend with the task queue's lock.
    std::atomic<std::size_t> frontEndInFlight{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> closed{false};
};

}  // namespace KestroPlatform
