/*
 * Runs UdpIOChannel and TimeoutUdpIOChannel against a Python UDP peer on 127.0.0.1. As the tests
 * expect, the peer prints its port first, echoes each datagram, and answers "empty" and "size:N"
 * with an empty or an N-byte datagram. Each test hosts a channel on a BaseEngine and sends from
 * the engine thread through RunOnEngine. It then waits on the test thread through
 * Awaited<Observed>, which the channel's callbacks update on the engine thread. TearDown removes
 * every hosted channel and checks that the engine left no libuv handle open.
 */
#include "network/udp_io_channel.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base_engine.h"
#include "network/tests/transport_test_support.h"
#include "network/timeout_udp_io_channel.h"

namespace {

using KestroTest::EngineLeftNoHandleOpen;
using KestroTest::RunOnEngine;
using State = Channel::State;
using TransportTest::Awaited;
using TransportTest::PythonPeer;

// Size of every receive buffer: a datagram of exactly this many bytes is still delivered, and a
// larger one is reported as truncated.
constexpr std::size_t kDatagramBuffer = 2048;

// Written on the engine thread through Awaited::update and read on the test thread. outstanding
// goes up for each allocated buffer and down for each delivered or released one, so zero means no
// buffer is still held.
struct Observed {
    std::vector<std::string> datagrams;
    std::vector<std::int32_t> errors;
    int released = 0;
    int outstanding = 0;  // buffers handed out and not yet freed
};

// Supplies heap buffers of kDatagramBuffer bytes, as the media channels do:
// it owns a buffer again once a datagram was delivered in it, and frees the
// ones handed back.
template <typename Base>
class RecordingUdp : public Base {
  public:
    template <typename... Args>
    explicit RecordingUdp(Args&&... args) : Base(std::forward<Args>(args)...) {}
    ~RecordingUdp() override = default;

    Awaited<Observed> observed;
    uv_loop_t* loop = nullptr;

    // Keeps the loop so that ActiveTimers can later walk it on the engine thread.
    bool start(uv_loop_s* l) override {
        loop = l;
        return Base::start(l);
    }
    // Chains to the base first, so GuardedUdp stops its first-data timer before the bytes are
    // recorded and freed here.
    void OnDataReceived(std::uint8_t* data, std::size_t length) override {
        Base::OnDataReceivedBase(data, length);
        observed.update([&](Observed& o) {
            o.datagrams.emplace_back(reinterpret_cast<const char*>(data), length);
            --o.outstanding;
        });
        delete[] data;
    }
    // Records each status in arrival order; the tests expect kUdpTruncatedDatagram for an
    // oversized datagram and UV_ETIMEDOUT from the guard.
    void OnReceiveError(std::int32_t status) override {
        observed.update([&](Observed& o) { o.errors.push_back(status); });
    }
    void onChannelStateChanged(State, State) override {}
    // Gives the socket's descriptor for getsockopt, or -1 when the handle is absent or uv_fileno
    // fails.
    int fd() {
        uv_os_fd_t fd = -1;
        return this->m_UvUdpClient != nullptr &&
                       uv_fileno(reinterpret_cast<uv_handle_t*>(this->m_UvUdpClient), &fd) == 0
                   ? fd
                   : -1;
    }

  protected:
    // Ignores the suggested size: every buffer is kDatagramBuffer bytes, which fixes where a
    // datagram counts as oversized.
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t) override {
        observed.update([](Observed& o) { ++o.outstanding; });
        *buffer = uv_buf_init(reinterpret_cast<char*>(new std::uint8_t[kDatagramBuffer]), kDatagramBuffer);
    }
    // Receives the buffers that carried no deliverable datagram, such as those of the empty and
    // the oversized ones.
    void ReleaseReadBuffer(std::uint8_t* buffer) override {
        observed.update([](Observed& o) {
            ++o.released;
            --o.outstanding;
        });
        delete[] buffer;
    }
};

// The plain transport has no OnDataReceived of its own to chain to.
class PlainUdp : public UdpIOChannel {
  public:
    using UdpIOChannel::UdpIOChannel;
    // Does nothing, so RecordingUdp can chain to OnDataReceivedBase whatever its base is.
    void OnDataReceivedBase(std::uint8_t*, std::size_t) {}
};

// The plain transport receiving in batches, datagrams up to kDatagramBuffer.
class BatchedUdp : public PlainUdp {
  public:
    template <typename... Args>
    explicit BatchedUdp(Args&&... args) : PlainUdp(std::forward<Args>(args)...) {
        // Batches datagrams of up to kDatagramBuffer bytes, the same size as the buffers
        // RecordingUdp hands out.
        EnableBatchedReceive(kDatagramBuffer);
    }
};

class GuardedUdp : public TimeoutUdpIOChannel {
  public:
    using TimeoutUdpIOChannel::TimeoutUdpIOChannel;
    // Forwards to TimeoutUdpIOChannel::OnDataReceived, which stops the first-data timer.
    void OnDataReceivedBase(std::uint8_t* data, std::size_t length) {
        TimeoutUdpIOChannel::OnDataReceived(data, length);
    }
};

