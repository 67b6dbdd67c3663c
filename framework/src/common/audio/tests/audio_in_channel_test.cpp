// The audio-in channel: message layouts of the three versions, the pending
// ring and its limits, the format message, the sealed version 2, and the UDP
// channel on loopback (plain, and refusing to start without its key).
#include "audio/src/audio_in_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/src/audio_in_transport_channels.h"
#include "core/base_engine.h"
#include "core/engine_thread_check.h"
#include "crypto/crypto_cipher.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The channel over a recording transport; Encrypt appends `growth` bytes.
class RecordingChannel : public AudioInChannel {
  public:
    // Encryption is switched on by the second base argument only when the test asks for cipher
    // growth.
    RecordingChannel(std::uint8_t version, std::size_t growth = 0)
        : AudioInChannel(version, growth > 0 ? 1 : 0, nullptr), m_Growth(growth) {}
    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t* data, std::uint32_t length) override { return TrySend(data, length); }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        sent.emplace_back(data, data + length);
        return true;
    }
    void Ping() { SendPing(); }
    std::vector<Bytes> sent;

  protected:
    // Stands in for the cipher: it XORs the payload in place with 0x5A and appends `m_Growth`
    // bytes of 0xEE. It returns 0 when the result would exceed `capacity`, and otherwise the new
    // length.
    std::size_t Encrypt(const std::uint8_t*, std::size_t, std::uint8_t* payload, std::size_t length,
                        std::size_t capacity) override {
        if (length + m_Growth > capacity) {
            return 0;
        }
        for (std::size_t i = 0; i < length; ++i) {
            payload[i] ^= 0x5A;
        }
        std::memset(payload + length, 0xEE, m_Growth);
        return length + m_Growth;
    }

  private:
    std::size_t m_Growth;
};

// Fills n bytes counting up from `seed` and wrapping at 256, so slices can be compared by content.
Bytes Frame(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i);
    }
    return b;
}

// Reads a little-endian 32-bit value, the counter field that starts at byte 3 of each message.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(AudioInChannelTest, OneFrameIsOneMessageWithSequenceAndCounter) {
    RecordingChannel channel(1);
    const Bytes frame = Frame(100);
    channel.onEncodedFrames(frame.data(), frame.size());
    channel.onEncodedFrames(frame.data(), frame.size());
    channel.flushPending();
    ASSERT_EQ(channel.sent.size(), 2u);
    // A version 1 message is a 7-byte header plus the frame. Byte 0 is the version, byte 1 is the
    // type (0 for data), byte 2 is a per-message sequence, and bytes 3 to 6 hold the counter.
    EXPECT_EQ(channel.sent[0].size(), 107u);
    EXPECT_EQ(Bytes(channel.sent[0].begin(), channel.sent[0].begin() + 3), (Bytes{1, 0, 0}));
    EXPECT_EQ(U32At(channel.sent[0], 3), 0u);
    EXPECT_EQ(Bytes(channel.sent[0].begin() + 7, channel.sent[0].end()), frame);
    EXPECT_EQ(channel.sent[1][2], 1);
    EXPECT_EQ(U32At(channel.sent[1], 3), 1u);
}

TEST(AudioInChannelTest, LargeFramesAreSplitAndAFullRingDropsTheRest) {
    RecordingChannel channel(1);
    const Bytes frame = Frame(3000);
    channel.onEncodedFrames(frame.data(), frame.size());
    channel.flushPending();
    // 3000 bytes split into slots of at most 1364: 1364 + 1364 + 272. Each slot gets the next
    // sequence number.
    ASSERT_EQ(channel.sent.size(), 3u);
    EXPECT_EQ(channel.sent[0].size(), 7u + 1364);
    EXPECT_EQ(channel.sent[1].size(), 7u + 1364);
    EXPECT_EQ(channel.sent[2].size(), 7u + 272);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(channel.sent[i][2], i);
    }

    channel.sent.clear();
    const Bytes small = Frame(10);
    channel.onEncodedFrames(small.data(), small.size());  // one slot pending
    const std::string log =
        KestroTest::CaptureLog([&] { channel.onEncodedFrames(frame.data(), frame.size()); });
    EXPECT_TRUE(KestroTest::Contains(log, "audio-in: pending buffer ring full, dropping 272 byte(s)")) << log;
    channel.flushPending();
    ASSERT_EQ(channel.sent.size(), 3u);
    EXPECT_EQ(channel.GetDroppedMessages(), 1u);
    // Nothing empty goes out.
    channel.onEncodedFrames(small.data(), 0);
    channel.flushPending();
    EXPECT_EQ(channel.sent.size(), 3u);
}

