/*
 * Implements MainLoop for tests on a LoopCore, adding its own lock, condition variable, front-end
 * event deque and a manual clock. Tasks and timers live in the core, and timers are due relative
 * to `now`, which moves only through AdvanceBy. Front-end events go straight into `frontEnd`, or,
 * when delayed, through a one-shot timer that moves them there when it fires. RunUntilIdle repeats
 * turns of tasks, then events, then due timers, until a turn runs nothing. Run alternates such
 * drains with waits on `wake`, which only posts and Stop signal.
 */
#include "platform/mainloop/fake_main_loop.h"

namespace KestroPlatform {

FakeMainLoop::FakeMainLoop() : now(LoopCore::TimePoint{} + std::chrono::hours(1)) {}

// Close comes first so that posts made while leftovers are destroyed are refused. `left` lives
// outside the locked block, so the undelivered events are destroyed with no lock held.
FakeMainLoop::~FakeMainLoop() {
    core.Close();
    std::deque<Task> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(frontEnd);
    }
}

bool FakeMainLoop::PostTask(Task task) {
    bool wakeLoop = false;
    if (!core.PushTask(std::move(task), wakeLoop)) {
        return false;
    }
    // PushTask reports a wake only for the first task after a TakeTasks, so the lock and notify
    // happen once per batch.
    if (wakeLoop) {
        std::lock_guard<std::mutex> lock(mutex);
        tasksPending = true;
        wake.notify_all();
    }
    return true;
}

bool FakeMainLoop::PostFrontEndEvent(Task deliver, uint32_t delayMs) {
    if (!core.ReserveFrontEndEvent()) {
        return false;
    }
    if (delayMs == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        frontEnd.push_back(std::move(deliver));
        wake.notify_all();
        return true;
    }
    // The one-shot timer runs on the loop thread inside FireDue, so the event is queued for the
    // next turn of RunUntilIdle; its return value does not matter for a one-shot timer.
    auto queue = [this, deliver = std::move(deliver)]() mutable {
        std::lock_guard<std::mutex> lock(mutex);
        frontEnd.push_back(std::move(deliver));
        return false;
    };
    // SetTimer refuses a closed loop or a period above kMaxTimerPeriodMs. A uint32_t delay can
    // exceed that cap: 604800001 ms is refused. The reservation is then given back.
    if (SetTimer(std::move(queue), delayMs, false) < 0) {
        core.ReleaseFrontEndEvent();
        return false;
    }
    return true;
}

int64_t FakeMainLoop::SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) {
    bool earliest = false;
    // `earliest` is ignored: nothing here sleeps until a deadline, because the clock only moves
    // inside AdvanceBy.
    return core.AddTimer(std::move(callback), periodMs, repeat, Now(), earliest);
}

int FakeMainLoop::KillTimer(int64_t timerId) { return core.RemoveTimer(timerId); }

LoopCore::TimePoint FakeMainLoop::Now() const {
    std::lock_guard<std::mutex> lock(mutex);
    return now;
}

bool FakeMainLoop::HasWork() {
    // Called with `mutex` held.
    return stopRequested || tasksPending || !frontEnd.empty();
}

std::size_t FakeMainLoop::RunUntilIdle() {
    std::size_t ran = 0;
    for (;;) {
        std::size_t turn = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared before TakeTasks, so a task posted during this drain sets the flag again and
            // Run will not sleep past it.
            tasksPending = false;
        }
        for (auto& task : core.TakeTasks()) {
            task();
            ++turn;
        }
        std::deque<Task> events;
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.swap(frontEnd);
        }
        for (auto& deliver : events) {
            // The slot is released before delivery, so the delivered code can post another
            // front-end event within the limit.
            core.ReleaseFrontEndEvent();
            deliver();
            ++turn;
        }
        turn += core.FireDue(Now());
        if (turn == 0) {
            return ran;
        }
        ran += turn;
    }
}

void FakeMainLoop::AdvanceBy(std::chrono::milliseconds step) {
    // Example: with timers due at +100 and +250, AdvanceBy(300ms) drains, sets now to +100 and
    // fires the first timer, then sets now to +250 and fires the second. It then sets now to +300
    // and drains once more. std::max keeps the clock from going back when a due time is already
    // past.
    const LoopCore::TimePoint target = Now() + step;
    for (;;) {
        RunUntilIdle();
        const auto due = core.NextDue();
        if (!due || *due > target) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = std::max(now, *due);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = target;
    }
    RunUntilIdle();
}

void FakeMainLoop::Run() {
    for (;;) {
        RunUntilIdle();
        std::unique_lock<std::mutex> lock(mutex);
        if (stopRequested) {
            // Reset so that Run can be entered again after a Stop.
            stopRequested = false;
            return;
        }
        // HasWork runs under `lock`, as it requires; a timer falling due does not end this wait.
        wake.wait(lock, [this] { return HasWork(); });
    }
}

void FakeMainLoop::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    wake.notify_all();
}

}  // namespace KestroPlatform
