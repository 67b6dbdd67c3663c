// The main loop on SDL's event queue, for the process's main thread. Waits
// with SDL_WaitEventTimeout until the next timer is due; tasks wake it with
// one private SDL event per batch; front-end events travel as a second
// private event type, each carrying its own heap copy, so they join SDL's
// queue behind the window-system events already in it. Every other SDL
// event goes to the native-event handler (the window layer).
//
// SDL's event subsystem is initialised by the constructor and quit by the
// destructor. Closing the last window does not quit: the application
// decides when to end.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <functional>

#include "platform/mainloop/loop_core.h"
#include "platform/mainloop/main_loop.h"

namespace KestroPlatform {

class SdlMainLoop : public MainLoop {
  public:
    using NativeEventHandler = std::function<void(const SDL_Event&)>;
    using ClockFn = std::function<LoopCore::TimePoint()>;

    // `clock`: the steady clock unless a test gives another.
    explicit SdlMainLoop(ClockFn clock = {});
    ~SdlMainLoop() override;
    SdlMainLoop(const SdlMainLoop&) = delete;
    SdlMainLoop& operator=(const SdlMainLoop&) = delete;

    // False when SDL's event subsystem or the private event types are not
    // available; nothing else may then be called.
    bool IsValid() const { return taskEventType != 0; }

    bool PostTask(Task task) override;
    bool PostFrontEndEvent(Task deliver, uint32_t delayMs) override;
    int64_t SetTimer(TimerCallback callback, uint64_t periodMs, bool repeat) override;
    int KillTimer(int64_t timerId) override;
    void Run() override;
    void Stop() override;
    uint64_t DroppedCount() const override { return core.DroppedCount(); }

    // Main thread, before Run.
    void SetNativeEventHandler(NativeEventHandler handler) { nativeHandler = std::move(handler); }

  private:
    void Wake();
    void Dispatch(const SDL_Event& event);
    bool PushCarrier(Task* payload);
    // Destroys the payloads of carriers still in SDL's queue.
    void FreeQueuedCarriers();
    LoopCore::TimePoint Now() const;

    LoopCore core;
    ClockFn clock;
    NativeEventHandler nativeHandler;
    bool initialised = false;
    uint32_t taskEventType = 0;
    uint32_t frontEndEventType = 0;
    std::atomic<bool> stopRequested{false};
};

}  // namespace KestroPlatform
