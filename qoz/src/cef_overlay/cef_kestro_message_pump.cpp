/*
 * Schedules the browser's work on the main loop. Requests from any thread are posted as tasks that
 * reach HandleScheduledWork on the main thread. A zero or negative delay runs the work at once, a
 * positive one arms a single main-loop timer capped at kMaxDelayMs, and a heartbeat request is
 * dropped when a timer is already pending. After each pass, RunWork posts another immediate pass
 * when the work asked for one from inside, or else asks for the heartbeat.
 */
#include "cef_overlay/cef_kestro_message_pump.h"

#include <algorithm>

namespace QOZ {

CefKestroMessagePump::CefKestroMessagePump(KestroPlatform::MainLoop& loop, std::function<void()> doWork)
    : loop(loop), doWork(std::move(doWork)) {}

CefKestroMessagePump::~CefKestroMessagePump() {
    if (timerId >= 0) {
        loop.KillTimer(timerId);
    }
}

void CefKestroMessagePump::OnScheduleMessagePumpWork(int64_t delayMs) {
    std::weak_ptr<CefKestroMessagePump> weak = weak_from_this();
    loop.PostTask([weak, delayMs] {
        if (const auto self = weak.lock()) {
            self->HandleScheduledWork(delayMs);
        }
    });
}

void CefKestroMessagePump::HandleScheduledWork(int64_t delayMs) {
    // kHeartbeatRequest is above kMaxDelayMs, so with no timer pending it ends up as ArmTimer(33).
    if (delayMs == kHeartbeatRequest && HasPendingTimer()) {
        return;
    }
    DisarmTimer();
    if (delayMs <= 0) {
        RunWork();
        return;
    }
    ArmTimer(std::min(delayMs, kMaxDelayMs));
}

bool CefKestroMessagePump::PumpOnce() {
    // A nested call only sets the flag; the outer pass returns it so that RunWork schedules one
    // more pass.
    if (workActive) {
        reentrancyDetected = true;
        return false;
    }
    reentrancyDetected = false;
    workActive = true;
    ++passes;
    doWork();
    workActive = false;
    return reentrancyDetected;
}

void CefKestroMessagePump::RunWork() {
    if (PumpOnce()) {
        OnScheduleMessagePumpWork(0);
    } else if (!HasPendingTimer()) {
        OnScheduleMessagePumpWork(kHeartbeatRequest);
    }
}

void CefKestroMessagePump::ArmTimer(int64_t delayMs) {
    std::weak_ptr<CefKestroMessagePump> weak = weak_from_this();
    timerId = loop.SetTimer(
        [weak] {
            if (const auto self = weak.lock()) {
                // timerId is cleared before RunWork so that HasPendingTimer is false and the
                // heartbeat can be requested again.
                self->timerId = -1;
                self->RunWork();
            }
            return false;
        },
        static_cast<uint64_t>(delayMs), false);
}

void CefKestroMessagePump::DisarmTimer() {
    if (timerId >= 0) {
        loop.KillTimer(timerId);
        timerId = -1;
    }
}

}  // namespace QOZ
