// A main loop for tests: no window system, a manual clock. The test thread
// may act as the loop thread (RunUntilIdle, AdvanceBy) or call Run on a
// thread of its own. Delays and timers follow the manual clock only.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/mainloop/loop_core.h"
#include "platform/mainloop/main_loop.h"

namespace KestroPlatform {

class FakeMainLoop : public MainLoop {
  public:
    FakeMainLoop();
    ~FakeMainLoop() override;

    bool PostTask(Task task) override;
    bool PostFrontEndEvent(Task deliver, uint32_t delayMs) override;
    int64_t SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) override;
    int KillTimer(int64_t timerId) override;
    void Run() override;
    void Stop() override;
    uint64_t DroppedCount() const override { return core.DroppedCount(); }

    // Loop thread: runs queued tasks, front-end events and due timers until
    // nothing is left at the current time. Returns how many ran.
    std::size_t RunUntilIdle();
    // Loop thread: moves the clock forward, running what falls due, in time
    // order, on the way.
    void AdvanceBy(std::chrono::milliseconds step);
    LoopCore::TimePoint Now() const;
    std::size_t LiveTimerCount() const { return core.LiveTimerCount(); }

  private:
    bool HasWork();

    LoopCore core;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> frontEnd;
    LoopCore::TimePoint now;
    bool stopRequested = false;
    // Set by the first task of a batch, cleared when the loop takes them.
    bool tasksPending = false;
};

}  // namespace KestroPlatform
