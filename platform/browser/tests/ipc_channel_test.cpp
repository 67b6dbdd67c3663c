/*
 * Drives a BrowserIpcChannel over a Unix socketpair: the test writes encoded frames into the other
 * end and reads replies back from it. The channel's wake callback bumps a counter under the
 * fixture's mutex and signals a condition variable. Await rechecks a test-given condition at each
 * bump until a deadline. The tests cover ordered delivery and replies, refusal of bad content
 * versus bad framing, overflow of the incoming queue, and the peer closing its end.
 */
#include "platform/browser/ipc_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "testing/await_limit.h"

namespace KestroPlatform {
namespace {

// The channel under test on one end of a socketpair; the test plays the
// helper on the other.
class ChannelFixture : public ::testing::Test {
  protected:
    // ASSERT in SetUp ends the test there, so every test body can rely on a started channel.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        // The callback only counts wakes; the tests fetch the messages themselves through Drain.
        channel = std::make_unique<BrowserIpcChannel>(fds[0], [this] {
            std::lock_guard guard(lock);
            ++wakes;
            woken.notify_all();
        });
        ASSERT_TRUE(channel->Start());
    }
    void TearDown() override {
        // The channel goes first, then the peer end; peer is -1 when a test already closed it, so
        // it is never closed twice.
        channel.reset();
        if (peer >= 0) {
            ::close(peer);
        }
    }
    void Write(const std::vector<uint8_t>& bytes) {
        // A short write fails the test, so each call must hand over the whole buffer in one write.
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits until `done` holds, rechecked at each wake.
    template <typename F>
    bool Await(F done) {
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        for (;;) {
            // The wake count is read before done() runs. A wake that lands between that check and
            // the wait has then already changed the count, so the wait ends at once instead of
            // missing it.
            int seen = 0;
            {
                std::lock_guard guard(lock);
                seen = wakes;
            }
            if (done()) {
                return true;
            }
            std::unique_lock guard(lock);
            // At the deadline the condition gets one last check without the fixture lock, so a
            // result that arrived just then still counts.
            if (!woken.wait_until(guard, deadline, [&] { return wakes != seen; })) {
                guard.unlock();
                return done();
            }
        }
    }

    int peer = -1;
    std::unique_ptr<BrowserIpcChannel> channel;
    std::mutex lock;
    std::condition_variable woken;
    int wakes = 0;
};

TEST_F(ChannelFixture, MessagesArriveInOrderAndRepliesReachThePeer) {
    auto one = CefProcessMessage::Create("fetchGlobalState");
    one->GetArgumentList()->SetInt(0, 3);
    auto two = CefProcessMessage::Create("quit");
    auto bytes = EncodeMessageFrame(*one);
    const auto more = EncodeMessageFrame(*two);
    bytes.insert(bytes.end(), more.begin(), more.end());
    Write(bytes);
    std::vector<BrowserIpcChannel::Incoming> got;
    // Both frames went out in one write but may surface over several wakes, so drained messages
    // are collected until two are seen.
    ASSERT_TRUE(Await([&] {
        for (auto& m : channel->Drain(64)) {
            got.push_back(std::move(m));
        }
        return got.size() == 2;
    }));
    EXPECT_EQ(got[0].message->GetName(), "fetchGlobalState");
    EXPECT_EQ(got[0].message->GetArgumentList()->GetInt(0), 3);
    EXPECT_EQ(got[1].message->GetName(), "quit");

    auto reply = CefProcessMessage::Create("onCmdCompleted");
    reply->GetArgumentList()->SetInt(0, 3);
    ASSERT_TRUE(channel->Send(*reply));
    const auto expected = EncodeMessageFrame(*reply);
    std::vector<uint8_t> read(expected.size());
    // The peer reads exactly one encoded frame's length and expects it byte for byte.
    ASSERT_EQ(::read(peer, read.data(), read.size()), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, expected);
}

TEST_F(ChannelFixture, MalformedContentIsCountedWhileBadFramingEndsTrust) {
    // A well-framed message with a bad value type: refused, reading goes on.
    std::vector<uint8_t> bad = {0, 0, 0, 0, 1, 1, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 1, 0, 0, 0, 42};
    // Only the first header byte is set, which carries the length while this payload stays under
    // 256 bytes.
    bad[0] = static_cast<uint8_t>(bad.size() - kFrameHeaderSize);
    Write(bad);
    Write(EncodeMessageFrame(*CefProcessMessage::Create("ok")));
    std::vector<BrowserIpcChannel::Incoming> got;
    // The valid frame after the refused one is still delivered, so the refused frame was skipped
    // whole.
    ASSERT_TRUE(Await([&] {
        for (auto& m : channel->Drain(64)) {
            got.push_back(std::move(m));
        }
        return !got.empty();
    }));
    EXPECT_EQ(got[0].message->GetName(), "ok");
    EXPECT_EQ(channel->RefusedCount(), 1u);
    EXPECT_EQ(channel->GetState(), BrowserIpcChannel::State::Open);

    // A header the decoder rejects breaks framing itself: the channel turns Untrusted, counts a
    // second refusal, and Send fails from then on.
    Write({0xFF, 0xFF, 0xFF, 0xFF, 1});
    ASSERT_TRUE(Await([&] { return channel->GetState() == BrowserIpcChannel::State::Untrusted; }));
    EXPECT_EQ(channel->RefusedCount(), 2u);
    EXPECT_FALSE(channel->Send(*CefProcessMessage::Create("x")));
}

TEST_F(ChannelFixture, ABurstBeyondTheQueueIsDroppedAndCounted) {
    const auto frame = EncodeMessageFrame(*CefProcessMessage::Create("m"));
    // With N as kMaxQueuedMessages, N + 500 frames arrive while nothing drains, so N stay queued
    // and exactly 500 are dropped.
    const std::size_t total = BrowserIpcChannel::kMaxQueuedMessages + 500;
    std::vector<uint8_t> burst;
    for (std::size_t i = 0; i < total; ++i) {
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // A separate thread writes, since a burst this size can fill the socket buffer and block until
    // the channel reads.
    std::thread writer([&] { Write(burst); });
    ASSERT_TRUE(Await([&] { return channel->DroppedCount() == 500; }));
    writer.join();
    EXPECT_EQ(channel->Drain(total).size(), BrowserIpcChannel::kMaxQueuedMessages);
}

TEST_F(ChannelFixture, PeerEndClosesTheLink) {
    ::close(peer);
    peer = -1;
    // Closing the only other end gives the channel end-of-stream, which moves it to Closed.
    ASSERT_TRUE(Await([&] { return channel->GetState() == BrowserIpcChannel::State::Closed; }));
    EXPECT_FALSE(channel->Send(*CefProcessMessage::Create("x")));
}

}  // namespace
}  // namespace KestroPlatform