TEST(AudioInChannelTest, VersionZeroCarriesTheFormatTimeAndShortFormats) {
    RecordingChannel channel(0);
    RecorderAudioFormat format;
    format.codec = kAudioCodecOpus;
    format.header = Bytes(1350, 7);
    channel.setFormat(format);
    // setFormat sends only after onConnected has been called, even though IsConnected reports
    // true.
    EXPECT_TRUE(channel.sent.empty());  // not connected yet
    channel.onConnected();
    ASSERT_EQ(channel.sent.size(), 1u);
    // Version 0 sends the format as a bare 7-byte message of type 2, without the header bytes.
    EXPECT_EQ(channel.sent[0], (Bytes{0, 2, 0, 0, 0, 0, 0}));
    const Bytes frame = Frame(20);
    channel.onEncodedFrames(frame.data(), frame.size());
    channel.flushPending();
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1][0], 0);
    EXPECT_NE(U32At(channel.sent[1], 3), 0u);  // the low bits of the format time
    channel.Ping();
    // A ping is a 7-byte message of type 1.
    EXPECT_EQ(channel.sent.back(), (Bytes{0, 1, 0, 0, 0, 0, 0}));
}

TEST(AudioInChannelTest, FormatMessagesCarryTheCodecTypeAndTheHeader) {
    struct Case {
        std::int32_t codec;
        std::uint8_t type;
        const char* warning;
    };
    // The codec type goes into byte 3 of the format message. Opus and the default codec map to 1,
    // PCM to 0, and any other codec also sends 0 but logs a warning.
    for (const Case c : {Case{kAudioCodecOpus, 1, nullptr}, Case{kAudioCodecDefault, 1, nullptr},
                         Case{kAudioCodecPcm, 0, nullptr}, Case{kAudioCodecFlac, 0, "Unsupported codec type flac"},
                         Case{kAudioCodecUndefined, 0, "Unsupported codec type undefined"}}) {
        RecordingChannel channel(1);
        channel.onConnected();
        RecorderAudioFormat format;
        format.codec = c.codec;
        format.header = Frame(1350, 3);
        const std::string log = KestroTest::CaptureLog([&] { channel.setFormat(format); });
        ASSERT_EQ(channel.sent.size(), 1u);
        const Bytes& m = channel.sent[0];
        ASSERT_EQ(m.size(), 7u + 1350);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 7), (Bytes{1, 2, 0, c.type, 0, 0, 0})) << c.codec;
        // The full 1350-byte header follows the 7-byte message header unchanged.
        EXPECT_EQ(Bytes(m.begin() + 7, m.end()), format.header);
        if (c.warning != nullptr) {
            EXPECT_TRUE(KestroTest::Contains(log, c.warning)) << log;
        }
    }
}

TEST(AudioInChannelTest, VersionTwoSealsPayloadsInSlotsWithRoomForTheCipher) {
    // 28 bytes of growth make room for a 12-byte nonce and a 16-byte tag.
    RecordingChannel channel(2, 28);  // a 12-byte nonce and a 16-byte tag
    const Bytes frame = Frame(1364);
    channel.onEncodedFrames(frame.data(), frame.size());
    channel.flushPending();
    ASSERT_EQ(channel.sent.size(), 1u);
    const Bytes& m = channel.sent[0];
    // Version 2 adds an eighth header byte, here 1. A full 1364-byte slot still carries the 28
    // extra cipher bytes, so slots leave room for the cipher beyond the payload limit.
    ASSERT_EQ(m.size(), 8u + 1364 + 28);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 3), (Bytes{2, 0, 0}));
    EXPECT_EQ(m[7], 1);
    // The payload starts at byte 8 and has passed through Encrypt.
    EXPECT_EQ(m[8], frame[0] ^ 0x5A);

    RecorderAudioFormat format;
    format.codec = kAudioCodecOpus;
    format.header = Frame(1350);
    channel.setFormat(format);
    channel.onConnected();
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1].size(), 8u + 1350 + 28);
    // The format message gets the same eighth byte and the cipher growth around its 1350-byte
    // header.
    EXPECT_EQ(Bytes(channel.sent[1].begin(), channel.sent[1].begin() + 8), (Bytes{2, 2, 0, 1, 0, 0, 0, 1}));
    channel.Ping();  // version 2 has no pings
    EXPECT_EQ(channel.sent.size(), 2u);
}

