/*
 * Tests CallableChannel alone and combined with CancelableChannel, on a BaseEngine or on a loop
 * the test drives itself. Immediate calls run inside the call on the engine thread and later when
 * made from other threads. Delayed calls are armed as libuv timers in whole milliseconds and run
 * by expiry. Further cases cover refusal when not running, dropping of pending calls on stop and
 * on synchronousPurge, and the purge's time-out when the engine is busy. The last cases cover a
 * start that fails for lack of descriptors and the state notifications a composite channel's owner
 * receives.
 */
#include "core/callable_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "core/cancelable_channel.h"
#include "logger/logger.h"
#include "testing/engine_fixtures.h"
#include "testing/log_capture.h"

namespace {

using KestroTest::DrainEngine;
using KestroTest::RunOnEngine;
using State = Channel::State;

using KestroTest::ConsoleLog;

// A complete channel made of the callable part alone.
class Callable : public CallableChannel {
  public:
    // Required because Channel declares it pure; these tests ignore notifications.
    void onChannelStateChanged(State, State) override {}
};

// A complete channel of both parts with a state byte of its own, as the
// control and media channels are built.
class CallableCancelable : public CallableChannel, public CancelableChannel {
  public:
    // The own state goes to Starting first. Since 7 ORed with any value up to 7 stays 7, the
    // parts' own changes raise no notification, and the owner sees only Stopped to Starting and
    // later Starting to Running.
    bool start(uv_loop_s* loop) override {
        setState(m_Own, State::Starting);
        // If the callable part fails, the cancelable part is never started. stop then proceeds,
        // because m_Own is Starting and not yet Stopping or Stopped.
        if (!CallableChannel::start(loop) || !CancelableChannel::start(loop)) {
            stop();
            return false;
        }
        setState(m_Own, State::Running);
        return true;
    }
    bool stop() override {
        const State own = m_Own.load();
        if (own == State::Stopping || own == State::Stopped) {
            return true;
        }
        // Stopping is 15 and contains every other value, so the parts' changes below stay hidden.
        // The composite becomes 3 only when m_Own and both parts are Stopped.
        setState(m_Own, State::Stopping);
        CallableChannel::stop();
        CancelableChannel::stop();
        setState(m_Own, State::Stopped);
        return true;
    }
    bool isRunning() override { return getChannelState() == State::Running; }
    State getChannelState() override {
        // setState in either part reaches this override through the single virtual Channel base,
        // so notifications reflect the whole channel.
        return m_Own.load() | CallableChannel::getChannelState() | CancelableChannel::getChannelState();
    }
    void onChannelStateChanged(State oldState, State newState) override {
        // A notification comes from whichever thread changed a state, so the list is guarded.
        std::lock_guard lock(m_Mutex);
        m_Changes.emplace_back(oldState, newState);
    }
    std::vector<std::pair<State, State>> changes() {
        std::lock_guard lock(m_Mutex);
        return m_Changes;
    }

  private:
    std::atomic<State> m_Own{State::Stopped};
    std::mutex m_Mutex;
    std::vector<std::pair<State, State>> m_Changes;
};

class CallableChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh engine with one running Callable per test. Its loop is fetched through a
        // LoopFunction so tests can inspect the loop's handles.
        engine = std::make_shared<BaseEngine>("callable");
        engine->start();
        channel = std::make_shared<Callable>();
        engine->Add(channel);
        ASSERT_TRUE(DrainEngine(*engine));
        ASSERT_TRUE(channel->isRunning());
        std::promise<uv_loop_s*> seen;
        engine->CallCb(std::weak_ptr<Channel>(channel),
                       BaseEngine::LoopFunction([&](uv_loop_s* l) { seen.set_value(l); }));
        // get blocks until the engine ran the function, so loop is set before any test body.
        loop = seen.get_future().get();
    }
    void TearDown() override {
        engine->stop();
        // Every test must leave no handle open once the engine stopped.
        EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
    }

    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<Callable> channel;
    uv_loop_s* loop = nullptr;
};

