// The program's main loop: the one thread where windows, input and the
// engine's events are handled. Other threads hand it work (tasks), the
// front end hands it its own events (now or after a delay), and anyone may
// start timers whose callbacks run on it.
//
// Backends: SdlMainLoop (the SDL event loop of the process's main thread)
// and FakeMainLoop (a manual clock, for tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace KestroPlatform {

class MainLoop {
  public:
    using Task = std::function<void()>;
    // Returns true to keep a repeating timer, false to end it. A one-shot
    // timer ends after its firing whatever it returns.
    using TimerCallback = std::function<bool()>;

    // Work waiting for the loop, at most (tasks and front-end events each).
    // Past it a post is refused and counted.
    static constexpr std::size_t kMaxPendingTasks = 65536;
    static constexpr std::size_t kMaxPendingFrontEndEvents = 65536;
    // A timer's period is capped so that the due time cannot overflow.
    static constexpr uint64_t kMaxTimerPeriodMs = 7ull * 24 * 3600 * 1000;

    virtual ~MainLoop() = default;

    // Any thread. The loop runs the task once, later, in acceptance order.
    // False when the loop has stopped or the queue is full; the task is
    // then destroyed without running.
    virtual bool PostTask(Task task) = 0;

    // Any thread. Delivers `deliver` on the loop after `delayMs` (0: at
    // once), after whatever the window system has already queued; events
    // posted at once are delivered in posting order. False when refused.
    virtual bool PostFrontEndEvent(Task deliver, uint32_t delayMs) = 0;

    // Any thread. First firing one period from now (steady clock), then
    // every period when `repeat`. Ids start at 0 and are never reused.
    // Returns -1 when the period is out of range or the loop has stopped.
    virtual int64_t SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) = 0;
    // Any thread. 0 when cancelled, or for -1; -1 for an id with no live
    // timer. A callback already running completes.
    virtual int KillTimer(int64_t timerId) = 0;

    // Main thread. Runs until Stop; tasks and events still queued then are
    // destroyed undelivered.
    virtual void Run() = 0;
    // Any thread. Ends Run promptly, even when nothing else arrives.
    virtual void Stop() = 0;

    // Any thread: posts refused because a queue was full.
    virtual uint64_t DroppedCount() const = 0;
};

}  // namespace KestroPlatform
