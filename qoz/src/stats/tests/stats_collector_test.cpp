/*
 * Tests StatsCollector's lifecycle and consumer registry, mostly with manual ticks.
 * CountingConsumer records each consumeStats call and the calling thread's nice value under its
 * mutex, then signals a condition variable. The tests wait on that variable with a time limit, so
 * a missing call fails the test instead of hanging it. Registrations are applied on the
 * collector's own loop, so TickUntil keeps ticking until the consumer has been reached. The cases
 * cover repeated start and stop, null, duplicate and unknown consumers, the last consume on
 * removal and stop, concurrent registration, destruction and timer ticks.
 */
#include "stats/stats_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors/kestro_error_codes.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using QOZ::StatsCollector;

// Counts its calls; the test awaits a count.
class CountingConsumer : public QOZ::StatsConsumer {
  public:
    void consumeStats() override {
        std::lock_guard lock(mutex);
        ++calls;
        // Passing the raw thread id from the gettid syscall to getpriority reads the nice value of
        // the collector's thread rather than the process's.
        nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        changed.notify_all();
    }
    bool awaitCalls(int count) {
        std::unique_lock lock(mutex);
        // Returns false when the await limit passes before `count` calls have arrived.
        return changed.wait_for(lock, KestroTest::AwaitLimit(), [&] { return calls >= count; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int nice = 0;
};

StatsCollector::Options Manual() {
    StatsCollector::Options options;
    options.manualTick = true;
    return options;
}

// Ticks until the consumer has been called `count` times in all: a tick sent
// before a queued registration is applied may find no consumer yet.
void TickUntil(StatsCollector& collector, CountingConsumer& consumer, int count) {
    // The deadline bounds the loop, so a consumer that is never reached ends in the failed
    // assertion below rather than an endless loop.
    auto deadline = std::chrono::steady_clock::now() + KestroTest::AwaitLimit();
    while (consumer.count() < count && std::chrono::steady_clock::now() < deadline) {
        collector.tick();
        std::unique_lock lock(consumer.mutex);
        // The short wait gives a queued registration time to be applied before the next tick is
        // sent.
        consumer.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return consumer.calls >= count; });
    }
    ASSERT_GE(consumer.count(), count);
}

TEST(StatsCollectorTest, TicksReachConsumersAtTheLowestPriority) {
    StatsCollector collector(Manual());
    ASSERT_EQ(collector.start(), 0);
    auto consumer = std::make_shared<CountingConsumer>();
    ASSERT_EQ(collector.addConsumer(consumer), 0);
    TickUntil(collector, *consumer, 1);
    // 19 is the largest nice value, the lowest scheduling priority, so this checks that consumers
    // run at the bottom priority.
    EXPECT_EQ(consumer->nice, 19);
    EXPECT_EQ(collector.stop(), 0);
}

TEST(StatsCollectorTest, StartAndStopTwice) {
    StatsCollector collector(Manual());
    ASSERT_EQ(collector.start(), 0);
    // A second start still returns 0 and only logs that the collector is running.
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(collector.start(), 0); });
    EXPECT_TRUE(KestroTest::Contains(log, "Already running"));
    EXPECT_EQ(collector.stop(), 0);
    log = KestroTest::CaptureLog([&] { EXPECT_EQ(collector.stop(), 0); });
    EXPECT_TRUE(KestroTest::Contains(log, "Stop asked but not running"));
    // A stopped collector starts again.
    ASSERT_EQ(collector.start(), 0);
    EXPECT_EQ(collector.stop(), 0);
}

TEST(StatsCollectorTest, NullConsumers) {
    StatsCollector collector(Manual());
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(collector.addConsumer(nullptr), POINTER_NULL); });
    EXPECT_TRUE(KestroTest::Contains(log, "Trying to add a null consumer"));
    EXPECT_EQ(collector.removeConsumer(nullptr), POINTER_NULL);
}

