/*
 * Tests the event queue of EventLoopAbstract through ManualEventLoop, which runs nothing until the
 * test calls RunPending, so every delivery point is explicit. Each event is numbered through the
 * bitrate of a KestroAppSetBitrateEvent, so its order and uniqueness can be read back. The cases
 * cover keeping events before any handler exists and replaying them, the bound on kept events,
 * refusal while tasks are not accepted, completion reporting when events are dropped or the loop
 * is destroyed, exceptions from handlers, and concurrent producers. The console fallback is
 * switched on for each test so log lines can be captured from stdout.
 */
#include "events/event_loop_abstract.h"

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/manual_event_loop.h"
#include "logger/logger.h"

namespace {

// The bitrate carries a sequence number, so that order and uniqueness can be
// read back from what the handler saw.
KestroEvent Numbered(uint32_t n) {
    // The number goes into the bitrate, and the completion handle is left empty.
    return MakeKestroEvent(KestroAppSetBitrateEvent{n, {}});
}

uint32_t NumberOf(const KestroEvent& event) {
    // This throws std::bad_variant_access for any event that is not a bitrate event, so it is
    // called only on numbered events.
    return std::get<KestroAppSetBitrateEvent>(std::get<KestroAppEvents>(event)).bitrate;
}

struct Recorder {
    std::vector<uint32_t> seen;
    EventHandlerFn Handler() {
        // The handler captures this, so the Recorder must outlive every RunPending that can
        // deliver to it.
        return [this](const KestroEvent& event) { seen.push_back(NumberOf(event)); };
    }
};

class EventQueue : public testing::Test {
  protected:
    void SetUp() override { Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true); }
    void TearDown() override { Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false); }
};

