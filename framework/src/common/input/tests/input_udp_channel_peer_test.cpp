// The UDP input channel against a datagram socket on loopback standing in for
// the streamer: connect records until the first position record, discrete
// records repeated through the window and then silence, moves sent once,
// sealed datagrams behind the marker, and no start without a cipher on an
// encrypted session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "core/engine_thread_check.h"
#include "input/src/input_udp_channel.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects position callbacks from the engine thread; coordinates are stored signed so
// expectations can use negative values.
class Positions {
  public:
    void Add(std::uint64_t x, std::uint64_t y, std::uint8_t s) {
        std::lock_guard lock(m_Mutex);
        m_Seen.push_back({static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), s});
        m_Changed.notify_all();
    }
    // Waits up to kAwaitLimit for at least n positions in total; returns false on timeout.
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return m_Seen.size() >= n; });
    }
    struct Seen {
        std::int64_t x;
        std::int64_t y;
        std::uint8_t stream;
    };
    std::vector<Seen> Get() {
        std::lock_guard lock(m_Mutex);
        return m_Seen;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Seen> m_Seen;
};

class InputUdpChannelTest : public ::testing::Test {
  protected:
    // Binds the peer socket to a kernel-chosen loopback port and starts the engine; Start creates
    // the channel later, so each test can choose its cipher.
    void SetUp() override {
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        engine = std::make_shared<BaseEngine>("Input");
        engine->start();
    }
    // Removes the channel before stopping the engine; a test that never calls Start leaves channel
    // empty.
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
        }
        engine->stop();
        ::close(peer);
    }

    // A version 2 channel aimed at the peer socket; a null factory gives an unencrypted session.
    void Start(std::shared_ptr<CryptoFactory> factory = nullptr) {
        channel = std::make_shared<InputUdpChannel>(
            "127.0.0.1", port, 2, Kestro::SecretBytes{},
            [this](std::uint64_t x, std::uint64_t y, std::uint8_t s) { positions.Add(x, y, s); },
            [](InputChannelNotification) {}, std::set<std::int32_t>{AF_INET}, std::move(factory));
        ASSERT_TRUE(engine->Add(channel));
    }

    // The next datagram, empty after `timeoutMs` without one.
    Bytes Receive(int timeoutMs = -1) {
        pollfd p{peer, POLLIN, 0};
        // A negative timeout means the shared kAwaitLimit.
        const int wait = timeoutMs < 0 ? static_cast<int>(KestroTest::kAwaitLimit.count()) : timeoutMs;
        if (::poll(&p, 1, wait) <= 0) {
            return {};
        }
        // recvfrom truncates anything longer than 2048 bytes, and a failed receive yields an empty
        // result.
        Bytes data(2048);
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(peer, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // Remembers the sender so Reply answers the channel's own source address. Reply needs one
        // Receive first; before that the address is empty.
        client = from;
        clientLength = len;
        return data;
    }

    void Reply(const Bytes& bytes) {
        ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLength);
    }

    // Receives the connect record and answers with a position record, which
    // ends the connect repeats.
    void Handshake() {
        const Bytes connect = Receive();
        ASSERT_EQ(connect.size(), 24u);
        EXPECT_EQ(connect[0], 2);
        EXPECT_EQ(connect[1], 16);
        // A version 1 position record; PositionRecordReachesTheCallback expects it as x 10, y -10,
        // stream 2.
        Reply({1, 10, 0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 1, 2});
        // Waiting for the callback ensures the channel has handled the reply before the test goes
        // on.
        ASSERT_TRUE(positions.WaitFor(1));
    }

    int peer = -1;
    std::uint16_t port = 0;
    sockaddr_storage client{};
    socklen_t clientLength = 0;
    Positions positions;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<InputUdpChannel> channel;
};

TEST_F(InputUdpChannelTest, PositionRecordReachesTheCallback) {
    Start();
    Handshake();
    const auto seen = positions.Get();
    EXPECT_EQ(seen[0].x, 10);
    EXPECT_EQ(seen[0].y, -10);
    EXPECT_EQ(seen[0].stream, 2);
    // A version-0 record keeps the last stream index.
    Reply({0, 3, 0, 0, 0, 4, 0, 0, 0});
    ASSERT_TRUE(positions.WaitFor(2));
    EXPECT_EQ(positions.Get()[1].stream, 2);
}

TEST_F(InputUdpChannelTest, ConnectRepeatsEverySecondUntilAPositionRecord) {
    Start();
    // The channel repeats the connect record unchanged, so both receives see identical bytes.
    const Bytes first = Receive();
    const Bytes second = Receive();
    EXPECT_EQ(first, second);
    Reply({255});
    // Even an ignored record ends the repeats.
    const Bytes maybe = Receive(1500);
    if (!maybe.empty()) {
        EXPECT_TRUE(Receive(1500).empty()) << "a repeat was in flight at most";
    }
}

