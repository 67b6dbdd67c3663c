// The input channel's own logic on a loop driven by hand: records in the
// channel's version, the counters, the mouse rate with its held moves, the
// relative-move aggregation, position records, and releases that survive a
// refused queue.
#include <uv.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine_thread_check.h"
#include "input/src/input_channel.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A channel whose transport keeps every message it was asked to send.
class CapturingChannel : public InputChannel {
  public:
    using InputChannel::InputChannel;
    // Every transport call succeeds without doing I/O; only SendMessage records anything.
    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t*, std::uint32_t) override { return true; }
    bool TrySend(const std::uint8_t*, std::uint64_t) override { return true; }
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    void OnReceiveError(std::int32_t) override {}
    // Writes the message into a scratch-sized buffer at offset 0 and keeps the written bytes, or
    // an empty entry when write returns 0 or less. The bytes are kept even when failSends makes
    // the call report failure.
    bool SendMessage(std::unique_ptr<BaseMessage>&& message) override {
        Bytes buffer(kScratchBufferSize, 0);
        const std::int64_t n = message->write(buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        sent.push_back(buffer);
        message.reset();
        return !failSends;
    }
    std::vector<Bytes> sent;
    bool failSends = false;
};

class InputChannelTest : public ::testing::Test {
  protected:
    // Each test gets a fresh loop and a version-2 channel with an empty key, whose callbacks
    // append to `positions` and `notes`. The clock reads `now`, so each test chooses the time
    // stamped into records.
    void SetUp() override {
        uv_loop_init(&loop);
        channel = std::make_shared<CapturingChannel>(
            2, Kestro::SecretBytes{},
            [this](std::uint64_t x, std::uint64_t y, std::uint8_t s) {
                positions.push_back({static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), s});
            },
            [this](InputChannelNotification n) { notes.push_back(n); });
        channel->SetClock([this] { return now; });
    }
    // Runs the loop once without waiting, so that handles closed by stop finish closing;
    // uv_loop_close returns 0 only when no handle is left open.
    void TearDown() override {
        channel->stop();
        channel.reset();
        uv_run(&loop, UV_RUN_NOWAIT);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }
    void Start() { ASSERT_TRUE(channel->start(&loop)); }

    struct Position {
        std::int64_t x;
        std::int64_t y;
        std::uint8_t stream;
    };
    EngineThreadCheck::EngineThreadScope scope;
    uv_loop_t loop{};
    std::uint64_t now = 1'000'000'000;
    std::shared_ptr<CapturingChannel> channel;
    std::vector<Position> positions;
    std::vector<InputChannelNotification> notes;
};

TEST_F(InputChannelTest, StartAndStopNotifyOnceAndStopTwiceSucceeds) {
    Start();
    EXPECT_EQ(notes, std::vector<InputChannelNotification>{InputChannelNotification::Started});
    EXPECT_TRUE(channel->stop());
    // The second stop returns true and only logs that the channel is already stopped.
    std::string log = KestroTest::CaptureLog([&] { EXPECT_TRUE(channel->stop()); });
    EXPECT_NE(log.find("InputChannel already stopped"), std::string::npos);
    EXPECT_EQ(notes.back(), InputChannelNotification::Stopped);
}

// Version-2 records are 24 bytes and carry an 8-bit sequence in byte 19: record 255 has sequence
// 255, and record 256 wraps to 0.
TEST_F(InputChannelTest, KeyboardSequenceWrapsAfter255) {
    Start();
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(channel->onUnicodeEvent(0x61, true, 0));
    }
    ASSERT_EQ(channel->sent.size(), 257u);
    EXPECT_EQ(channel->sent[255][19], 255);
    EXPECT_EQ(channel->sent[256][19], 0);
    EXPECT_EQ(channel->sent[0].size(), 24u);
}

// The scancode event given time 0 keeps bytes 20-23 zero, while the virtual-key event is stamped
// with the low bits of the test clock. 0x11D is an extended scancode, so its flags byte 3 is 0x03.
TEST_F(InputChannelTest, ScancodeKeepsTimeZeroAndOtherTimesAreStamped) {
    Start();
    ASSERT_TRUE(channel->onScanCodeEvent(0x11D, true, 0));
    ASSERT_TRUE(channel->onVirtualKeyEvent(0x41, true, 0));
    EXPECT_EQ(Bytes(channel->sent[0].begin() + 20, channel->sent[0].end()), Bytes(4, 0));
    const auto low = static_cast<std::uint32_t>(now);
    EXPECT_EQ(channel->sent[1][20], static_cast<std::uint8_t>(low));
    EXPECT_EQ(channel->sent[0][3], 0x03);
}