TEST(StatsCollectorTest, RemovalAndStopConsumeOneLastTime) {
    StatsCollector collector(Manual());
    ASSERT_EQ(collector.start(), 0);
    auto removed = std::make_shared<CountingConsumer>();
    auto kept = std::make_shared<CountingConsumer>();
    collector.addConsumer(removed);
    collector.addConsumer(kept);
    TickUntil(collector, *kept, 1);
    // Read only after `kept` has been reached, so both consumers are registered and removal must
    // add exactly one call to this figure.
    int before = removed->count();
    collector.removeConsumer(removed);
    ASSERT_TRUE(removed->awaitCalls(before + 1));
    int keptBefore = kept->count();
    std::string log = KestroTest::CaptureLog([&] { collector.stop(); });
    // Only `kept` remains registered at stop, hence one active client in the stop log.
    EXPECT_TRUE(KestroTest::Contains(log, "StatsCollector::onStopCb() (1 active clients)"));
    EXPECT_EQ(kept->count(), keptBefore + 1);
    EXPECT_EQ(removed->count(), before + 1);
}

TEST(StatsCollectorTest, DuplicateAndUnknownRegistrationsAreLogged) {
    StatsCollector collector(Manual());
    auto consumer = std::make_shared<CountingConsumer>();
    // Queued before start: applied once the collector runs.
    collector.addConsumer(consumer);
    // The duplicate is queued too; the warning is expected once the queue is applied after start.
    collector.addConsumer(consumer);
    std::string log = KestroTest::CaptureLog([&] {
        ASSERT_EQ(collector.start(), 0);
        TickUntil(collector, *consumer, 1);
        auto stranger = std::make_shared<CountingConsumer>();
        collector.removeConsumer(stranger);
        collector.addConsumer(stranger);  // wakes the loop again
        TickUntil(collector, *stranger, 1);
        collector.stop();
    });
    EXPECT_TRUE(KestroTest::Contains(log, "Trying to register an existing consumer"));
    EXPECT_TRUE(KestroTest::Contains(log, "Trying to remove a non existing consumer"));
}

// Registrations from two producer threads while ticks run.
TEST(StatsCollectorTest, ConcurrentRegistrations) {
    StatsCollector collector(Manual());
    ASSERT_EQ(collector.start(), 0);
    std::vector<std::shared_ptr<CountingConsumer>> consumers;
    for (int i = 0; i < 40; ++i) consumers.push_back(std::make_shared<CountingConsumer>());
    auto producer = [&](int from) {
        for (int i = from; i < from + 20; ++i) {
            collector.addConsumer(consumers[i]);
            collector.tick();
            // The even consumers get their one call through removal; the odd ones stay registered
            // and get theirs at stop.
            if (i % 2 == 0) collector.removeConsumer(consumers[i]);
        }
    };
    std::thread a(producer, 0);
    std::thread b(producer, 20);
    a.join();
    b.join();
    collector.stop();
    for (int i = 0; i < 40; ++i) {
        // Every consumer was consumed at least once: at removal or at stop.
        EXPECT_GE(consumers[i]->count(), 1) << i;
    }
}

TEST(StatsCollectorTest, DestroyingARunningCollectorStopsIt) {
    auto consumer = std::make_shared<CountingConsumer>();
    {
        StatsCollector collector(Manual());
        ASSERT_EQ(collector.start(), 0);
        collector.addConsumer(consumer);
        TickUntil(collector, *consumer, 1);
    }
    EXPECT_GE(consumer->count(), 2);  // the tick and the last one at stop
    // A use count of 1 shows the destroyed collector no longer holds a reference to the consumer.
    EXPECT_EQ(consumer.use_count(), 1);
}

TEST(StatsCollectorTest, TimerTicksOnItsPeriod) {
    StatsCollector::Options options;
    options.period = std::chrono::milliseconds(10);
    StatsCollector collector(options);
    ASSERT_EQ(collector.start(), 0);
    auto consumer = std::make_shared<CountingConsumer>();
    collector.addConsumer(consumer);
    // No manual tick is sent here, so three calls can only come from the 10 ms timer.
    EXPECT_TRUE(consumer->awaitCalls(3));
    collector.stop();
}

}  // namespace
