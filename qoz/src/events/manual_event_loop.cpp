/*
 * Runs a deterministic loop in which nothing executes until the owner asks. PostTask appends to a
 * deque and SetTimer stores timers in a map under increasing ids, each with a due time on the
 * manual clock nowMs; all of these are guarded by one mutex. RunPending and AdvanceBy take one
 * item under the lock and then run it with the lock released, so tasks and callbacks can post, set
 * or kill timers without deadlocking. State is looked up again after each callback. AdvanceBy
 * fires due timers one at a time, moving the clock to each due time, and drains the tasks after
 * every firing.
 */
#include "events/manual_event_loop.h"

#include <limits>
#include <utility>

ManualEventLoop::ManualEventLoop(std::size_t maxKeptEvents) : EventLoopAbstract(maxKeptEvents) {}

ManualEventLoop::~ManualEventLoop() {
    // Queued tasks and timers are destroyed outside the lock: a dropped
    // delivery may complete a callback that posts again.
    std::deque<LoopTaskFn> droppedTasks;
    // Both are declared before the lock, so they are destroyed after it is released. A callback
    // that posts while being destroyed then finds acceptingTasks false instead of blocking on the
    // mutex.
    std::map<int64_t, Timer> droppedTimers;
    std::lock_guard<std::mutex> lock(mutex);
    acceptingTasks = false;
    droppedTasks.swap(tasks);
    droppedTimers.swap(timers);
}

// On refusal the task is destroyed together with the parameter and is never run.
bool ManualEventLoop::PostTask(LoopTaskFn task) {
    if (!task) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!acceptingTasks) {
        return false;
    }
    tasks.push_back(std::move(task));
    return true;
}

// Ids start at 0 and are never reused; -1 means refused. Example: nowMs 100 and intervalMs 50 give
// dueMs 150. A one-shot timer with intervalMs 0 is due at once and fires on the next AdvanceBy,
// even AdvanceBy(0).
int64_t ManualEventLoop::SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) {
    // A repeating timer with no period would fire forever within one instant.
    if (!callback || intervalMs < 0 || (repeat && intervalMs == 0)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (nowMs > std::numeric_limits<int64_t>::max() - intervalMs) {
        return -1;
    }
    const int64_t id = nextTimerId++;
    timers.emplace(id, Timer{std::move(callback), intervalMs, nowMs + intervalMs, repeat});
    return id;
}

int ManualEventLoop::KillTimer(int64_t timerId) {
    // -1 is what SetTimer returns on refusal, so killing it succeeds and does nothing; an unknown
    // or finished id gives -1.
    if (timerId == -1) {
        return 0;
    }
    TimerCallbackFn dropped;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = timers.find(timerId);
    if (it == timers.end()) {
        return -1;
    }
    dropped = std::move(it->second.callback);
    timers.erase(it);
    return 0;
}

// A task posted by a running task joins the back and runs within this same call.
std::size_t ManualEventLoop::RunPending() {
    std::size_t count = 0;
    for (;;) {
        LoopTaskFn task;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (tasks.empty()) {
                return count;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        RunTask(task);
        ++count;
    }
}

void ManualEventLoop::AdvanceBy(int64_t ms) {
    if (ms < 0) {
        return;
    }
    int64_t target = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The target is clamped to the largest int64 instead of overflowing.
        target = nowMs > std::numeric_limits<int64_t>::max() - ms ? std::numeric_limits<int64_t>::max() : nowMs + ms;
    }
    for (;;) {
        int64_t id = -1;
        TimerCallbackFn callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The earliest due timer; ties go to the older timer.
            auto next = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if (it->second.dueMs <= target && (next == timers.end() || it->second.dueMs < next->second.dueMs)) {
                    next = it;
                }
            }
            if (next == timers.end()) {
                nowMs = target;
                break;
            }
            // The clock jumps to the due time before the callback, so Now() inside it reads that
            // time. Example: a repeating 30 ms timer and AdvanceBy(100) fire at 30, 60 and 90,
            // then the clock stops at 100.
            nowMs = next->second.dueMs;
            id = next->first;
            callback = next->second.callback;  // a copy: the callback may kill its own timer
        }
        const TimerRet ret = RunTimerCallback(callback);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The lookup is repeated because the callback may have killed its own timer, and then
            // nothing is left to update.
            const auto it = timers.find(id);
            if (it != timers.end()) {
                if (!it->second.repeat || ret == TimerRet::Stop) {
                    // The stored callback is moved out so that it is destroyed at the next
                    // assignment, outside the lock.
                    callback = std::move(it->second.callback);
                    timers.erase(it);
                } else {
                    // The next due time comes from the previous due time, not the clock, so
                    // repeats do not drift.
                    it->second.dueMs += it->second.intervalMs;
                }
            }
        }
        callback = nullptr;
        // Tasks posted by this callback run before the next timer fires.
        RunPending();
    }
    // This drains tasks even when no timer fired, for example with AdvanceBy(0).
    RunPending();
}

int64_t ManualEventLoop::Now() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nowMs;
}

std::size_t ManualEventLoop::PendingTaskCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.size();
}

std::size_t ManualEventLoop::LiveTimerCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return timers.size();
}

void ManualEventLoop::SetAcceptingTasks(bool accepting) {
    std::lock_guard<std::mutex> lock(mutex);
    acceptingTasks = accepting;
}
