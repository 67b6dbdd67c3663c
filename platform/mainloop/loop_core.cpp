/*
 * Holds the state shared by both loop backends. One mutex guards the task deque, its wake flag,
 * the timer map, the due-order set and the id counter. The front-end counter, the drop count and
 * the closed flag are atomics. Each timer is kept both in `timers` (by id) and in `dueOrder` (by
 * due time, then id), and every change here updates both together. Timer callbacks and destroyed
 * tasks run with the mutex released, so they can call back into this class.
 */
#include "platform/mainloop/loop_core.h"

#include <vector>

namespace KestroPlatform {

// A closed loop refuses without counting; only a full queue adds to `dropped`.
bool LoopCore::PushTask(MainLoop::Task task, bool& wake) {
    wake = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return false;
    }
    if (tasks.size() >= MainLoop::kMaxPendingTasks) {
        ++dropped;
        return false;
    }
    tasks.push_back(std::move(task));
    // `wakePending` stays set until TakeTasks, so a burst of pushes asks for only one wake.
    if (!wakePending) {
        wakePending = true;
        wake = true;
    }
    return true;
}

std::deque<MainLoop::Task> LoopCore::TakeTasks() {
    std::lock_guard<std::mutex> lock(mutex);
    wakePending = false;
    // Clearing `wakePending` under the same lock as the take means the next push after this one
    // signals a wake.
    return std::exchange(tasks, {});
}

int64_t LoopCore::AddTimer(MainLoop::TimerCallback callback, uint64_t periodMs, bool repeat, TimePoint now,
                           bool& earliest) {
    earliest = false;
    // The period is checked before locking. A null callback is refused like an out-of-range
    // period.
    if (!callback || periodMs > MainLoop::kMaxTimerPeriodMs) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return -1;
    }
    const int64_t id = nextTimerId++;
    const auto period = std::chrono::milliseconds(periodMs);
    // A period under the cap keeps `due` from overflowing. Equal due times are ordered by id, so
    // those timers fire in creation order.
    const TimePoint due = now + period;
    timers.emplace(id, Timer{std::move(callback), period, repeat, due});
    dueOrder.emplace(due, id);
    // Example: with another timer due at now+50, adding one with period 100 leaves that other
    // timer first, so `earliest` stays false.
    earliest = dueOrder.begin()->second == id;
    return id;
}

int LoopCore::RemoveTimer(int64_t id) {
    // -1 is what SetTimer returns on failure, so killing it reports success and touches nothing.
    if (id == -1) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = timers.find(id);
    if (found == timers.end()) {
        return -1;
    }
    // The stored due time is needed to find this timer's entry in `dueOrder`.
    dueOrder.erase({found->second.due, id});
    timers.erase(found);
    return 0;
}

std::optional<LoopCore::TimePoint> LoopCore::NextDue() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (dueOrder.empty()) {
        return std::nullopt;
    }
    return dueOrder.begin()->first;
}

std::size_t LoopCore::FireDue(TimePoint now) {
    // The set of timers due now is fixed first, so that a timer re-armed
    // with period 0 fires once per turn, not forever.
    std::vector<int64_t> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stops at the first later entry, because `dueOrder` is sorted by due time.
        for (auto it = dueOrder.begin(); it != dueOrder.end() && it->first <= now; ++it) {
            due.push_back(it->second);
        }
    }
    std::size_t fired = 0;
    for (const int64_t id : due) {
        MainLoop::TimerCallback callback;
        bool repeat = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = timers.find(id);
            if (found == timers.end()) {
                continue;  // killed by an earlier callback of this turn
            }
            // The callback is copied, so that it can run unlocked while other calls change the
            // table.
            callback = found->second.callback;
            repeat = found->second.repeat;
            // A one-shot timer is removed before it runs; from inside its callback, KillTimer on
            // it returns -1.
            if (!repeat) {
                dueOrder.erase({found->second.due, id});
                timers.erase(found);
            }
        }
        const bool keep = callback();
        ++fired;
        if (!repeat) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = timers.find(id);
        if (found == timers.end()) {
            continue;  // the callback killed its own timer
        }
        dueOrder.erase({found->second.due, id});
        if (!keep) {
            timers.erase(found);
            continue;
        }
        // The next due time counts from this firing's `now`, not from the old due time. Example:
        // with period 100, due at 1000 and fired at 1030, the timer is next due at 1130.
        found->second.due = now + found->second.period;
        dueOrder.emplace(found->second.due, id);
    }
    return fired;
}

bool LoopCore::ReserveFrontEndEvent() {
    if (closed.load()) {
        return false;
    }
    // The slot is taken first and given back when over the limit. fetch_add returns the old count,
    // so with 65536 in flight the next reservation sees 65536 and is refused.
    if (frontEndInFlight.fetch_add(1) >= MainLoop::kMaxPendingFrontEndEvents) {
        frontEndInFlight.fetch_sub(1);
        dropped.fetch_add(1);
        return false;
    }
    return true;
}

void LoopCore::ReleaseFrontEndEvent() {
    std::size_t current = frontEndInFlight.load();
    // The loop stops at zero, so an extra release cannot wrap the unsigned counter. A failed
    // compare_exchange_weak reloads `current` before the next try.
    while (current > 0 && !frontEndInFlight.compare_exchange_weak(current, current - 1)) {
    }
}

void LoopCore::Close() {
    std::deque<MainLoop::Task> droppedTasks;
    std::map<int64_t, Timer> droppedTimers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so PushTask and AddTimer, which check `closed` under it, cannot add
        // anything after the swap.
        closed.store(true);
        droppedTasks.swap(tasks);
        droppedTimers.swap(timers);
        dueOrder.clear();
    }
    // Destroyed here, with no lock held: a task's captures may post again.
}

bool LoopCore::IsClosed() const { return closed.load(); }

uint64_t LoopCore::DroppedCount() const { return dropped.load(); }

std::size_t LoopCore::LiveTimerCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return timers.size();
}

}  // namespace KestroPlatform