TEST_F(CallableChannelTest, WithoutDelayRunsAtOnceOnTheEngineThreadAndLaterFromElsewhere) {
    bool ranBeforeReturn = false;
    ASSERT_TRUE(RunOnEngine(*engine, [&] {
        bool ran = false;
        EXPECT_TRUE(channel->callFunctionAsync([&] { ran = true; }));
        // Read before RunOnEngine's function returns, so true means the call ran synchronously.
        ranBeforeReturn = ran;
    }));
    EXPECT_TRUE(ranBeforeReturn);

    std::promise<bool> onEngine;
    // From the test thread the call is queued and later runs on the engine thread.
    EXPECT_TRUE(channel->callFunctionAsync([&] { onEngine.set_value(engine->isEngineThread()); }));
    auto future = onEngine.get_future();
    ASSERT_EQ(future.wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST_F(CallableChannelTest, DelayedCallsRunByExpiryThenInPostingOrder) {
    std::vector<char> order;
    std::promise<void> last;
    ASSERT_TRUE(RunOnEngine(*engine, [&] {
        // Armed together in one pass of the loop, so their expiries compare
        // exactly.
        channel->callFunctionAsync(
            [&] {
                order.push_back('A');
                last.set_value();
            },
            30'000);
        // The microsecond delays become timers of 30, 0, 10 and 0 ms. B and D share 0 ms and run
        // in posting order, then C runs at 10 ms and A at 30 ms.
        channel->callFunctionAsync([&] { order.push_back('B'); }, 1);
        channel->callFunctionAsync([&] { order.push_back('C'); }, 10'000);
        channel->callFunctionAsync([&] { order.push_back('D'); }, 999);
    }));
    ASSERT_EQ(last.get_future().wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<char>{'B', 'D', 'C', 'A'}));
}

TEST_F(CallableChannelTest, DelaysAreArmedInWholeMilliseconds) {
    struct Case {
        std::int64_t delayUs;
        std::uint64_t timerMs;
    };
    // Truncated toward zero: 2500 µs arms 2 ms, 999 µs arms 0, and a zero or negative delay still
    // arms a 0 ms timer.
    const Case cases[] = {{2'500, 2}, {999, 0}, {1'000, 1}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delayUs);
        std::vector<std::uint64_t> armed;
        ASSERT_TRUE(RunOnEngine(*engine, [&] {
            // The timers of this part before and after the registration:
            // timers of earlier cases may still be pending.
            struct Search {
                const void* owner;
                std::map<const uv_handle_t*, std::uint64_t> found;
            };
            auto timers = [&] {
                // Only timers whose data is the CallableChannel subobject's address are counted;
                // the cast yields that address.
                Search search{static_cast<CallableChannel*>(channel.get()), {}};
                uv_walk(
                    loop,
                    [](uv_handle_t* handle, void* arg) {
                        auto* s = static_cast<Search*>(arg);
                        if (handle->type == UV_TIMER && handle->data == s->owner && !uv_is_closing(handle)) {
                            // Read right after arming, in the same pass of the loop, so due-in
                            // equals the armed timeout.
                            s->found[handle] = uv_timer_get_due_in(reinterpret_cast<uv_timer_t*>(handle));
                        }
                    },
                    &search);
                return search.found;
            };
            const auto before = timers();
            channel->RegisterDelayedCallback([] {}, c.delayUs);
            for (const auto& [handle, dueIn] : timers()) {
                if (before.count(handle) == 0) {
                    armed.push_back(dueIn);
                }
            }
        }));
        // Exactly one new timer per registration, armed with the truncated value.
        EXPECT_EQ(armed, std::vector<std::uint64_t>{c.timerMs});
        ASSERT_TRUE(DrainEngine(*engine));
    }
}

TEST_F(CallableChannelTest, RefusesCallsWhenNotRunning) {
    auto idle = std::make_shared<Callable>();
    std::atomic<int> ran{0};
    // A channel that was never started refuses, and the function never runs.
    EXPECT_FALSE(idle->callFunctionAsync([&] { ++ran; }));

    engine->Remove(channel);
    ASSERT_TRUE(DrainEngine(*engine));
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
    EXPECT_FALSE(channel->callFunctionAsync([&] { ++ran; }));
    // Delayed calls are refused as well.
    EXPECT_FALSE(channel->callFunctionAsync([&] { ++ran; }, 1000));
    ASSERT_TRUE(DrainEngine(*engine));
    EXPECT_EQ(ran, 0);
}

TEST_F(CallableChannelTest, StopDropsPendingCallsAndDisarmsTheirTimers) {
    auto sentinel = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    EXPECT_TRUE(channel->callFunctionAsync([&, sentinel] { ++ran; }, 5'000'000));
    ASSERT_TRUE(DrainEngine(*engine));
    // Two owners, the test and the armed call's copy, show that the call is held.
    EXPECT_EQ(sentinel.use_count(), 2) << "the delayed call should be armed";

    engine->Remove(channel);
    ASSERT_TRUE(DrainEngine(*engine));
    EXPECT_EQ(ran, 0);
    // The removal stopped the channel, which destroyed the pending call's closure without running
    // it.
    EXPECT_EQ(sentinel.use_count(), 1) << "a dropped call must be destroyed";

    ConsoleLog log;
    // A second stop returns true and only logs, closing nothing again.
    ASSERT_TRUE(RunOnEngine(*engine, [&] { EXPECT_TRUE(channel->stop()); }));
    EXPECT_NE(log.take().find("CallableChannel already stopped"), std::string::npos);
}

// Calls posted from another thread while the engine is busy arrive as one
// batch: they run in posting order, each once, and a call that stops the
// channel drops the rest of its batch.
TEST_F(CallableChannelTest, ABatchOfCallsRunsInOrderUntilOneStopsTheChannel) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    auto anchor = std::make_shared<KestroTest::ProbeChannel>();
    engine->CallCb(std::weak_ptr<Channel>(anchor), [&busy, released] {
        busy.set_value();
        released.wait();
    });
    // The engine is now blocked, so every call below is queued from this thread and served as one
    // batch.
    busy.get_future().wait();

    std::vector<int> order;  // engine thread only
    auto sentinel = std::make_shared<int>(0);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(channel->callFunctionAsync([&order, i] { order.push_back(i); }));
    }
    // This call stops the channel from inside the batch.
    EXPECT_TRUE(channel->callFunctionAsync([this] { channel->stop(); }));
    // Holds the sentinel, so its destruction shows the call was dropped rather than merely not yet
    // run.
    EXPECT_TRUE(channel->callFunctionAsync([&order, sentinel] { order.push_back(-1); }));
    release.set_value();
    ASSERT_TRUE(DrainEngine(*engine));
    // order is read on the engine thread, where it was written, so no second thread touches it.
    ASSERT_TRUE(RunOnEngine(*engine, [&] {
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        }
    }));
    EXPECT_EQ(sentinel.use_count(), 1) << "the call after the stop must be dropped";
    // Remove releases the already stopped channel from the engine.
    engine->Remove(channel);
    ASSERT_TRUE(DrainEngine(*engine));
}

