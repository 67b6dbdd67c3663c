/*
 * Implements MainLoop on SDL's event queue, with LoopCore holding the tasks and timers. Posting a
 * task pushes a task-type event only for the first task of a batch; Dispatch then runs every
 * queued task. Each front-end event travels as a heap-allocated Task in an event of the second
 * type, marked with this loop as owner; either Dispatch or FreeQueuedCarriers deletes it. Run
 * waits until the next timer is due (at most one second), dispatches what arrived, then fires due
 * timers. Stop and an earlier new timer both wake it with a task event.
 */
#include "platform/mainloop/sdl_main_loop.h"

#include <algorithm>
#include <cstdint>

namespace KestroPlatform {

namespace {

// Upper bound of one wait, so that the loop never sleeps on a stale plan.
constexpr int kMaxWaitMs = 1000;

}  // namespace

// The hint must be set before initialisation to take effect. If initialisation or registration
// fails, the event types stay 0 and IsValid reports false.
SdlMainLoop::SdlMainLoop(ClockFn clockFn) : clock(std::move(clockFn)) {
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
        return;
    }
    initialised = true;
    // Asks for two consecutive event numbers and gets the first, or (Uint32)-1 when none are left.
    const uint32_t first = SDL_RegisterEvents(2);
    if (first == static_cast<uint32_t>(-1)) {
        return;
    }
    taskEventType = first;
    frontEndEventType = first + 1;
}

SdlMainLoop::~SdlMainLoop() {
    // Close drops tasks and timers and refuses new posts. FreeQueuedCarriers is skipped when no
    // event types were registered.
    core.Close();
    if (IsValid()) {
        FreeQueuedCarriers();
    }
    if (initialised) {
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }
}

// An empty ClockFn falls back to the steady clock.
LoopCore::TimePoint SdlMainLoop::Now() const { return clock ? clock() : LoopCore::Clock::now(); }

void SdlMainLoop::Wake() {
    SDL_Event event{};
    event.type = taskEventType;
    SDL_PushEvent(&event);
}

bool SdlMainLoop::PostTask(Task task) {
    bool wakeLoop = false;
    if (!core.PushTask(std::move(task), wakeLoop)) {
        return false;
    }
    if (wakeLoop) {
        Wake();
    }
    return true;
}

bool SdlMainLoop::PushCarrier(Task* payload) {
    SDL_Event event{};
    event.type = frontEndEventType;
    event.user.data1 = payload;
    event.user.data2 = this;
    // SDL_PushEvent returns 1 only when the event was queued. Otherwise SDL never owned the
    // payload, so it is deleted here and its slot released.
    if (SDL_PushEvent(&event) != 1) {
        delete payload;
        core.ReleaseFrontEndEvent();
        return false;
    }
    return true;
}

bool SdlMainLoop::PostFrontEndEvent(Task deliver, uint32_t delayMs) {
    if (!core.ReserveFrontEndEvent()) {
        return false;
    }
    if (delayMs == 0) {
        return PushCarrier(new Task(std::move(deliver)));
    }
    // The carrier is pushed when the timer fires, so it is queued behind whatever window events
    // SDL already holds at that time.
    auto later = [this, deliver = std::move(deliver)]() mutable {
        PushCarrier(new Task(std::move(deliver)));
        return false;
    };
    if (SetTimer(std::move(later), delayMs, false) < 0) {
        core.ReleaseFrontEndEvent();
        return false;
    }
    return true;
}

int64_t SdlMainLoop::SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) {
    bool earliest = false;
    const int64_t id = core.AddTimer(std::move(callback), periodMs, repeat, Now(), earliest);
    // A waiting Run wakes on the task event, dispatches an empty or non-empty batch, and then
    // computes its time-out again, this time including the new timer.
    if (id >= 0 && earliest) {
        Wake();  // the loop may be waiting for a later time
    }
    return id;
}

int SdlMainLoop::KillTimer(int64_t timerId) { return core.RemoveTimer(timerId); }

void SdlMainLoop::Dispatch(const SDL_Event& event) {
    if (event.type == taskEventType) {
        // One task event stands for the whole batch, so everything queued up to now runs here.
        for (auto& task : core.TakeTasks()) {
            task();
        }
        return;
    }
    if (event.type == frontEndEventType) {
        // The type was registered for this loop; the owner mark guards
        // against a stray push of the same number by other code.
        if (event.user.data2 != this) {
            return;
        }
        auto* payload = static_cast<Task*>(event.user.data1);
        // The slot is released before delivery, so the delivered code can post again within the
        // limit.
        core.ReleaseFrontEndEvent();
        if (payload != nullptr) {
            if (*payload) {
                (*payload)();
            }
            delete payload;
        }
        return;
    }
    if (nativeHandler) {
        nativeHandler(event);
    }
}

void SdlMainLoop::Run() {
    while (!stopRequested.load()) {
        int timeoutMs = kMaxWaitMs;
        if (const auto due = core.NextDue()) {
            // Rounding up keeps the loop from waking just before the due time, when FireDue would
            // find nothing. Example: a timer due in 2.3 ms gives 3. A due time already past gives
            // 0, and no timers gives 1000.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Now()).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, kMaxWaitMs));
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, timeoutMs) == 1) {
            Dispatch(event);
            // Take what else is queued now before looking at the clock.
            while (!stopRequested.load() && SDL_PollEvent(&event) == 1) {
                Dispatch(event);
            }
        }
        // Checked so that nothing more runs once Stop has been seen.
        if (!stopRequested.load()) {
            core.FireDue(Now());
        }
    }
    // Reset so that Run can be entered again.
    stopRequested.store(false);
}

void SdlMainLoop::Stop() {
    // The flag is stored before the wake event is pushed, so the woken loop sees it at the top of
    // its loop.
    stopRequested.store(true);
    Wake();
}

void SdlMainLoop::FreeQueuedCarriers() {
    SDL_Event events[64];
    for (;;) {
        // Takes only front-end carriers from the queue, at most 64 per call, until none are left.
        const int got = SDL_PeepEvents(events, 64, SDL_GETEVENT, frontEndEventType, frontEndEventType);
        if (got <= 0) {
            break;
        }
        for (int i = 0; i < got; ++i) {
            // Carriers with another owner mark are taken out of the queue, but their payload is
            // not deleted.
            if (events[i].user.data2 != this) {
                continue;
            }
            delete static_cast<Task*>(events[i].user.data1);
            core.ReleaseFrontEndEvent();
        }
    }
    // Task wake events carry nothing; the tasks themselves were already dropped by Close.
    SDL_FlushEvent(taskEventType);
}

}  // namespace KestroPlatform
