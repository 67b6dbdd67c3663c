// The audio-out channels on loopback against a streamer stand-in thread:
// KTFP over TCP and KUFP over UDP, PCM and Opus made by libopus. The stand-in
// checks the connect message, answers the header request and streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "audio/src/audio_out_transport_channels.h"
#include "audio/src/opus_audio_decoder.h"
#include "audio_test_support.h"
#include "core/base_engine.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "core/engine_thread_check.h"
#include "testing/await_limit.h"
#include "testing/log_capture.h"

namespace {

using AudioTest::Bytes;

// A player that counts frames and lets the test wait for them (written on
// the engine thread).
class WaitablePlayer : public AudioPlayer {
  public:
    // The format is stored under the mutex because the engine thread calls init while the test
    // thread reads it through Format().
    int init(const AudioFormat& f) override {
        std::lock_guard lock(m_Mutex);
        format = f;
        return 0;
    }
    int start() override { return 0; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    // The samples are ignored: only the frame total and the write count change. Every waiter is
    // woken so WaitForWrites can check its target again.
    int write(const std::uint8_t* /*data*/, std::size_t count) override {
        std::lock_guard lock(m_Mutex);
        frames += count;
        ++writes;
        m_Changed.notify_all();
        return 0;
    }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }
    // Returns false if fewer than n writes have happened once kAwaitLimit runs out. The predicate
    // form also counts writes made before the wait began and copes with spurious wakeups.
    bool WaitForWrites(int n) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return writes >= n; });
    }
    std::size_t Frames() {
        std::lock_guard lock(m_Mutex);
        return frames;
    }
    AudioFormat Format() {
        std::lock_guard lock(m_Mutex);
        return format;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    AudioFormat format;
    std::size_t frames = 0;
    int writes = 0;
};

// The header payload, the data packets in send order, the frames each packet should yield at the
// player, and whether the pipeline needs an Opus decoder.
struct Stream {
    Bytes header;
    std::vector<Bytes> packets;
    std::size_t framesPerPacket;
    bool opus;
};

// PcmStream builds ten packets of 480 * 4 bytes, each filled with its own index so packets differ.
// framesPerPacket of 480 means each 1920-byte packet should reach the player as 480 frames of 4
// bytes.
Stream PcmStream() {
    Stream s;
    s.header = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0};
    for (int i = 0; i < 10; ++i) {
        s.packets.push_back(Bytes(480 * 4, static_cast<std::uint8_t>(i)));
    }
    s.framesPerPacket = 480;
    s.opus = false;
    return s;
}

// Encodes ten packets of 960 stereo frames of a sine wave with a 48000 Hz libopus encoder. The
// header is a 266-byte buffer in which only the first twelve bytes are set.
Stream OpusStream() {
    Stream s;
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    s.header = Bytes(266, 0);
    s.header[0] = 1;
    s.header[2] = 1;
    s.header[4] = 16;
    s.header[5] = 0x80;
    s.header[6] = 0xBB;
    s.header[7] = 2;
    s.header[8] = 1;  // one coupled stream
    s.header[9] = 1;
    s.header[10] = 0;
    s.header[11] = 1;
    // 960 interleaved stereo frames: index 2i is the left sample and 2i+1 the right, and both get
    // the same value.
    std::vector<std::int16_t> pcm(960 * 2);
    for (int p = 0; p < 10; ++p) {
        for (int i = 0; i < 960; ++i) {
            pcm[static_cast<std::size_t>(2 * i)] = pcm[static_cast<std::size_t>(2 * i + 1)] =
                static_cast<std::int16_t>(6000 * std::sin(0.05 * (p * 960 + i)));
        }
        // 1500 bytes is the output capacity given to opus_encode; the packet is then cut to the n
        // bytes actually encoded.
        Bytes packet(1500);
        const int n = opus_encode(encoder, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
        packet.resize(static_cast<std::size_t>(n));
        s.packets.push_back(packet);
    }
    opus_encoder_destroy(encoder);
    s.framesPerPacket = 960;
    s.opus = true;
    return s;
}

// Loops until n bytes have arrived, polling for at most kAwaitLimit before each recv. It returns
// false on a timeout, an error or the peer closing (recv returning 0). out is always resized to n,
// even when fewer bytes were filled.
bool ReadExactly(int fd, Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Listens on loopback; `Serve` runs on its own thread.
class StandIn {
  public:
    // sin_port is left at zero, so bind takes a free port chosen by the kernel, and getsockname
    // reads it back into port. Only stream sockets listen, with a backlog of 1.
    explicit StandIn(int type) : m_Type(type) {
        m_Fd = ::socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        if (type == SOCK_STREAM) {
            ::listen(m_Fd, 1);
        }
    }
    // The serving thread is joined before the socket is closed, so serve never works on a closed
    // descriptor.
    ~StandIn() {
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        ::close(m_Fd);
    }
    // Passes the bound socket to serve on a new thread. Run may be called at most once, because
    // assigning to a joinable std::thread terminates the program.
    void Run(std::function<void(int)> serve) { m_Thread = std::thread([this, serve] { serve(m_Fd); }); }
    std::uint16_t port = 0;

  private:
    int m_Type;
    int m_Fd;
    std::thread m_Thread;
};

const Bytes kToken = {0x10, 0x20, 0x30};

// The bool parameter picks the stream: true for Opus, false for PCM.
class AudioOutLoopbackTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        engine = std::make_shared<BaseEngine>("AudioOutMngr");
        engine->start();
        ASSERT_TRUE(engine->isStarted());
    }
    // Removes a channel that is still held because a test stopped early on a failed ASSERT. Tests
    // that run to the end remove it themselves and reset channel.
    void TearDown() override {
        if (channel) {
            engine->Remove(channel);
        }
        engine->stop();
    }
    // Each call makes a new player and stores it in player for the test's checks. Opus streams get
    // an OpusAudioDecoder; PCM gets a null decoder and passes straight through.
    std::shared_ptr<AudioPipeline> MakePipeline(const Stream& s) {
        player = std::make_shared<WaitablePlayer>();
        return std::make_shared<AudioPipeline>(
            s.opus ? std::unique_ptr<AudioDecoder>(std::make_unique<OpusAudioDecoder>()) : nullptr, player);
    }

    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<WaitablePlayer> player;
    std::atomic<bool> sawHeaderRequest{false};
};

