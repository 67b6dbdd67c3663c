// CtrlChanV2 over a transport that only records what is written: the ping
// rule, request deadlines and the end of every waiting request at stop, on a
// real libuv loop run by the test thread.
#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_thread_check.h"
#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_requests.h"
#include "ctrlchanv2/ctrl_chan_v2.h"

namespace {

class RecordingChannel : public CtrlChanV2 {
  public:
    RecordingChannel(CtrlChanV2Callbacks callbacks, Options options)
        : CtrlChanV2("1.0", "test", std::move(callbacks), std::move(options)) {}

    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t* data, std::uint32_t length) override {
        if (failSends) {
            return false;
        }
        // One frame per send: the message channel writes them one by one.
        if (auto message = DecodeControlMessage(data + 4, length - 4)) {
            sent.push_back(*message);
        }
        return true;
    }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        return Send(data, static_cast<std::uint32_t>(length));
    }
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    void OnReceiveError(std::int32_t) override {}

    std::size_t Pings() const {
        std::size_t n = 0;
        for (const auto& m : sent) {
            n += m.request().has_ping() ? 1 : 0;
        }
        return n;
    }

    std::vector<ControlProto::Message> sent;
    bool failSends = false;

  protected:
    bool TransportRunning() override { return true; }
};

class CtrlChanV2Test : public ::testing::Test {
  protected:
    EngineThreadCheck::EngineThreadScope engineThread;  // this thread drives the loop
    void SetUp() override { ASSERT_EQ(uv_loop_init(&loop), 0); }
    void TearDown() override {
        if (channel) {
            channel->stop();
            channel.reset();
        }
        uv_run(&loop, UV_RUN_NOWAIT);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }

    void Make(std::uint32_t pingMs, std::int64_t deadlineMs = CtrlChanV2::kReplyDeadlineMs) {
        CtrlChanV2Callbacks callbacks;
        callbacks.onNotify = [this](ControlNotification n) { notes.push_back(static_cast<int>(n)); };
        CtrlChanV2::Options options;
        options.pingPeriodMs = pingMs;
        options.replyDeadlineMs = deadlineMs;
        options.deadlineCheckPeriodMs = 5;
        options.clock = [this] { return now.load(); };
        channel = std::make_shared<RecordingChannel>(callbacks, options);
        ASSERT_TRUE(channel->start(&loop));
    }

    // Runs the loop until `done` holds (at most a few seconds of timers).
    bool RunUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            uv_run(&loop, UV_RUN_ONCE);
        }
        return done();
    }

    uv_loop_t loop{};
    std::shared_ptr<RecordingChannel> channel;
    std::vector<int> notes;
    std::atomic<std::int64_t> now{0};
};

TEST_F(CtrlChanV2Test, TwoUnansweredPingsInARowReportTheConnectionLostOnce) {
    Make(5);
    ASSERT_TRUE(RunUntil([&] { return channel->UnansweredPings() >= 4; }));
    EXPECT_EQ(channel->Pings(), 2u);  // none after the streamer counted as gone
    EXPECT_EQ(std::count(notes.begin(), notes.end(), 9), 1);
}

TEST_F(CtrlChanV2Test, AnsweredPingsKeepTheChannelUp) {
    Make(5);
    ASSERT_TRUE(RunUntil([&] {
        // Answer every ping as soon as it is out.
        for (const auto& ping : channel->sent) {
            if (channel->Dispatcher().HasPending(ping.id())) {
                ControlProto::Message reply;
                reply.set_id(ping.id());
                reply.mutable_reply()->mutable_ping();
                channel->Dispatcher().OnCtrlMessageReceived(reply);
            }
        }
        return channel->Pings() >= 5;
    }));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), 9), 0);
    EXPECT_EQ(channel->Dispatcher().PendingCount(), 0u);
}

std::unique_ptr<FlushControlTask> Flush(CtrlChanV2& channel, std::vector<std::int32_t>& failures) {
    auto message = channel.CreateMessage();
    FillKeyboardFlush(*message->mutable_request());
    return std::make_unique<FlushControlTask>(std::move(message), [] {},
                                              [&failures](std::int32_t code) { failures.push_back(code); });
}

TEST_F(CtrlChanV2Test, EveryRequestEndsOnce) {
    Make(60000, 1000);
    std::vector<std::int32_t> failures;
    // Sent on the engine thread (this one): out at once, then waiting.
    ASSERT_TRUE(channel->SendTask(Flush(*channel, failures)));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].destination().name(), "Quendor");
    now = 1000;
    ASSERT_TRUE(RunUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, (std::vector<std::int32_t>{kControlTaskChannelGone}));

    channel->failSends = true;
    failures.clear();
    ASSERT_TRUE(channel->SendTask(Flush(*channel, failures)));  // taken; its end comes through the handler
    EXPECT_EQ(failures, (std::vector<std::int32_t>{kControlTaskSendFailed}));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), 12), 1);

    channel->failSends = false;
    failures.clear();
    ASSERT_TRUE(channel->SendTask(Flush(*channel, failures)));
    ASSERT_TRUE(channel->stop());
    EXPECT_EQ(failures, (std::vector<std::int32_t>{kControlTaskChannelGone}));
    EXPECT_EQ(notes.back(), 13);

    // A stopped channel takes nothing: refused, no handler runs.
    failures.clear();
    EXPECT_FALSE(channel->SendTask(Flush(*channel, failures)));
    EXPECT_TRUE(failures.empty());
}

}  // namespace
