/*
 * Implements the shared part of the engine's event loop: handing events to the registered handler
 * through the platform's PostTask, keeping them while no handler exists, and shielding the loop
 * from throwing code. PostEvent and PostEventIfHandled copy the handler under the mutex, then
 * Deliver bundles handler and event into a shared Delivery captured by the task. Kept events sit
 * in a bounded deque that RegisterEventHandler drains in order and the destructor discards.
 * Anything whose destruction may run caller code is released after the mutex is freed.
 */
#include "events/event_loop_abstract.h"

#include <exception>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace {
// The old count is tested before the increment, so drops 1, 1001, 2001 and so on are logged, with
// totals 1, 1001, 2001.
constexpr uint64_t kDropLogInterval = 1000;
}  // namespace

// Owns copies of the handler and event. The task and Deliver's caller share it, so the last holder
// decides where it is destroyed.
struct EventLoopAbstract::Delivery {
    EventHandlerFn handler;
    KestroEvent event;
};

EventLoopAbstract::EventLoopAbstract(std::size_t maxKeptEvents) : maxKeptEvents(maxKeptEvents) {}

EventLoopAbstract::~EventLoopAbstract() {
    // Destroy the kept events outside the lock: a dropped completion may run
    // caller code.
    std::deque<KestroEvent> discarded;
    {
        std::lock_guard<std::mutex> lock(mutex);
        discarded.swap(kept);
    }
}

std::pair<bool, std::shared_ptr<EventLoopAbstract::Delivery>> EventLoopAbstract::Deliver(
    const EventHandlerFn& handlerCopy, const KestroEvent& event) {
    auto delivery = std::make_shared<Delivery>(Delivery{handlerCopy, event});
    // The task captures the shared pointer by value. If PostTask refuses, the caller's reference
    // still keeps the event alive until the caller lets go.
    const bool accepted = PostTask([delivery] {
        try {
            delivery->handler(delivery->event);
        } catch (const std::exception& e) {
            // Errors are logged with the event's group index and not rethrown, so one failing
            // handler does not stop later deliveries.
            KLOG_ERROR("Event handler threw for event {}: {}", KestroEventGroupIndex(delivery->event),
                       e.what());
        } catch (...) {
            KLOG_ERROR("Event handler threw an unknown exception for event {}",
                       KestroEventGroupIndex(delivery->event));
        }
    });
    return {accepted, std::move(delivery)};
}

bool EventLoopAbstract::PostEvent(const KestroEvent& event) {
    EventHandlerFn handlerCopy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!handler) {
            // The size is checked before pushing, so kept never exceeds maxKeptEvents. With a
            // bound of 0, every post made without a handler is dropped.
            if (kept.size() >= maxKeptEvents) {
                // Only a handler gone for good gets here, and then every post
                // would log: the first drop and every thousandth are enough.
                if (droppedEvents++ % kDropLogInterval == 0) {
                    KLOG_ERROR(
                        "No handler is registered and {} events are already kept, so the event {} is "
                        "dropped ({} dropped so far)",
                        kept.size(), KestroEventGroupIndex(event), droppedEvents);
                }
                // Returns false for a drop and for a keep alike, so callers tell them apart
                // through DroppedEventCount and KeptEventCount.
                return false;
            }
            KLOG_WARN(
                "No handler is registered, so the event {} is kept to be played later when registering a "
                "handler",
                KestroEventGroupIndex(event));
            kept.push_back(event);
            return false;
        }
        // The handler is copied so that Deliver, and any refused payload, runs after the lock is
        // released.
        handlerCopy = handler;
    }
    return Deliver(handlerCopy, event).first;
}

bool EventLoopAbstract::PostEventIfHandled(const KestroEvent& event) {
    EventHandlerFn handlerCopy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!handler) {
            return false;
        }
        handlerCopy = handler;
    }
    return Deliver(handlerCopy, event).first;
}

void EventLoopAbstract::RegisterEventHandler(const EventHandlerFn& newHandler) {
    std::vector<std::shared_ptr<Delivery>> handedOver;
    EventHandlerFn previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The old handler moves into previous, so its destruction happens after the lock is
        // released.
        previous = std::exchange(handler, newHandler);
        // An empty handler returns early and leaves kept untouched, behaving like an unregister.
        if (!handler) {
            return;
        }
        handedOver.reserve(kept.size());
        // Under the lock, so that every kept event reaches the loop before
        // any event another thread posts meanwhile.
        while (!kept.empty()) {
            // Only the shared reference is stored, so payloads refused by the loop are destroyed
            // once the lock is released.
            handedOver.push_back(Deliver(handler, kept.front()).second);
            kept.pop_front();
        }
    }
    // handedOver and previous are released here, outside the lock.
}

void EventLoopAbstract::UnregisterEventHandler() {
    EventHandlerFn previous;
    std::lock_guard<std::mutex> lock(mutex);
    // The swap leaves handler empty, so later posts are kept.
    previous.swap(handler);
    // previous is destroyed after the lock is released (reverse declaration order).
}

uint64_t EventLoopAbstract::DroppedEventCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return droppedEvents;
}

std::size_t EventLoopAbstract::KeptEventCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
}

void EventLoopAbstract::RunTask(const LoopTaskFn& task) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        KLOG_ERROR("Loop task threw: {}", e.what());
    } catch (...) {
        KLOG_ERROR("Loop task threw an unknown exception");
    }
}

TimerRet EventLoopAbstract::RunTimerCallback(const TimerCallbackFn& callback) noexcept {
    try {
        return callback();
    } catch (const std::exception& e) {
        KLOG_ERROR("Timer callback threw, stopping the timer: {}", e.what());
    } catch (...) {
        KLOG_ERROR("Timer callback threw an unknown exception, stopping the timer");
    }
    // Reached only after a throw. Returning Stop ends a repeating timer instead of letting it fail
    // again.
    return TimerRet::Stop;
}