// At the default rate, a move is sent only 3.5 ms after the last one. The moves at 2 ms and 3 ms
// are held, the later replacing the earlier, and the flush at 3.4 ms sends nothing. At 3.5 ms the
// held move goes out with x 30, y 40 and stream index 1 in byte 18, and nothing remains for the
// next flush.
TEST_F(InputChannelTest, AbsoluteMovesAreRateLimitedAndTheLastIsHeldNotLost) {
    Start();
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(0, 10, 10, now));
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(0, 20, 20, now + 2'000'000));
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(1, 30, 40, now + 3'000'000));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_TRUE(channel->FlushHeldMoves(now + 3'400'000));
    EXPECT_EQ(channel->sent.size(), 1u) << "the window is not over";
    EXPECT_TRUE(channel->FlushHeldMoves(now + 3'500'000));
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[1][2], 30);
    EXPECT_EQ(channel->sent[1][6], 40);
    EXPECT_EQ(channel->sent[1][18], 1);
    EXPECT_TRUE(channel->FlushHeldMoves(now + 10'000'000));
    EXPECT_EQ(channel->sent.size(), 2u) << "nothing held any more";
}

// Both expected periods equal one second divided by the rate, less 0.5 ms: 150 gives 6'666'666 −
// 500'000 = 6'166'666 ns. A rate of 1000 is capped at 250 (3'500'000 ns), and 0 is refused with
// the old rate kept.
TEST_F(InputChannelTest, MouseRate) {
    EXPECT_TRUE(channel->SetMouseRate(150));
    EXPECT_EQ(channel->GetPeriodNs(), 6'166'666u);
    EXPECT_TRUE(channel->SetMouseRate(1000));
    EXPECT_EQ(channel->GetMouseRate(), 250);
    EXPECT_EQ(channel->GetPeriodNs(), 3'500'000u);
    std::string log = KestroTest::CaptureLog([&] { EXPECT_FALSE(channel->SetMouseRate(0)); });
    EXPECT_EQ(channel->GetMouseRate(), 250);
}

// The first move goes at once. Later moves inside the same 3.5 ms window queue up to four entries,
// and any further move is added into the last entry. The move at 3.6 ms, past the window, is added
// too, and the four entries go out as one 96-byte aggregate of 24-byte records, the fourth holding
// dx 2 + 2 + 1 = 5.
TEST_F(InputChannelTest, RelativeMovesAggregateWithinThePeriod) {
    Start();
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(1, 1, now));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].size(), 24u) << "the first move goes at once";
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(channel->onMouseRelativeMoveEvent(2, 0, now + 100'000 * (i + 1)));
    }
    EXPECT_EQ(channel->GetPendingRelativeCount(), 4u);
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(1, 0, now + 3'600'000));
    ASSERT_EQ(channel->sent.size(), 2u);
    const Bytes& aggregate = channel->sent[1];
    ASSERT_EQ(aggregate.size(), 96u);
    EXPECT_EQ(aggregate[24 * 3 + 2], 5) << "the fifth and sixth moves merged into the fourth";
    EXPECT_EQ(channel->GetPendingRelativeCount(), 0u);
}

// Four pending moves of dx 1 fill the list. +3 brings the last entry to 4 and −4 brings it to 0,
// and an entry that sums to zero is removed. That leaves three entries, which flush as 72 bytes.
TEST_F(InputChannelTest, OppositeMovesIntoAFullListCancelOut) {
    Start();
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(1, 1, now));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(channel->onMouseRelativeMoveEvent(1, 0, now + 1000 * (i + 1)));
    }
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(3, 0, now + 6000));
    ASSERT_TRUE(channel->onMouseRelativeMoveEvent(-4, 0, now + 7000));
    EXPECT_EQ(channel->GetPendingRelativeCount(), 3u);
    // Pending moves go out when the owner flushes after the window.
    EXPECT_TRUE(channel->FlushHeldMoves(now + 4'000'000));
    EXPECT_EQ(channel->sent.back().size(), 72u);
}

