// The engine's single road into the main thread: any thread posts a
// KestroEvent, the one registered handler runs it on the loop's thread. While
// no handler is registered, posted events are kept in arrival order and
// handed over when one is. The loop's task and timer services are
// implemented by the platform's window manager (or ManualEventLoop in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "events/kestro_event.h"

// Result of a timer callback: Stop cancels a repeating timer after this
// firing. A one-shot timer ends after its first firing whatever the value.
enum class TimerRet : int32_t {
    Continue = 0,
    Stop = 1,
};

using EventHandlerFn = std::function<void(const KestroEvent&)>;
using LoopTaskFn = std::function<void()>;
using TimerCallbackFn = std::function<TimerRet()>;

class LoopInterface {
  public:
    virtual ~LoopInterface() = default;
};

class EventLoopAbstract : public LoopInterface {
  public:
    // Events kept while no handler is registered, at most. Start-up keeps a
    // few dozen; the bound only matters when the handler is gone for good
    // (after shutdown), where posting must not grow memory without end.
    static constexpr std::size_t kDefaultMaxKeptEvents = 4096;

    explicit EventLoopAbstract(std::size_t maxKeptEvents = kDefaultMaxKeptEvents);
    // Kept events are discarded undelivered (their completions report the drop).
    ~EventLoopAbstract() override;

    EventLoopAbstract(const EventLoopAbstract&) = delete;
    EventLoopAbstract& operator=(const EventLoopAbstract&) = delete;

    // Any thread. Hands a copy of the event, with a copy of the current
    // handler, to PostTask. True when the loop took it; false when it was
    // kept (no handler), refused because the kept queue is full, or refused
    // by the loop (then it is dropped).
    virtual bool PostEvent(const KestroEvent& event);
    // Any thread. Like PostEvent, but never keeps the event for later: false,
    // with nothing queued, when no handler is registered or the loop refuses,
    // so a caller told false knows the event will never run.
    bool PostEventIfHandled(const KestroEvent& event);

    // Any thread. The loop runs the task once, later, on its own thread, in
    // acceptance order. Implementations run tasks through RunTask. Must not
    // call back into PostEvent or RegisterEventHandler while accepting.
    virtual bool PostTask(LoopTaskFn task) = 0;
    // Any thread. First firing one interval from now, then every interval when
    // repeat is set; callbacks run on the loop's thread through
    // RunTimerCallback. Returns an id >= 0 distinct among live timers, -1 on
    // failure.
    virtual int64_t SetTimer(TimerCallbackFn callback, int64_t intervalMs, bool repeat) = 0;
    // Any thread. 0 when cancelled or for id -1 (no timer); -1 for an id with
    // no live timer.
    virtual int KillTimer(int64_t timerId) = 0;

    // Any thread (the front end: the main thread before its loop runs).
    // Replaces the handler; a non-empty handler receives every kept event,
    // oldest first, before any event posted meanwhile.
    void RegisterEventHandler(const EventHandlerFn& handler);
    // Any thread. Events posted from now on are kept; closures already
    // handed to the loop still run with the handler they carry.
    void UnregisterEventHandler();

    // Any thread.
    std::size_t KeptEventCount() const;
    // Any thread. Events refused because the kept queue was full.
    uint64_t DroppedEventCount() const;

  protected:
    // The loop boundary: a task or handler that throws is logged, never
    // allowed to unwind into the loop.
    static void RunTask(const LoopTaskFn& task) noexcept;
    // Same for timers; a throwing timer callback is stopped (Stop).
    static TimerRet RunTimerCallback(const TimerCallbackFn& callback) noexcept;

  private:
    struct Delivery;

    // Builds the delivery closure and hands it to PostTask. The returned
    // reference keeps the closure's payload alive so that, when the loop
    // refuses it, it is destroyed by the caller after the mutex is released
    // (a dropped completion may post again).
    std::pair<bool, std::shared_ptr<Delivery>> Deliver(const EventHandlerFn& handler,
                                                       const KestroEvent& event);

    mutable std::mutex mutex;
    EventHandlerFn handler;
    std::deque<KestroEvent> kept;
    const std::size_t maxKeptEvents;
    uint64_t droppedEvents = 0;
};