TEST_F(InputUdpChannelTest, KeyIsRepeatedTenTimesThenSilence) {
    Start();
    Handshake();
    // Scan code 0x11D is expected as code byte 0x1D with flags 3, as in the streamer test.
    ASSERT_TRUE(channel->onScanCodeEvent(0x11D, true, 0x12345678));
    const Bytes first = Receive();
    // Layout checked here: byte 0 version, byte 1 kind, byte 2 code, byte 3 flags, byte 18 stream,
    // and bytes 20..23 the time in little-endian order, so 0x12345678 arrives as 78 56 34 12.
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(first[1], 1);
    EXPECT_EQ(first[2], 0x1D);
    EXPECT_EQ(first[3], 0x03);
    EXPECT_EQ(first[18], 0);
    EXPECT_EQ(Bytes(first.begin() + 20, first.end()), (Bytes{0x78, 0x56, 0x34, 0x12}));
    // Nine more identical copies make ten sends in all, followed by nothing within 200 ms.
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(Receive(), first) << "repeat " << i;
    }
    EXPECT_TRUE(Receive(200).empty());
}

TEST_F(InputUdpChannelTest, SecondKeyJoinsTheFirstOldestFirst) {
    Start();
    Handshake();
    ASSERT_TRUE(channel->onVirtualKeyEvent(0x41, true, 5));
    ASSERT_TRUE(channel->onVirtualKeyEvent(0x41, false, 6));
    const Bytes first = Receive();
    ASSERT_EQ(first.size(), 24u);
    Bytes joined;
    // Skips repeats of the press sent alone until the datagram carrying both records arrives.
    do {
        joined = Receive();
    } while (joined.size() == 24u);
    ASSERT_EQ(joined.size(), 48u);
    // The older record leads the datagram and is byte-for-byte the one that was sent alone.
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 24), first);
    EXPECT_EQ(joined[24 + 3], 0x04) << "the release comes second";
    EXPECT_EQ(joined[24 + 19], 1) << "the keyboard sequence advanced";
}

TEST_F(InputUdpChannelTest, AbsoluteMoveIsSentOnce) {
    Start();
    Handshake();
    // Stream 3 and x 65535 must come back in byte 18 and in little-endian bytes 2..5.
    ASSERT_TRUE(channel->onMouseAbsoluteMoveEvent(3, 65535, 7, 0));
    const Bytes move = Receive();
    ASSERT_EQ(move.size(), 24u);
    EXPECT_EQ(move[18], 3);
    EXPECT_EQ(Bytes(move.begin() + 2, move.begin() + 6), (Bytes{0xFF, 0xFF, 0, 0}));
    // Moves are not repeated: nothing else arrives within 100 ms.
    EXPECT_TRUE(Receive(100).empty());
}

TEST_F(InputUdpChannelTest, EncryptedDatagramsCarryTheMarkerAndOpen) {
    // Setting the receive config to the transmit key lets the test's own cipher open what the
    // channel seals.
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    ASSERT_TRUE(factory->GenerateKey());
    const auto& tx = factory->GetTxConfig();
    ASSERT_TRUE(factory->SetRxConfig({tx.key, tx.nonceLength, tx.tagLength}));
    auto opener = factory->NewCipher("Input");
    Start(factory);
    // The first datagram is the sealed connect record.
    const Bytes sealed = Receive();
    ASSERT_GT(sealed.size(), 4u + 24u);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), (Bytes{0x50, 0x43, 0x43, 0x80}));
    Bytes payload(sealed.begin() + 4, sealed.end());
    // Sealing adds two trailing regions, so the 24 record bytes grow by nonceLength + tagLength.
    const std::size_t extra = tx.nonceLength + tx.tagLength;
    ASSERT_EQ(payload.size(), 24u + extra);
    // Decrypts the 24 record bytes in place, using the trailing regions that start at offsets 24
    // and 24 + nonceLength.
    ASSERT_TRUE(opener->Decrypt(payload.data(), 24, payload.data() + 24, payload.data() + 24 + tx.nonceLength));
    EXPECT_EQ(payload[0], 2);
    EXPECT_EQ(payload[1], 16);
}

TEST(InputUdpChannelStartTest, EncryptedSessionWithoutCipherDoesNotStart) {
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    // The factory never generated a key, and start must refuse it.
    InputUdpChannel c("127.0.0.1", 9, 2, Kestro::SecretBytes{}, nullptr, [](InputChannelNotification) {},
                      {AF_INET}, factory);
    EngineThreadCheck::EngineThreadScope scope;
    uv_loop_t loop;
    uv_loop_init(&loop);
    bool started = true;
    const std::string log = KestroTest::CaptureLog([&] { started = c.start(&loop); });
    EXPECT_FALSE(started);
    EXPECT_NE(log.find("no cipher"), std::string::npos) << log;
    EXPECT_EQ(c.getChannelState(), Channel::State::Stopped);
    // One pass of the loop lets pending handle closes finish. uv_loop_close returns 0 only when no
    // handle is left open, so a failed start must not leave one behind.
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