TEST_P(AudioOutLoopbackTest, KtfpOverTcpPlaysAfterTheHeaderRequest) {
    const Stream s = GetParam() ? OpusStream() : PcmStream();
    StandIn peer(SOCK_STREAM);
    // The lambda captures s and the fixture by reference. That holds because peer is declared
    // after s, so peer's destructor joins the thread before s is destroyed.
    peer.Run([&](int listener) {
        const int fd = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        Bytes got;
        const Bytes connect = Ktfp::BuildConnectMessage(kAudioOutConnectConfig, kToken);
        // The first bytes from the client must match the connect message exactly, byte for byte.
        ASSERT_TRUE(ReadExactly(fd, got, connect.size()));
        EXPECT_EQ(got, connect);
        // Data before the header: the client must ask for the header.
        Bytes block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameData, s.packets[0]));
        ::send(fd, block.data(), block.size(), 0);
        // The client must answer the early data block with exactly one byte, 0x47, before any
        // header is sent.
        ASSERT_TRUE(ReadExactly(fd, got, 1));
        EXPECT_EQ(got, Bytes{0x47});
        sawHeaderRequest = true;
        // The last KtfpBlock argument runs 1 for the header and then 2, 3 and on for the data
        // blocks. The early block uses the default.
        block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameHeader, s.header), 1);
        ::send(fd, block.data(), block.size(), 0);
        for (std::size_t i = 0; i < s.packets.size(); ++i) {
            block = AudioTest::KtfpBlock(AudioTest::Body(kAudioFrameData, s.packets[i]),
                                         static_cast<std::uint8_t>(i + 2));
            ::send(fd, block.data(), block.size(), 0);
        }
        // Keep the connection until the client closes it.
        Bytes rest;
        // Asks for 1 MiB, so this read ends only when the client closes or the poll times out.
        ReadExactly(fd, rest, 1 << 20);
        ::close(fd);
    });
    auto c = std::make_shared<AudioOutTcpChannel>("127.0.0.1", peer.port, kToken,
                                                  [](AudioOutChannelNotification) {}, MakePipeline(s), nullptr,
                                                  std::set<std::int32_t>{AF_INET});
    channel = c;
    engine->Add(channel);
    // Waits for one player write per packet.
    ASSERT_TRUE(player->WaitForWrites(static_cast<int>(s.packets.size())));
    EXPECT_TRUE(sawHeaderRequest);
    // The frame total must be exactly packets times framesPerPacket, for example 10 * 480 = 4800
    // for PCM or 10 * 960 = 9600 for Opus. So the data block sent before the header added nothing.
    EXPECT_EQ(player->Frames(), s.packets.size() * s.framesPerPacket);
    EXPECT_EQ(player->Format().channels, 2);
    EXPECT_EQ(player->Format().sampleRate, 48000);
    // Every block received is counted: the early data block, the header and ten packets make 12.
    EXPECT_EQ(c->GetReceivedFrames(), s.packets.size() + 2);
    engine->Remove(channel);
    channel.reset();
}