TEST_F(CallableChannelTest, CrossThreadPurgeDropsCallsNotYetDue) {
    auto sentinel = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    EXPECT_TRUE(channel->callFunctionAsync([&, sentinel] { ++ran; }, 5'000'000));
    ASSERT_TRUE(DrainEngine(*engine));

    const auto before = std::chrono::steady_clock::now();
    channel->synchronousPurge();
    // The purge returned well within 900 ms, so the idle engine served it rather than the purge
    // timing out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900))
        << "the purge should not have waited for its time-out";
    ASSERT_TRUE(DrainEngine(*engine));
    // The 5 s call was dropped and its closure destroyed.
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_EQ(ran, 0);
    // Still running: later calls are served again.
    std::promise<void> served;
    EXPECT_TRUE(channel->callFunctionAsync([&] { served.set_value(); }));
    EXPECT_EQ(served.get_future().wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
}

TEST_F(CallableChannelTest, CrossThreadPurgeGivesUpWhileTheEngineIsBusy) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    auto anchor = std::make_shared<KestroTest::ProbeChannel>();
    engine->CallCb(std::weak_ptr<Channel>(anchor), [&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();

    // Purging from another thread while the engine is blocked; the purge must return on its own
    // time-out, before release.
    auto purged = std::async(std::launch::async, [&] { channel->synchronousPurge(); });
    EXPECT_EQ(purged.wait_for(KestroTest::kAwaitLimit), std::future_status::ready)
        << "a purge must not wait for a busy engine without limit";
    release.set_value();
    // get rethrows anything the purge threw.
    purged.get();
    ASSERT_TRUE(DrainEngine(*engine));
}

TEST(CallableChannelStart, FailsWhenItsWakeUpHandleCannotBeMade) {
    // A closed loop has no wake-up descriptor any more, so the handle needs a
    // new one, and none is left.
    EngineThreadCheck::EngineThreadScope engineThread;  // this thread drives the loop
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    // The same calls once with descriptors to spare: the undefined-behaviour
    // checker needs a pipe the first time it checks a dynamic type.
    {
        auto warmUp = std::make_shared<Callable>();
        // Started, then stopped twice; the second stop only logs, and calls are refused once
        // stopped.
        ASSERT_TRUE(warmUp->start(&loop));
        warmUp->stop();
        warmUp->stop();
        EXPECT_FALSE(warmUp->callFunctionAsync([] {}));
        // uv_run returning 0 shows that the stopped part left no active handle on the loop.
        ASSERT_EQ(uv_run(&loop, UV_RUN_DEFAULT), 0);
    }
    // Closing the loop releases its descriptors, so the next start needs new ones.
    ASSERT_EQ(uv_loop_close(&loop), 0);
    auto channel = std::make_shared<Callable>();
    bool started = true;
    {
        KestroTest::FdLimit limit(0);
        ASSERT_TRUE(limit.applied());
        // Under a zero descriptor limit the start fails.
        started = channel->start(&loop);
    }
    EXPECT_FALSE(started);
    // The failed start left the part Stopped and refusing calls.
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
    EXPECT_FALSE(channel->callFunctionAsync([] {}));
}

TEST(CallableCancelableChannel, OwnerSeesOneNotificationPerPhaseAndNoHandleIsLeft) {
    using Changes = std::vector<std::pair<State, State>>;
    auto engine = std::make_shared<BaseEngine>("composite");
    engine->start();
    auto channel = std::make_shared<CallableCancelable>();
    engine->Add(channel);
    ASSERT_TRUE(DrainEngine(*engine));
    // Only two notifications, though each part also went through Starting and Running.
    EXPECT_EQ(channel->changes(),
              (Changes{{State::Stopped, State::Starting}, {State::Starting, State::Running}}));

    std::atomic<int> ran{0};
    // A delayed call still pending when the channel is removed.
    EXPECT_TRUE(channel->callFunctionAsync([&] { ++ran; }, 5'000'000));
    ASSERT_TRUE(DrainEngine(*engine));
    engine->Remove(channel);
    ASSERT_TRUE(DrainEngine(*engine));
    // Removal adds one Running to Stopping and one Stopping to Stopped, hiding the parts' own
    // changes.
    EXPECT_EQ(channel->changes(), (Changes{{State::Stopped, State::Starting},
                                           {State::Starting, State::Running},
                                           {State::Running, State::Stopping},
                                           {State::Stopping, State::Stopped}}));
    engine->stop();
    // The removal dropped the pending call without running it.
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

}  // namespace