// A UDP socket on loopback standing for the streamer.
class UdpListener {
  public:
    // Binding to port 0 lets the system choose a free loopback port, which getsockname then
    // reports in `port`.
    UdpListener() {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~UdpListener() { ::close(m_Fd); }
    // Waits up to the shared await limit for one datagram of at most 4096 bytes; false means a
    // timeout or an empty or failed receive.
    bool Receive(Bytes& out) {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
            return false;
        }
        out.resize(4096);
        const ssize_t n = ::recv(m_Fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    }
    // True only when nothing became readable within `ms` milliseconds.
    bool NothingWithin(int ms) {
        pollfd p{m_Fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    std::uint16_t port = 0;

  private:
    int m_Fd;
};

TEST(AudioInUdpChannelTest, SendsTheFormatThenTheFramesOnLoopback) {
    UdpListener peer;
    auto engine = std::make_shared<BaseEngine>("AudioInMngr");
    engine->start();
    auto channel = std::make_shared<AudioInUdpChannel>("127.0.0.1", peer.port, 1, nullptr, nullptr,
                                                       std::set<std::int32_t>{AF_INET});
    RecorderAudioFormat format;
    format.codec = kAudioCodecPcm;
    format.header = Bytes(1350, 9);
    channel->setFormat(format);
    // Adding the channel to the running engine starts it, and the format set beforehand is the
    // first datagram the peer sees.
    engine->Add(channel);
    Bytes got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got.size(), 7u + 1350);
    EXPECT_EQ(got[1], 2);
    const Bytes frame = Frame(500);
    for (int i = 0; i < 3; ++i) {
        // Without any explicit flushPending, each frame arrives as its own 507-byte datagram
        // carrying sequence i.
        channel->onEncodedFrames(frame.data(), frame.size());
        ASSERT_TRUE(peer.Receive(got));
        EXPECT_EQ(got.size(), 507u);
        EXPECT_EQ(got[2], i);
    }
    engine->Remove(channel);
    engine->stop();
}

TEST(AudioInUdpChannelTest, AnEncryptedSessionWithoutItsKeySendsNothing) {
    UdpListener peer;
    // A ChaCha20-Poly1305 factory that holds no keys cannot supply a cipher for version 2.
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);  // no keys
    std::shared_ptr<AudioInUdpChannel> channel;
    KestroTest::CaptureLog([&] {
        channel = std::make_shared<AudioInUdpChannel>("127.0.0.1", peer.port, 2, factory, nullptr,
                                                      std::set<std::int32_t>{AF_INET});
    });
    // start is called on this thread with its own loop, so the scope marks the thread as the
    // engine thread.
    EngineThreadCheck::EngineThreadScope scope;
    uv_loop_t loop;
    uv_loop_init(&loop);
    bool started = true;
    const std::string log = KestroTest::CaptureLog([&] { started = channel->start(&loop); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(KestroTest::Contains(log, "no AudioIn cipher")) << log;
    const Bytes frame = Frame(50);
    channel->onEncodedFrames(frame.data(), frame.size());
    channel->flushPending();
    uv_run(&loop, UV_RUN_NOWAIT);
    // After the refused start, neither queued frames nor a flush reach the peer.
    EXPECT_TRUE(peer.NothingWithin(100));
    // uv_loop_close returns 0 only when no handles remain open on the loop, so the failed start
    // leaves none behind.
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(AudioInTcpChannelTest, StoppingAStoppedChannelSucceeds) {
    AudioInTcpChannel channel("127.0.0.1", 9, 1, nullptr);
    bool stopped = false;
    // stop on a channel that was never started returns true and logs that it is already stopped.
    const std::string log = KestroTest::CaptureLog([&] { stopped = channel.stop(); });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(KestroTest::Contains(log, "AudioInTcpChannel already stopped")) << log;
}

}  // namespace