TEST_F(EventQueue, KeptEventsReplayInOrderOnFirstRegistration) {
    ManualEventLoop loop;
    testing::internal::CaptureStdout();
    // False means the event was kept, not handed to the loop; once a handler exists the same call
    // returns true.
    EXPECT_FALSE(loop.PostEvent(Numbered(1)));
    EXPECT_FALSE(loop.PostEvent(MakeKestroEvent(KestroWindowWakeupEvent{})));
    const std::string out = testing::internal::GetCapturedStdout();
    // The log shows the group index: 0 for the App group, 25 for windows.
    EXPECT_NE(
        out.find("No handler is registered, so the event 0 is kept to be played later when registering a "
                 "handler"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("the event 25 is kept"), std::string::npos) << out;
    EXPECT_FALSE(loop.PostEvent(Numbered(2)));
    // The three kept events are the two numbered ones and the window wakeup.
    EXPECT_EQ(loop.KeptEventCount(), 3u);

    std::vector<std::size_t> groups;
    std::vector<uint32_t> numbers;
    loop.RegisterEventHandler([&](const KestroEvent& event) {
        groups.push_back(event.index());
        if (event.index() == 0) {
            numbers.push_back(NumberOf(event));
        }
    });
    EXPECT_EQ(loop.KeptEventCount(), 0u);
    EXPECT_TRUE(groups.empty()) << "delivery happens on the loop, not inside registration";
    EXPECT_TRUE(loop.PostEvent(Numbered(3)));
    loop.RunPending();
    // The replay keeps the posting order, with group 25 in second place, and the event posted
    // after registration follows the kept ones.
    EXPECT_EQ(groups, (std::vector<std::size_t>{0, 25, 0, 0}));
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(EventQueue, EmptyHandlerKeepsEventsKept) {
    ManualEventLoop loop;
    testing::internal::CaptureStdout();
    loop.PostEvent(Numbered(1));
    // An empty handler counts as no handler, so nothing is queued and both events stay kept.
    loop.RegisterEventHandler(EventHandlerFn{});
    loop.PostEvent(Numbered(2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(loop.RunPending(), 0u);
    EXPECT_EQ(loop.KeptEventCount(), 2u);
}

TEST_F(EventQueue, ReplacedHandlerStillServesEventsAlreadyHandedOver) {
    ManualEventLoop loop;
    Recorder first;
    Recorder second;
    loop.RegisterEventHandler(first.Handler());
    loop.PostEvent(Numbered(1));
    // Event 1 was handed over while the first handler was bound, so it still goes to that handler
    // even though it is replaced before RunPending.
    loop.RegisterEventHandler(second.Handler());
    loop.PostEvent(Numbered(2));
    loop.RunPending();
    EXPECT_EQ(first.seen, (std::vector<uint32_t>{1}));
    EXPECT_EQ(second.seen, (std::vector<uint32_t>{2}));
}

TEST_F(EventQueue, UnregisterKeepsAgainUntilNextRegistration) {
    ManualEventLoop loop;
    Recorder recorder;
    loop.RegisterEventHandler(recorder.Handler());
    loop.PostEvent(Numbered(1));
    loop.UnregisterEventHandler();
    testing::internal::CaptureStdout();
    // After unregistering, posting keeps the event again until the next registration replays it.
    EXPECT_FALSE(loop.PostEvent(Numbered(2)));
    testing::internal::GetCapturedStdout();
    loop.RunPending();
    EXPECT_EQ(recorder.seen, (std::vector<uint32_t>{1}));  // handed over before unregistering
    loop.RegisterEventHandler(recorder.Handler());
    loop.RunPending();
    EXPECT_EQ(recorder.seen, (std::vector<uint32_t>{1, 2}));
}

TEST_F(EventQueue, EventPostedByHandlerRunsAfterItReturns) {
    ManualEventLoop loop;
    std::vector<std::string> trace;
    loop.RegisterEventHandler([&](const KestroEvent& event) {
        const uint32_t n = NumberOf(event);
        trace.push_back("begin " + std::to_string(n));
        if (n == 1) {
            // The nested post queues a task at the back, so the handler is never re-entered.
            loop.PostEvent(Numbered(2));
        }
        trace.push_back("end " + std::to_string(n));
    });
    loop.PostEvent(Numbered(1));
    loop.RunPending();
    EXPECT_EQ(trace, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2"}));
}

TEST_F(EventQueue, RefusedTaskDropsTheEventAndReportsItsCompletion) {
    ManualEventLoop loop;
    Recorder recorder;
    loop.RegisterEventHandler(recorder.Handler());
    loop.SetAcceptingTasks(false);
    std::vector<int32_t> results;
    {
        KestroAppSetBitrateEvent event{
            7, QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); })};
        // The refused event is dropped, not kept, and its completion reports kDroppedResult as
        // soon as the event is destroyed.
        EXPECT_FALSE(loop.PostEvent(MakeKestroEvent(std::move(event))));
    }
    loop.SetAcceptingTasks(true);
    loop.RunPending();
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(results, (std::vector<int32_t>{QOZ::CompletionHandle::kDroppedResult}));
}

TEST_F(EventQueue, PostingIfHandledNeverKeeps) {
    ManualEventLoop loop;
    // Without a handler, this call neither keeps nor delivers the event.
    EXPECT_FALSE(loop.PostEventIfHandled(Numbered(1)));
    EXPECT_EQ(loop.KeptEventCount(), 0u);
    Recorder recorder;
    loop.RegisterEventHandler(recorder.Handler());
    loop.RunPending();
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_TRUE(loop.PostEventIfHandled(Numbered(2)));
    loop.SetAcceptingTasks(false);
    // A refused task also makes this call return false, so event 3 never arrives.
    EXPECT_FALSE(loop.PostEventIfHandled(Numbered(3)));
    loop.SetAcceptingTasks(true);
    loop.RunPending();
    EXPECT_EQ(recorder.seen, std::vector<uint32_t>{2});
}

TEST_F(EventQueue, KeptQueueIsBounded) {
    // With a bound of 3 and five posts, events 4 and 5 are dropped. Only the first drop is logged
    // with its count; later drops are only counted.
    ManualEventLoop loop(/*maxKeptEvents=*/3);
    testing::internal::CaptureStdout();
    int dropped = 0;
    for (uint32_t n = 1; n <= 5; ++n) {
        KestroAppSetBitrateEvent event{n, QOZ::CompletionHandle::FromFunction([&](int32_t) { ++dropped; })};
        EXPECT_FALSE(loop.PostEvent(MakeKestroEvent(std::move(event))));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loop.KeptEventCount(), 3u);
    EXPECT_EQ(loop.DroppedEventCount(), 2u);
    EXPECT_EQ(dropped, 2) << "the refused events report their completion at once";
    EXPECT_NE(out.find("3 events are already kept, so the event 0 is dropped (1 dropped so far)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("(2 dropped so far)"), std::string::npos)
        << "drops after the first are counted, not logged";
    Recorder recorder;
    loop.RegisterEventHandler(recorder.Handler());
    loop.RunPending();
    // The kept events are the oldest ones, 1 to 3, so the bound turns away newcomers rather than
    // evicting old events.
    EXPECT_EQ(recorder.seen, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(EventQueue, DestroyingTheLoopReportsKeptCompletions) {
    std::vector<int32_t> results;
    {
        ManualEventLoop loop;
        testing::internal::CaptureStdout();
        // With no handler registered, the event is kept, and destroying the loop reports its
        // completion as dropped.
        loop.PostEvent(MakeKestroEvent(KestroAppShutdownEvent{
            QOZ::CompletionHandle::FromFunction([&](int32_t r) { results.push_back(r); })}));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(results.empty());
    }
    EXPECT_EQ(results, (std::vector<int32_t>{QOZ::CompletionHandle::kDroppedResult}));
}

TEST_F(EventQueue, ThrowingHandlerIsContainedAtTheLoopBoundary) {
    ManualEventLoop loop;
    std::vector<uint32_t> seen;
    loop.RegisterEventHandler([&](const KestroEvent& event) {
        seen.push_back(NumberOf(event));
        if (NumberOf(event) == 1) {
            throw std::runtime_error("handler failure");
        }
    });
    loop.PostEvent(Numbered(1));
    loop.PostEvent(Numbered(2));
    testing::internal::CaptureStdout();
    // The exception is caught at the loop boundary and logged with the group index and message,
    // and event 2 is still delivered.
    EXPECT_NO_THROW(loop.RunPending());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
    EXPECT_NE(out.find("Event handler threw for event 0: handler failure"), std::string::npos) << out;
}

// Several producers post while the handler is registered midway; each
// event arrives exactly once and each producer's events keep their order.
// Built once with ThreadSanitizer as well.
TEST_F(EventQueue, ConcurrentProducersWithRegistrationMidway) {
    // Logging is switched off before any post, since every kept event would log a line.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);  // thousands of "kept" lines
    constexpr uint32_t kProducers = 6;
    constexpr uint32_t kPerProducer = 2000;
    // The bound equals the total number of events, so none can be dropped while waiting for a
    // handler.
    ManualEventLoop loop(kProducers * kPerProducer);
    std::map<uint32_t, std::vector<uint32_t>> perProducer;
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            started.fetch_add(1);
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                loop.PostEvent(Numbered(p * kPerProducer + i));
            }
            finished.fetch_add(1);
        });
    }
    // Registration waits until every producer has started, so it happens while events are being
    // posted.
    while (started.load() < kProducers) {
        std::this_thread::yield();
    }
    // This thread plays the loop: the handler only runs here, so the map
    // needs no lock. It drains while the producers are still posting.
    loop.RegisterEventHandler([&](const KestroEvent& event) {
        const uint32_t n = NumberOf(event);
        // Example: n = 4003 gives producer 2 and index 3.
        perProducer[n / kPerProducer].push_back(n % kPerProducer);
    });
    while (finished.load() < kProducers) {
        loop.RunPending();
    }
    for (auto& t : producers) {
        t.join();
    }
    // This last drain catches tasks posted after the final pass of the loop above.
    loop.RunPending();
    ASSERT_EQ(perProducer.size(), kProducers);
    for (const auto& [producer, sequence] : perProducer) {
        ASSERT_EQ(sequence.size(), kPerProducer) << "producer " << producer;
        for (uint32_t i = 0; i < kPerProducer; ++i) {
            ASSERT_EQ(sequence[i], i) << "producer " << producer;
        }
    }
    EXPECT_EQ(loop.KeptEventCount(), 0u);
}

// The handler comes and goes while producers post (start-up, a front end
// that re-registers): kept and handed-over events still arrive once each,
// in each producer's order.
TEST_F(EventQueue, ConcurrentProducersWhileHandlerComesAndGoes) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kPerProducer = 1500;
    ManualEventLoop loop(kProducers * kPerProducer);
    std::map<uint32_t, std::vector<uint32_t>> perProducer;
    const EventHandlerFn handler = [&](const KestroEvent& event) {
        const uint32_t n = NumberOf(event);
        perProducer[n / kPerProducer].push_back(n % kPerProducer);
    };
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                loop.PostEvent(Numbered(p * kPerProducer + i));
            }
            finished.fetch_add(1);
        });
    }
    bool registered = false;
    while (finished.load() < kProducers) {
        if (registered) {
            // Alternating on every pass makes the events switch between being kept and being
            // handed over throughout production.
            loop.UnregisterEventHandler();
        } else {
            loop.RegisterEventHandler(handler);
        }
        registered = !registered;
        loop.RunPending();
    }
    for (auto& t : producers) {
        t.join();
    }
    // The final registration replays whatever was kept during the last unregistered pass.
    loop.RegisterEventHandler(handler);
    loop.RunPending();
    ASSERT_EQ(perProducer.size(), kProducers);
    for (const auto& [producer, sequence] : perProducer) {
        ASSERT_EQ(sequence.size(), kPerProducer) << "producer " << producer;
        for (uint32_t i = 0; i < kPerProducer; ++i) {
            ASSERT_EQ(sequence[i], i) << "producer " << producer;
        }
    }
    EXPECT_EQ(loop.KeptEventCount(), 0u);
    // No event is dropped, because the bound equals the total number posted.
    EXPECT_EQ(loop.DroppedEventCount(), 0u);
}

}  // namespace
