/*
 * Tests BaseEngine through probe channels. It checks that channels start and stop on the engine
 * thread, and that pending Add, Remove and posted functions are served in request order and only
 * for live channels. It also checks that shutdown stops running channels, force-closes handles
 * they left open and runs nothing queued during it. Several tests block the engine thread with a
 * function on an anchor channel so that requests pile up, then use DrainEngine and the probes'
 * wait helpers before checking counts. Lifecycle tests cover restart, stop without start,
 * destruction without stop, a start that fails for lack of descriptors, and the thread name of
 * HighPriorityEngine.
 */
#include "core/base_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancelable_channel.h"
#include "core/high_priority_engine.h"
#include "logger/logger.h"
#include "testing/engine_fixtures.h"

namespace {

using KestroTest::DrainEngine;
using KestroTest::ProbeChannel;
using KestroTest::RunOnEngine;

// Records the engine thread's id as it starts.
class RecordingEngine : public BaseEngine {
  public:
    using BaseEngine::BaseEngine;
    // Stopping here, before the members go, keeps the engine thread from outliving m_ThreadId and
    // this override.
    ~RecordingEngine() override { stop(); }
    std::thread::id threadId() const { return m_ThreadId.load(); }

  protected:
    void onThreadStart() override { m_ThreadId = std::this_thread::get_id(); }

  private:
    // Written on the engine thread and read from the test thread, hence the atomic.
    std::atomic<std::thread::id> m_ThreadId{};
};

// A channel that opens a timer on the engine loop and, unless told to behave,
// leaves it open when stopped.
class LeakyChannel : public ProbeChannel {
  public:
    explicit LeakyChannel(bool closeOnStop) : m_CloseOnStop(closeOnStop) {}
    bool start(uv_loop_s* loop) override {
        uv_timer_init(loop, &m_Timer);
        return ProbeChannel::start(loop);
    }
    bool stop() override {
        // With closeOnStop false the timer stays open after stop, and the engine's shutdown has to
        // force-close it.
        if (m_CloseOnStop) {
            uv_close(reinterpret_cast<uv_handle_t*>(&m_Timer), nullptr);
        }
        return ProbeChannel::stop();
    }

  private:
    bool m_CloseOnStop;
    uv_timer_t m_Timer{};
};

class BaseEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test gets a running engine. TearDown stops it again, which is harmless after a
        // test's own stop, as FunctionsPostedAfterStopNeverRun shows.
        engine = std::make_shared<RecordingEngine>("test engine");
        engine->start();
        ASSERT_TRUE(engine->isStarted());
    }
    void TearDown() override {
        if (engine) {
            engine->stop();
        }
    }

    std::shared_ptr<RecordingEngine> engine;
};

TEST_F(BaseEngineTest, StartsAddedChannelsAndStopsRemovedOnesOnTheEngineThread) {
    auto a = std::make_shared<ProbeChannel>();
    auto b = std::make_shared<ProbeChannel>();
    EXPECT_TRUE(engine->Add(Engine::ChannelList{a, b}));
    ASSERT_TRUE(a->waitForStarts(1));
    ASSERT_TRUE(b->waitForStarts(1));
    // Start ran on the engine's thread, not on the test thread that called Add.
    EXPECT_EQ(a->startThread(), engine->threadId());
    EXPECT_NE(a->loop(), nullptr);

    std::weak_ptr<Channel> weakA = a;
    EXPECT_TRUE(engine->Remove(a));
    ASSERT_TRUE(a->waitForStops(1));
    EXPECT_EQ(a->stopThread(), engine->threadId());
    // Drained before the last test reference is dropped, so the expiry check shows whether the
    // engine still holds one.
    ASSERT_TRUE(DrainEngine(*engine));
    a.reset();
    EXPECT_TRUE(weakA.expired()) << "the engine kept a removed channel";
    // Removing a leaves b running.
    EXPECT_EQ(b->stops(), 0);
}

TEST_F(BaseEngineTest, AddOnTheEngineThreadStartsBeforeReturning) {
    auto channel = std::make_shared<ProbeChannel>();
    int startsSeenOnReturn = -1;
    ASSERT_TRUE(RunOnEngine(*engine, [&] {
        engine->Add(channel);
        // Read inside the same engine-thread call, so 1 proves Add started the channel before
        // returning.
        startsSeenOnReturn = channel->starts();
    }));
    EXPECT_EQ(startsSeenOnReturn, 1);
}

