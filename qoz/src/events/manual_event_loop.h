// A deterministic EventLoopAbstract for tests and tools: tasks wait in a
// queue until the owner runs them, and timers follow a manual clock that only
// moves when the owner advances it. Posting is safe from any thread; running
// (RunPending, AdvanceBy) happens on the one thread that plays the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "events/event_loop_abstract.h"

class ManualEventLoop : public EventLoopAbstract {
  public:
    explicit ManualEventLoop(std::size_t maxKeptEvents = kDefaultMaxKeptEvents);
    ~ManualEventLoop() override;

    bool PostTask(LoopTaskFn task) override;
    int64_t SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) override;
    int KillTimer(int64_t timerId) override;

    // Loop thread. Runs queued tasks in order, including those queued while
    // running, until none is left; returns how many ran.
    std::size_t RunPending();
    // Loop thread. Moves the clock forward by ms (>= 0), firing every timer
    // whose time comes, in time order, each at its own due time, and running
    // the queued tasks after each firing.
    void AdvanceBy(int64_t ms);

    // Milliseconds since construction on the manual clock. Any thread.
    int64_t Now() const;
    std::size_t PendingTaskCount() const;
    std::size_t LiveTimerCount() const;

    // While false, PostTask refuses every task (a loop that is shutting down).
    void SetAcceptingTasks(bool accepting);

  private:
    struct Timer {
        TimerCallbackFn callback;
        int64_t intervalMs = 0;
        int64_t dueMs = 0;
        bool repeat = false;
    };

    mutable std::mutex mutex;
    std::deque<LoopTaskFn> tasks;
    std::map<int64_t, Timer> timers;
    int64_t nowMs = 0;
    int64_t nextTimerId = 0;
    bool acceptingTasks = true;
};