TEST_P(AudioOutLoopbackTest, KufpOverUdpPlaysSplitFrames) {
    const Stream s = GetParam() ? OpusStream() : PcmStream();
    StandIn peer(SOCK_DGRAM);
    // Over UDP the first datagram from the client is the connect message, and its source address
    // is where all frames are sent.
    peer.Run([&](int fd) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        Bytes buffer(2048);
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, static_cast<int>(KestroTest::kAwaitLimit.count())), 0);
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        buffer.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(buffer, Ktfp::BuildConnectMessage(kAudioOutConnectConfig, kToken));
        auto sendFrame = [&](std::uint8_t id, const Bytes& body) {
            // Chunks of at most 1000 bytes.
            const std::uint16_t max = static_cast<std::uint16_t>((body.size() + 999) / 1000 - 1);
            for (std::uint16_t k = 0; k <= max; ++k) {
                const std::size_t begin = k * 1000u;
                const std::size_t end = std::min(body.size(), begin + 1000u);
                // Each datagram carries one slice of the body and is passed the frame id, the
                // chunk index k and the last index max.
                const Bytes dgram =
                    AudioTest::Datagram(id, 1, k, max, id, Bytes(body.begin() + static_cast<long>(begin),
                                                                 body.begin() + static_cast<long>(end)));
                ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        };
        // Over UDP no header request is waited for: the header goes first as frame 0, then data
        // frames 1 to 10.
        sendFrame(0, AudioTest::Body(kAudioFrameHeader, s.header));
        for (std::size_t i = 0; i < s.packets.size(); ++i) {
            sendFrame(static_cast<std::uint8_t>(i + 1), AudioTest::Body(kAudioFrameData, s.packets[i]));
        }
    });
    // The trailing nullptr stands where the encrypted-session test below passes a CryptoFactory.
    auto c = std::make_shared<AudioOutUdpChannel>("127.0.0.1", peer.port, kToken,
                                                  [](AudioOutChannelNotification) {}, MakePipeline(s), nullptr,
                                                  std::set<std::int32_t>{AF_INET}, nullptr);
    channel = c;
    engine->Add(channel);
    ASSERT_TRUE(player->WaitForWrites(static_cast<int>(s.packets.size())));
    EXPECT_EQ(player->Frames(), s.packets.size() * s.framesPerPacket);
    AudioOutChannelStats stats;
    c->GetStats(stats);
    EXPECT_EQ(stats.kind, AudioOutChannelStats::kKindUdp);
    // Frames count reassembled messages, the header plus ten packets, so 11. Packets count
    // datagrams.
    EXPECT_EQ(stats.framesReceived, s.packets.size() + 1);
    EXPECT_GT(stats.packetsReceived, 0u);
    engine->Remove(channel);
    channel.reset();
}

// Instances are named Opus and Pcm after the bool parameter.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioOutLoopbackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Opus" : "Pcm"; });

// A session asked to be encrypted but the factory holds no "AudioOut" key:
// the channel refuses to start instead of receiving in the clear.
TEST(AudioOutUdpChannelTest, NoCipherForAnEncryptedSessionRefusesToStart) {
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    auto pipeline = std::make_shared<AudioPipeline>(nullptr, std::make_shared<WaitablePlayer>());
    // The channel is built with the keyless factory in the slot where the loopback test passes
    // nullptr.
    AudioOutUdpChannel c("127.0.0.1", 9, kToken, [](AudioOutChannelNotification) {}, pipeline, nullptr,
                         {AF_INET}, factory);
    // start is called directly on a local uv loop rather than through a BaseEngine, with the scope
    // held for the whole call.
    EngineThreadCheck::EngineThreadScope scope;
    uv_loop_t loop;
    uv_loop_init(&loop);
    bool started = true;
    // started begins true, so the check proves start returned false. CaptureLog keeps the
    // refusal's log out of the test output.
    KestroTest::CaptureLog([&] { started = c.start(&loop); });
    EXPECT_FALSE(started);
    // One non-blocking run lets any handles closed during the failed start finish closing.
    // uv_loop_close returns 0 only when no handle is still open.
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