TEST_F(BaseEngineTest, AddingAChannelDoesNotRestartOnesTheirOwnerStopped) {
    auto stoppedByOwner = std::make_shared<ProbeChannel>();
    engine->Add(stoppedByOwner);
    ASSERT_TRUE(stoppedByOwner->waitForStarts(1));
    // markStopped runs on the engine thread, so the channel becomes Stopped while it is still
    // hosted.
    ASSERT_TRUE(RunOnEngine(*engine, [&] { stoppedByOwner->markStopped(); }));

    auto newcomer = std::make_shared<ProbeChannel>();
    engine->Add(newcomer);
    ASSERT_TRUE(newcomer->waitForStarts(1));
    ASSERT_TRUE(DrainEngine(*engine));
    // Still 1: adding a newcomer does not start other hosted channels that are Stopped.
    EXPECT_EQ(stoppedByOwner->starts(), 1);
}

TEST_F(BaseEngineTest, AddingAHostedStoppedChannelAgainStartsItOnce) {
    auto channel = std::make_shared<ProbeChannel>();
    engine->Add(channel);
    ASSERT_TRUE(channel->waitForStarts(1));
    ASSERT_TRUE(RunOnEngine(*engine, [&] { channel->markStopped(); }));
    // Adding a hosted Stopped channel starts it again instead of hosting it twice.
    engine->Add(channel);
    ASSERT_TRUE(channel->waitForStarts(2));
    // Hosted once: a single removal lets it go.
    std::weak_ptr<Channel> weak = channel;
    engine->Remove(channel);
    ASSERT_TRUE(channel->waitForStops(1));
    ASSERT_TRUE(DrainEngine(*engine));
    channel.reset();
    EXPECT_TRUE(weak.expired());
}

