/*
 * Tests a channel whose cancel can be requested from any thread and is served on the loop's
 * thread, using a minimal subclass and a libuv loop owned by the test. Each test starts the
 * channel on that loop and then checks what cancel and stop return and the state that follows.
 * Cancel before start or after stop returns false, a cancel from another thread stops uv_run, a
 * second stop only logs, and a stopped channel can start again.
 */
#include "core/cancelable_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "testing/engine_fixtures.h"

namespace {

using State = Channel::State;

// Ignores state notifications, because the tests read the state directly.
class Cancelable : public CancelableChannel {
  public:
    void onChannelStateChanged(State, State) override {}
};

// The channel on a loop of the test's own thread, standing in for an engine.
class CancelableChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(uv_loop_init(&loop), 0); }
    void TearDown() override {
        // Runs the loop without blocking until no active handle or request is left, so closes
        // begun by stop finish before the open-handle count is checked; uv_loop_close fails on a
        // loop that still has open handles.
        while (uv_run(&loop, UV_RUN_NOWAIT) != 0) {
        }
        EXPECT_EQ(KestroTest::CountOpenHandles(&loop), 0u);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }

    uv_loop_t loop{};
    EngineThreadCheck::EngineThreadScope engineThread;  // this thread drives the loop
};

TEST_F(CancelableChannelTest, CancelFromAnotherThreadStopsTheLoop) {
    auto channel = std::make_shared<Cancelable>();
    EXPECT_FALSE(channel->cancel()) << "never started";
    ASSERT_TRUE(channel->start(&loop));
    EXPECT_TRUE(channel->isRunning());
    EXPECT_EQ(channel->getChannelState(), State::Running);

    bool sent = false;
    // The cancel runs on a thread that is joined at once, so its result is read only after the
    // join.
    std::thread other([&] { sent = channel->cancel(); });
    other.join();
    EXPECT_TRUE(sent);
    // Returns only because the cancel handler stopped the loop; the handle
    // itself keeps it alive.
    EXPECT_NE(uv_run(&loop, UV_RUN_DEFAULT), 0);

    EXPECT_TRUE(channel->stop());
    EXPECT_FALSE(channel->isRunning());
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
    EXPECT_FALSE(channel->cancel());
}

TEST_F(CancelableChannelTest, StopTwiceOnlyLogs) {
    auto channel = std::make_shared<Cancelable>();
    ASSERT_TRUE(channel->start(&loop));
    EXPECT_TRUE(channel->stop());
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    // The second stop must still return true; the console fallback and the captured stdout let the
    // test see the warning it logs instead.
    EXPECT_TRUE(channel->stop());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("CancelableChannel already stopped"), std::string::npos) << log;
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
}

TEST_F(CancelableChannelTest, CanBeStartedAgainAfterStop) {
    auto channel = std::make_shared<Cancelable>();
    ASSERT_TRUE(channel->start(&loop));
    ASSERT_TRUE(channel->stop());
    // Restarting on the same loop must work after stop, and cancel then returns true again, so
    // stop leaves nothing behind that blocks a later start.
    ASSERT_TRUE(channel->start(&loop));
    EXPECT_TRUE(channel->cancel());
    EXPECT_TRUE(channel->stop());
}

}  // namespace
