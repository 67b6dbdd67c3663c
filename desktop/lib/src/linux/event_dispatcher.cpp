#include "linux/event_dispatcher.h"

namespace QOZ {

void EventDispatcher::Keep(const KestroEvent& event) {
    if (pending.size() >= kMaxPendingEvents) {
        ++dropped;
        return;
    }
    pending.push_back(event);
}

void EventDispatcher::PostEvent(const KestroEvent& event) {
    // While the backlog is replayed, a new event waits behind it.
    if (!replaying && delivery) {
        // A copy: the handler may reset or replace the delivery while it runs.
        const Delivery current = delivery;
        if (current(event)) {
            return;
        }
    }
    Keep(event);
}

void EventDispatcher::SetDelivery(Delivery next) {
    delivery = std::move(next);
    replaying = true;
    while (!pending.empty() && delivery) {
        // Taken off the queue first: a handler that posts again appends
        // behind the remaining ones.
        KestroEvent event = std::move(pending.front());
        pending.pop_front();
        const Delivery current = delivery;
        if (!current(event)) {
            pending.push_front(std::move(event));
            break;
        }
    }
    replaying = false;
}

void EventDispatcher::ResetHandler() { delivery = nullptr; }

}  // namespace QOZ
