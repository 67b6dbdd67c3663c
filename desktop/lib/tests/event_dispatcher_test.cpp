/*
 * Checks that EventDispatcher queues events while it has no live handler and replays them in order
 * when a handler is set. Events posted during the replay come after the backlog. The queue is
 * bounded and its drops are counted.
 */
#include "linux/event_dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace QOZ {
namespace {

// The timestamp only labels each event so the tests can check order.
KestroEvent Quit(uint64_t stamp) { return KestroEvent{KestroQuitEvents{KestroQuitEvent{QuitReason::Unknown, stamp}}}; }

uint64_t Stamp(const KestroEvent& event) {
    return std::get<KestroQuitEvent>(std::get<KestroQuitEvents>(event)).timestamp;
}

// Stands in for the application: records what it is handed.
struct RecordingApp {
    // Records the stamp first, then runs the optional callback, which may post again.
    void Dispatch(const KestroEvent& event) {
        seen.push_back(Stamp(event));
        if (onDispatch) {
            onDispatch(event);
        }
    }
    std::vector<uint64_t> seen;
    std::function<void(const KestroEvent&)> onDispatch;
};

TEST(EventDispatcher, EventsQueuedBeforeAHandlerArriveFirstAndInOrder) {
    EventDispatcher dispatcher;
    dispatcher.PostEvent(Quit(1));
    dispatcher.PostEvent(Quit(2));
    auto app = std::make_shared<RecordingApp>();
    // An event posted while the backlog is replayed comes after it.
    app->onDispatch = [&](const KestroEvent& event) {
        if (Stamp(event) == 1) {
            // Posted from inside the replay, this event must come after the backlog that is still
            // queued.
            dispatcher.PostEvent(Quit(3));
        }
    };
    dispatcher.SetHandler(app);
    dispatcher.PostEvent(Quit(4));
    EXPECT_EQ(app->seen, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(dispatcher.PendingCount(), 0u);
}

TEST(EventDispatcher, ResetOrAGoneApplicationQueuesAgain) {
    EventDispatcher dispatcher;
    auto app = std::make_shared<RecordingApp>();
    dispatcher.SetHandler(app);
    // After a reset, events are queued again rather than handed to the old handler.
    dispatcher.ResetHandler();
    dispatcher.PostEvent(Quit(1));
    EXPECT_TRUE(app->seen.empty());
    dispatcher.SetHandler(app);
    EXPECT_EQ(app->seen, (std::vector<uint64_t>{1}));
    // Releasing the only owner leaves the dispatcher with no handler, so the next event is queued.
    app.reset();
    dispatcher.PostEvent(Quit(2));
    EXPECT_EQ(dispatcher.PendingCount(), 1u);
    auto next = std::make_shared<RecordingApp>();
    dispatcher.SetHandler(next);
    EXPECT_EQ(next->seen, (std::vector<uint64_t>{2}));
}

TEST(EventDispatcher, WithoutAHandlerTheQueueIsBoundedAndDropsAreCounted) {
    EventDispatcher dispatcher;
    // Five events past the limit are posted; the newest five are dropped and the oldest kept, as
    // the front and back checks show.
    for (std::size_t i = 0; i < EventDispatcher::kMaxPendingEvents + 5; ++i) {
        dispatcher.PostEvent(Quit(i));
    }
    EXPECT_EQ(dispatcher.PendingCount(), EventDispatcher::kMaxPendingEvents);
    EXPECT_EQ(dispatcher.DroppedCount(), 5u);
    auto app = std::make_shared<RecordingApp>();
    dispatcher.SetHandler(app);
    ASSERT_EQ(app->seen.size(), EventDispatcher::kMaxPendingEvents);
    EXPECT_EQ(app->seen.front(), 0u);
    EXPECT_EQ(app->seen.back(), EventDispatcher::kMaxPendingEvents - 1);
}

}  // namespace
}  // namespace QOZ