// Add and Remove handed over while the engine thread is busy, so that both
// are still pending when the loop serves them.
TEST_F(BaseEngineTest, PendingRequestsAreServedInTheOrderTheyWereMade) {
    struct Case {
        const char* name;
        std::vector<char> operations;  // 'A' add, 'R' remove
        bool hostedAtEnd;
    };
    const Case cases[] = {
        {"remove cancels a pending add", {'A', 'R'}, false},
        {"add after remove wins", {'A', 'R', 'A'}, true},
        {"remove of a channel never added", {'R'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = std::make_shared<ProbeChannel>();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> blocked;
        auto anchor = std::make_shared<ProbeChannel>();
        // The anchor's function holds the engine thread until release, so every operation below is
        // queued before any is served.
        engine->CallCb(std::weak_ptr<Channel>(anchor), [&blocked, released] {
            blocked.set_value();
            released.wait();
        });
        // Waiting until the function runs ensures the engine is busy before any request is made.
        blocked.get_future().wait();
        for (char op : c.operations) {
            if (op == 'A') {
                engine->Add(channel);
            } else {
                engine->Remove(channel);
            }
        }
        release.set_value();
        // For A R A the last add wins and the channel runs once. For A R the remove cancels the
        // add before any start, and a lone R does nothing.
        ASSERT_TRUE(DrainEngine(*engine));
        if (c.hostedAtEnd) {
            EXPECT_EQ(channel->starts(), 1);
            EXPECT_EQ(channel->getChannelState(), Channel::State::Running);
            engine->Remove(channel);
            ASSERT_TRUE(channel->waitForStops(1));
        } else {
            EXPECT_EQ(channel->starts(), 0);
            EXPECT_EQ(channel->stops(), 0);
            std::weak_ptr<Channel> weak = channel;
            channel.reset();
            EXPECT_TRUE(weak.expired()) << "the engine kept a channel whose add was cancelled";
        }
    }
}

TEST_F(BaseEngineTest, PostedFunctionsRunOnlyWhileTheirChannelLives) {
    std::atomic<int> ran{0};
    // Never ran: the weak pointer was empty from the start.
    engine->CallCb(std::weak_ptr<Channel>(), [&] { ++ran; });
    // Dropped: its channel is gone before its turn.
    {
        auto gone = std::make_shared<ProbeChannel>();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto anchor = std::make_shared<ProbeChannel>();
        // Blocks the engine until release, so the next function is still queued when gone is
        // reset.
        engine->CallCb(std::weak_ptr<Channel>(anchor), [released] { released.wait(); });
        engine->CallCb(std::weak_ptr<Channel>(gone), [&] { ++ran; });
        gone.reset();
        release.set_value();
    }
    // An empty function is dropped too.
    auto alive = std::make_shared<ProbeChannel>();
    engine->CallCb(std::weak_ptr<Channel>(alive), BaseEngine::Function{});
    ASSERT_TRUE(DrainEngine(*engine));
    EXPECT_EQ(ran, 0);

    std::thread::id ranOn;
    engine->CallCb(std::weak_ptr<Channel>(alive), [&] {
        ranOn = std::this_thread::get_id();
        ++ran;
    });
    ASSERT_TRUE(DrainEngine(*engine));
    EXPECT_EQ(ran, 1);
    // The function that does run runs on the engine thread.
    EXPECT_EQ(ranOn, engine->threadId());
}

TEST_F(BaseEngineTest, PostingOnTheEngineThreadRunsAtOnceAndInOrder) {
    auto channel = std::make_shared<ProbeChannel>();
    std::vector<int> order;
    ASSERT_TRUE(RunOnEngine(*engine, [&] {
        engine->CallCb(std::weak_ptr<Channel>(channel), [&] {
            order.push_back(1);
            // A function that posts again has the new one run inside its call.
            engine->CallCb(std::weak_ptr<Channel>(channel), [&] { order.push_back(2); });
            order.push_back(3);
        });
        order.push_back(4);
    }));
    // The nested post ran between 1 and 3, and the whole outer function ran before 4.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(BaseEngineTest, LoopFunctionsReceiveTheEngineLoop) {
    auto channel = std::make_shared<ProbeChannel>();
    engine->Add(channel);
    ASSERT_TRUE(channel->waitForStarts(1));
    std::promise<uv_loop_s*> seen;
    engine->CallCb(std::weak_ptr<Channel>(channel),
                   BaseEngine::LoopFunction([&](uv_loop_s* loop) { seen.set_value(loop); }));
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(KestroTest::kAwaitLimit), std::future_status::ready);
    // The loop handed over is the one the channel was started on.
    EXPECT_EQ(future.get(), channel->loop());
}

TEST_F(BaseEngineTest, ShutdownStopsOnlyRunningChannelsAndReleasesAll) {
    auto running = std::make_shared<ProbeChannel>();
    auto failed = std::make_shared<ProbeChannel>();
    // This probe's start returns false, so the channel never counts as running.
    failed->setFailStart(true);
    engine->Add(Engine::ChannelList{running, failed});
    ASSERT_TRUE(running->waitForStarts(1));
    ASSERT_TRUE(failed->waitForStarts(1));
    std::weak_ptr<Channel> weakRunning = running;
    std::weak_ptr<Channel> weakFailed = failed;

    engine->stop();
    EXPECT_FALSE(engine->isStarted());
    EXPECT_EQ(running->stops(), 1);
    EXPECT_EQ(running->stopThread(), engine->threadId());
    // A channel whose start failed gets no stop call at shutdown.
    EXPECT_EQ(failed->stops(), 0);
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
    running.reset();
    failed.reset();
    // Stop releases every hosted channel, started or not.
    EXPECT_TRUE(weakRunning.expired());
    EXPECT_TRUE(weakFailed.expired());
}

TEST_F(BaseEngineTest, ShutdownForceClosesHandlesThatChannelsLeftOpen) {
    struct Case {
        bool closeOnStop;
        std::size_t forced;
    };
    // A channel that closes its timer needs no forced close, and one that leaves it open needs
    // exactly one. The open-handle check fails exactly when a handle was forced.
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.closeOnStop ? "well-behaved channel" : "channel leaving its timer open");
        // Each case uses its own engine, so the forced-close count of one case cannot reach the
        // other.
        auto local = std::make_shared<RecordingEngine>("force close");
        local->start();
        auto channel = std::make_shared<LeakyChannel>(c.closeOnStop);
        local->Add(channel);
        ASSERT_TRUE(channel->waitForStarts(1));
        local->stop();
        EXPECT_EQ(local->getForceClosedHandleCount(), c.forced);
        EXPECT_EQ(static_cast<bool>(KestroTest::EngineLeftNoHandleOpen(*local)), c.forced == 0);
    }
}

// A channel that, when stopped, posts a function and adds another channel.
class PostingOnStop : public ProbeChannel {
  public:
    PostingOnStop(BaseEngine& engine, std::shared_ptr<ProbeChannel> other, std::atomic<int>& ran)
        : m_Engine(engine), m_Other(std::move(other)), m_Ran(ran) {}
    bool stop() override {
        // Posted and added from inside stop, which the engine calls during its shutdown.
        m_Engine.CallCb(weak_from_this(), [this] { ++m_Ran; });
        m_Engine.Add(m_Other);
        return ProbeChannel::stop();
    }

  private:
    BaseEngine& m_Engine;
    std::shared_ptr<ProbeChannel> m_Other;
    std::atomic<int>& m_Ran;
};

