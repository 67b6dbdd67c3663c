// Runs the browser's work on the main thread when it asks for it: a request
// with no delay runs on the next turn of the main loop, a delayed one after
// at most kMaxDelayMs, and without any request a heartbeat of kMaxDelayMs
// keeps the work going about 30 times a second (the overlay's frame clock).
// The work never runs inside itself: a request made from within becomes one
// more pass right after.
//
// The delays are main-loop timers, so no thread of its own holds the pump.
// OnScheduleMessagePumpWork: any thread. Everything else: main thread. Must
// be owned by a std::shared_ptr; queued tasks and timers hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/mainloop/main_loop.h"

namespace QOZ {

class CefKestroMessagePump : public std::enable_shared_from_this<CefKestroMessagePump> {
  public:
    // The delay that asks for the heartbeat only.
    static constexpr int64_t kHeartbeatRequest = 2147483647;
    static constexpr int64_t kMaxDelayMs = 33;

    CefKestroMessagePump(KestroPlatform::MainLoop& loop, std::function<void()> doWork);
    ~CefKestroMessagePump();
    CefKestroMessagePump(const CefKestroMessagePump&) = delete;
    CefKestroMessagePump& operator=(const CefKestroMessagePump&) = delete;

    void OnScheduleMessagePumpWork(int64_t delayMs);

    // Main thread, for tests.
    bool HasPendingTimer() const { return timerId >= 0; }
    uint64_t Passes() const { return passes; }

  private:
    void HandleScheduledWork(int64_t delayMs);
    void RunWork();
    bool PumpOnce();
    void ArmTimer(int64_t delayMs);
    void DisarmTimer();

    KestroPlatform::MainLoop& loop;
    std::function<void()> doWork;
    bool workActive = false;
    bool reentrancyDetected = false;
    int64_t timerId = -1;
    uint64_t passes = 0;
};

}  // namespace QOZ