// In the first record, bytes 5-8 of FF give y −1 and byte 10 gives stream 3. Sequence 250 followed
// by 5 counts as newer across the wrap. The next record, sequence 250 after 5, is logged as older
// but still reaches the callback, so four positions arrive. The version-2, short and version-255
// records deliver nothing.
TEST_F(InputChannelTest, PositionRecords) {
    channel->HandleInputMsg(Bytes{1, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 250, 3}.data(), 11);
    channel->HandleInputMsg(Bytes{1, 2, 0, 0, 0, 2, 0, 0, 0, 5, 4}.data(), 11);
    std::string log = KestroTest::CaptureLog(
        [&] { channel->HandleInputMsg(Bytes{1, 3, 0, 0, 0, 3, 0, 0, 0, 250, 4}.data(), 11); });
    EXPECT_NE(log.find("feedback: received older feedback (250 != 5)"), std::string::npos) << log;
    channel->HandleInputMsg(Bytes{0, 4, 0, 0, 0, 4, 0, 0, 0}.data(), 9);
    log = KestroTest::CaptureLog([&] {
        channel->HandleInputMsg(Bytes{2, 5, 0, 0, 0, 5, 0, 0, 0, 0, 0}.data(), 11);
        channel->HandleInputMsg(Bytes{1, 5, 0, 0}.data(), 4);
        channel->HandleInputMsg(Bytes{255}.data(), 1);
    });
    EXPECT_NE(log.find("wrong version received"), std::string::npos);
    ASSERT_EQ(positions.size(), 4u);
    EXPECT_EQ(positions[0].y, -1);
    EXPECT_EQ(positions[0].stream, 3);
    EXPECT_EQ(positions[3].x, 4);
    EXPECT_EQ(positions[3].stream, 4) << "version 0 keeps the last stream index";
}

// Before start the queue refuses every record. The press and the move are dropped, two in all,
// while the key and button releases are kept in a backlog and reported as accepted. The first send
// after start flushes the backlog in arrival order, followed by the new key press.
TEST_F(InputChannelTest, RefusedReleaseWaitsAndGoesOutFirst) {
    // Not started: the queue refuses everything.
    EXPECT_FALSE(channel->onVirtualKeyEvent(0x41, true, 1));
    EXPECT_TRUE(channel->onVirtualKeyEvent(0x41, false, 2));
    EXPECT_TRUE(channel->onMouseLeftButtonEvent(0, 0, 0, false, 0, 3));
    EXPECT_FALSE(channel->onMouseAbsoluteMoveEvent(0, 1, 1, 4));
    EXPECT_EQ(channel->GetBacklogSize(), 2u);
    EXPECT_EQ(channel->GetDroppedRecordCount(), 2u);
    Start();
    ASSERT_TRUE(channel->onVirtualKeyEvent(0x42, true, 5));
    ASSERT_EQ(channel->sent.size(), 3u);
    EXPECT_EQ(channel->sent[0][3], 0x04) << "key release first";
    EXPECT_EQ(channel->sent[1][14], 0x04) << "then the button release (0x8004)";
    EXPECT_EQ(channel->sent[1][15], 0x80);
    EXPECT_EQ(channel->sent[2][2], 0x42);
    EXPECT_EQ(channel->GetBacklogSize(), 0u);
}

// A transport failure on the engine thread comes back to the caller as false, and the next send
// succeeds again.
TEST_F(InputChannelTest, AFailedSendOnTheEngineThreadIsReported) {
    Start();
    channel->failSends = true;
    EXPECT_FALSE(channel->onUnicodeEvent(0x61, true, 0));
    channel->failSends = false;
    EXPECT_TRUE(channel->onUnicodeEvent(0x61, false, 0));
}

// A version-0 record is 18 bytes and a version-1 record is 20, and each record starts with the
// channel's version byte. SendConnect fails on a channel of version 3.
TEST_F(InputChannelTest, VersionOneAndZeroRecordSizes) {
    for (std::uint8_t version : {0, 1}) {
        auto c = std::make_shared<CapturingChannel>(version, Kestro::SecretBytes{}, nullptr,
                                                    [](InputChannelNotification) {});
        ASSERT_TRUE(c->start(&loop));
        ASSERT_TRUE(c->SendConnect());
        ASSERT_TRUE(c->onMouseVScrollEvent(1, 1.5));
        EXPECT_EQ(c->sent[0].size(), version == 0 ? 18u : 20u);
        EXPECT_EQ(c->sent[1][0], version);
        c->stop();
    }
    auto bad = std::make_shared<CapturingChannel>(3, Kestro::SecretBytes{}, nullptr, [](InputChannelNotification) {});
    EXPECT_FALSE(bad->SendConnect());
}

}  // namespace
