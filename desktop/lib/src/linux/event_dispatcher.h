// Carries the front end's own window events to the application: at once
// while an application is set and alive, otherwise kept (oldest first) and
// handed over when one is set. Main thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "events/kestro_event.h"
#include "window_manager/window_manager.h"

namespace QOZ {

class EventDispatcher : public WindowManager::Interface {
  public:
    // Events kept while no application is set, at most; later ones are
    // dropped and counted (a dispatcher that never gets a handler, as in the
    // benchmark, must not grow without end).
    static constexpr std::size_t kMaxPendingEvents = 4096;

    EventDispatcher() = default;
    ~EventDispatcher() override = default;

    void PostEvent(const KestroEvent& event) override;

    // `App` is anything with Dispatch(const KestroEvent&) (the application:
    // its overload for each event, or its "not handled" log). Held weakly.
    // Delivers what is pending, in order, before returning.
    template <typename App>
    void SetHandler(const std::shared_ptr<App>& app) {
        std::weak_ptr<App> weak = app;
        SetDelivery([weak](const KestroEvent& event) {
            const auto live = weak.lock();
            if (!live) {
                return false;
            }
            live->Dispatch(event);
            return true;
        });
    }
    // Later events are kept again.
    void ResetHandler();

    std::size_t PendingCount() const { return pending.size(); }
    uint64_t DroppedCount() const { return dropped; }

  private:
    // Returns false when the application is gone (the event is not taken).
    using Delivery = std::function<bool(const KestroEvent&)>;
    void SetDelivery(Delivery next);
    void Keep(const KestroEvent& event);

    Delivery delivery;
    std::deque<KestroEvent> pending;
    uint64_t dropped = 0;
    bool replaying = false;
};

}  // namespace QOZ