TEST_F(BaseEngineTest, NothingPostedOrAddedDuringShutdownRuns) {
    std::atomic<int> ran{0};
    auto latecomer = std::make_shared<ProbeChannel>();
    auto channel = std::make_shared<PostingOnStop>(*engine, latecomer, ran);
    engine->Add(channel);
    ASSERT_TRUE(channel->waitForStarts(1));
    engine->stop();
    EXPECT_EQ(channel->stops(), 1);
    // Neither the post nor the add made during shutdown is served: ran stays 0 and the latecomer
    // never starts.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(latecomer->starts(), 0);
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

TEST_F(BaseEngineTest, FunctionsPostedAfterStopNeverRun) {
    auto channel = std::make_shared<ProbeChannel>();
    engine->stop();
    std::atomic<int> ran{0};
    engine->CallCb(std::weak_ptr<Channel>(channel), [&] { ++ran; });
    engine->Add(channel);
    engine->stop();  // a second stop does nothing
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(channel->starts(), 0);
}

TEST_F(BaseEngineTest, CanBeStartedAgainAfterStop) {
    engine->stop();
    // The stopped engine runs a new thread, whose id RecordingEngine records again for the
    // comparison below.
    engine->start();
    ASSERT_TRUE(engine->isStarted());
    auto channel = std::make_shared<ProbeChannel>();
    engine->Add(channel);
    ASSERT_TRUE(channel->waitForStarts(1));
    EXPECT_EQ(channel->startThread(), engine->threadId());
}

TEST_F(BaseEngineTest, CancellingOneChannelStopsEveryChannelOfTheEngine) {
    struct Cancelable : CancelableChannel {
        // CancelableChannel leaves onChannelStateChanged pure, so a complete channel must supply
        // it.
        void onChannelStateChanged(State, State) override {}
    };
    auto cancelable = std::make_shared<Cancelable>();
    auto other = std::make_shared<ProbeChannel>();
    engine->Add(Engine::ChannelList{cancelable, other});
    ASSERT_TRUE(other->waitForStarts(1));
    // Drained so that the cancelable part has finished starting before isRunning is asked.
    ASSERT_TRUE(DrainEngine(*engine));
    ASSERT_TRUE(cancelable->isRunning());

    // Sent from the test thread. The async callback stops the engine's loop, and the other channel
    // is then seen stopped.
    EXPECT_TRUE(cancelable->cancel());
    ASSERT_TRUE(other->waitForStops(1));
    engine->stop();
    EXPECT_EQ(cancelable->getChannelState(), Channel::State::Stopped);
    // After the engine's stop the handle pointer is null, so cancel logs and returns false.
    EXPECT_FALSE(cancelable->cancel()) << "a stopped cancel handle must refuse";
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

TEST(BaseEngineLifecycle, StopWithoutStartAndDestructionWithoutStopAreSafe) {
    auto neverStarted = std::make_shared<BaseEngine>("idle");
    // Stop on an engine that was never started has no effect.
    neverStarted->stop();
    EXPECT_FALSE(neverStarted->isStarted());

    auto channel = std::make_shared<ProbeChannel>();
    {
        auto forgotten = std::make_shared<BaseEngine>("forgotten");
        forgotten->start();
        forgotten->Add(channel);
        ASSERT_TRUE(channel->waitForStarts(1));
    }  // destroyed without stop: the destructor stops the thread
    // The destructor stopped the thread, and with it the hosted channel.
    EXPECT_EQ(channel->stops(), 1);
}

TEST(BaseEngineLifecycle, FailedStartLeavesNoThreadAndNoDescriptor) {
    // The first loop of the process also opens libuv's process-wide signal
    // pipe; make that happen before counting.
    uv_loop_t warmUp;
    ASSERT_EQ(uv_loop_init(&warmUp), 0);
    ASSERT_EQ(uv_loop_close(&warmUp), 0);

    auto engine = std::make_shared<BaseEngine>("no descriptors");
    const int fdsBefore = KestroTest::CountOpenFds();
    {
        // No descriptor left for the loop.
        KestroTest::FdLimit limit(0);
        // The test proves nothing if the limit could not be set, so that is checked first.
        ASSERT_TRUE(limit.applied());
        engine->start();
    }
    EXPECT_FALSE(engine->isStarted());
    // The failed start closed every descriptor it had opened.
    EXPECT_EQ(KestroTest::CountOpenFds(), fdsBefore);
    engine->stop();

    // Once the limit is lifted, the same engine starts normally.
    engine->start();
    ASSERT_TRUE(engine->isStarted());
    auto channel = std::make_shared<ProbeChannel>();
    engine->Add(channel);
    EXPECT_TRUE(channel->waitForStarts(1));
    engine->stop();
    EXPECT_EQ(channel->stops(), 1);
}

TEST(HighPriorityEngineTest, NamesItsThreadWithinTheLinuxLimit) {
    auto engine = std::make_shared<HighPriorityEngine>("Ctrl and Proxy engine");
    engine->start();
    char name[64] = {};
    ASSERT_TRUE(RunOnEngine(*engine, [&] { pthread_getname_np(pthread_self(), name, sizeof(name)); }));
    // Cut to 15 characters, which ends after "Proxy " and keeps the trailing space.
    EXPECT_STREQ(name, "Ctrl and Proxy ");
    engine->stop();
}

}  // namespace