// Lets the host resolve to an IPv4 or an IPv6 address, so "localhost" works either way.
const std::set<std::int32_t> kBothFamilies{AF_INET, AF_INET6};

class UdpChannelTest : public ::testing::Test {
  protected:
    // An ASSERT failing here aborts the test before its body runs; the peer's first output line is
    // the port it bound.
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("UdpTest");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
        ASSERT_TRUE(m_Peer.started());
        m_Port = static_cast<std::uint16_t>(std::stoi(m_Peer.readLine()));
    }
    // Removes every hosted channel before stopping the engine; EngineLeftNoHandleOpen then catches
    // any handle, such as a timer, that a channel failed to close.
    void TearDown() override {
        for (auto& channel : m_Channels) {
            m_Engine->Remove(channel);
        }
        m_Engine->stop();
        EXPECT_TRUE(EngineLeftNoHandleOpen(*m_Engine));
    }
    template <typename T>
    std::shared_ptr<T> host(std::shared_ptr<T> channel) {
        m_Channels.push_back(channel);
        m_Engine->Add(channel);
        EXPECT_TRUE(KestroTest::DrainEngine(*m_Engine));
        EXPECT_EQ(channel->getChannelState(), State::Running);
        return channel;
    }
    template <typename T>
    static void send(BaseEngine& engine, T& channel, const std::string& text) {
        ASSERT_TRUE(RunOnEngine(engine, [&] {
            EXPECT_TRUE(channel.Send(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     static_cast<std::uint32_t>(text.size())));
        }));
    }

    PythonPeer m_Peer{"udp_peer.py", {"--host", "127.0.0.1"}};
    std::uint16_t m_Port = 0;
    std::shared_ptr<BaseEngine> m_Engine;
    std::vector<std::shared_ptr<Channel>> m_Channels;
};

// Waiting for each echo before the next send keeps the expected order, since UDP promises none.
// Both vector forms send their parts as one datagram, as "alphabeta" shows.
TEST_F(UdpChannelTest, EverySendKindMakesOneDatagram) {
    auto channel = host(std::make_shared<RecordingUdp<PlainUdp>>("Test", "localhost", m_Port, kBothFamilies));
    const std::vector<std::uint8_t> alpha{'a', 'l', 'p', 'h', 'a'};
    const std::vector<std::uint8_t> beta{'b', 'e', 't', 'a'};
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        EXPECT_TRUE(channel->Send(alpha.data(), static_cast<std::uint32_t>(alpha.size())));
    }));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 1; }));
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_TRUE(channel->TrySend(beta.data(), beta.size())); }));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 2; }));
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_TRUE(channel->SendVector({alpha, beta})); }));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 3; }));
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_TRUE(channel->TrySendVector({beta, alpha})); }));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 4; }));
    EXPECT_EQ(channel->observed.get().datagrams,
              (std::vector<std::string>{"alpha", "beta", "alphabeta", "betaalpha"}));
}

// An empty datagram and one larger than the buffer are never delivered; their
// buffers come back, and the oversized one is reported.
TEST_F(UdpChannelTest, EmptyAndOversizedDatagramsHandBackTheirBuffers) {
    auto channel = host(std::make_shared<RecordingUdp<PlainUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies));
    send(*m_Engine, *channel, "empty");
    send(*m_Engine, *channel, "size:3000");
    // This one is exactly the buffer size, so it is the only one of the three that is delivered.
    send(*m_Engine, *channel, "size:2048");
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 1; }));
    // Sent only after the 2048-byte echo arrived, so its arrival marks the end of the run.
    send(*m_Engine, *channel, "last");
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 2; }));
    const Observed observed = channel->observed.get();
    EXPECT_EQ(observed.errors, std::vector<std::int32_t>{UdpIOChannel::kUdpTruncatedDatagram});
    EXPECT_EQ(observed.datagrams[0].size(), 2048u);
    EXPECT_EQ(observed.datagrams[1], "last");
    // At least the empty and the oversized datagrams' buffers came back.
    EXPECT_GE(observed.released, 2);
}

// Batched receiving delivers a burst whole and in order, each datagram in a
// buffer of its own, and keeps the unbatched rules for empty and oversized
// datagrams.
TEST_F(UdpChannelTest, BatchedReceiveDeliversABurstWholeAndInOrder) {
    auto channel =
        host(std::make_shared<RecordingUdp<BatchedUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies));
    std::vector<std::string> expected;
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        // Sends a burst of 200 distinct datagrams in one engine task. The i-th is "datagram i"
        // followed by i 'x' bytes, so the longest, at i = 199, is 211 bytes and fits well inside a
        // buffer.
        for (int i = 0; i < 200; ++i) {
            expected.push_back("datagram " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
            EXPECT_TRUE(channel->Send(reinterpret_cast<const std::uint8_t*>(expected.back().data()),
                                      static_cast<std::uint32_t>(expected.back().size())));
        }
    }));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 200; }));
    EXPECT_EQ(channel->observed.get().datagrams, expected);

    send(*m_Engine, *channel, "empty");
    send(*m_Engine, *channel, "size:3000");
    send(*m_Engine, *channel, "size:2048");
    send(*m_Engine, *channel, "last");
    // 202 is the 200 of the burst plus the 2048-byte datagram and "last"; the empty and the
    // oversized ones add nothing.
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 202; }));
    const Observed observed = channel->observed.get();
    EXPECT_EQ(observed.errors, std::vector<std::int32_t>{UdpIOChannel::kUdpTruncatedDatagram});
    EXPECT_EQ(observed.datagrams[200].size(), 2048u);
    EXPECT_EQ(observed.datagrams[201], "last");
    EXPECT_EQ(observed.outstanding, 0) << "every buffer handed out was delivered";
}

// Linux keeps a socket buffer below what was asked without an error: the
// channel reads the size back and says so.
TEST_F(UdpChannelTest, SocketBufferSizesAreReadBackAndShortfallsLogged) {
    auto channel = std::make_shared<RecordingUdp<PlainUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies);
    // Created before host so that it captures the log lines written while the channel starts.
    TransportTest::ConsoleLog log;
    host(channel);
    int sendSize = 0;
    int receiveSize = 0;
    // Reads the granted sizes on the engine thread, where the socket lives.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        socklen_t size = sizeof(int);
        ASSERT_EQ(getsockopt(channel->fd(), SOL_SOCKET, SO_SNDBUF, &sendSize, &size), 0);
        size = sizeof(int);
        ASSERT_EQ(getsockopt(channel->fd(), SOL_SOCKET, SO_RCVBUF, &receiveSize, &size), 0);
    }));
    const std::string text = log.take();
    // Linux reports twice the size it granted.
    sendSize /= 2;
    receiveSize /= 2;
    // The shortfall line must appear exactly when the granted size is below kSocketBufferSize, and
    // must be absent otherwise.
    EXPECT_EQ(text.find("could not set whole send buffer size, set: " + std::to_string(sendSize)) !=
                  std::string::npos,
              sendSize < UdpIOChannel::kSocketBufferSize)
        << text;
    EXPECT_EQ(text.find("could not set whole receive buffer size, set: " + std::to_string(receiveSize)) !=
                  std::string::npos,
              receiveSize < UdpIOChannel::kSocketBufferSize)
        << text;
}

TEST_F(UdpChannelTest, SendsAfterStopAreRefused) {
    auto channel = host(std::make_shared<RecordingUdp<PlainUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies));
    // Removing the channel stops it, and draining lets the stop finish before the state is read.
    m_Engine->Remove(channel);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_EQ(channel->getChannelState(), State::Stopped);
    const std::uint8_t byte = 7;
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        EXPECT_FALSE(channel->Send(&byte, 1));
        EXPECT_FALSE(channel->TrySend(&byte, 1));
        EXPECT_FALSE(channel->IsConnected());
    }));
    // The channel was already removed, so TearDown must not remove it again.
    m_Channels.clear();
}

// Active timers of a loop (engine thread).
std::size_t ActiveTimers(uv_loop_t* loop) {
    // uv_walk visits every handle of the loop, and only timers that are active are counted.
    std::size_t count = 0;
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            if (handle->type == UV_TIMER && uv_is_active(handle)) {
                ++*static_cast<std::size_t*>(arg);
            }
        },
        &count);
    return count;
}

TEST_F(UdpChannelTest, StreamThatNeverBeginsTimesOutOnce) {
    // A 30 ms guard with nothing ever sent, so the timer fires soon after start.
    auto channel =
        host(std::make_shared<RecordingUdp<GuardedUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies, 30));
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return !o.errors.empty(); }));
    // Zero active timers after the error shows that the timer was one-shot and was not restarted.
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_EQ(ActiveTimers(channel->loop), 0u); }));
    EXPECT_EQ(channel->observed.get().errors, std::vector<std::int32_t>{UV_ETIMEDOUT});
    EXPECT_EQ(channel->getChannelState(), State::Running) << "the derived class decides";
}

TEST_F(UdpChannelTest, FirstDatagramDisarmsTheTimeOutForGood) {
    // The default 60 s guard cannot fire during the test, so the one active timer is the guard,
    // and the delivered datagram must stop it.
    auto channel = host(std::make_shared<RecordingUdp<GuardedUdp>>("Test", "127.0.0.1", m_Port, kBothFamilies,
                                                                   TimeoutUdpIOChannel::kFirstDataTimeoutMs));
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_EQ(ActiveTimers(channel->loop), 1u); }));
    send(*m_Engine, *channel, "hello");
    ASSERT_TRUE(channel->observed.waitFor([](const Observed& o) { return o.datagrams.size() == 1; }));
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { EXPECT_EQ(ActiveTimers(channel->loop), 0u); }));
    EXPECT_TRUE(channel->observed.get().errors.empty());
}

}  // namespace
