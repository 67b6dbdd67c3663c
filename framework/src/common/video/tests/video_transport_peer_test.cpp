// The video channels against the stand-in streamer on loopback: KUFP (plain,
// sealed, with lost chunks and frames) and KTFP (TCP, TLS). A reader takes
// every queued frame; each must be a frame the streamer sent, in order.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base_engine.h"
#include "crypto/crypto_factory.h"
#include "network/ssl_context.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/video_decoding_engine.h"
#include "video/src/video_tcp_channel.h"
#include "video/src/video_udp_channel.h"
#include "video_test_support.h"

namespace {

using namespace std::chrono_literals;
using PeerTest::PeerProcess;
using PeerTest::PeerScript;
using PeerTest::ScratchDir;
using VideoTest::Bytes;

// Lowercase hex SHA-256 of a compressed picture, the form compared with the hash on the streamer's
// F lines.
std::string Sha256Hex(const Bytes& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Plain lowercase hex, used to pass the key to the streamer on its command line.
std::string Hex(const Bytes& bytes) {
    std::string hex;
    char pair[3];
    for (auto byte : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Takes every frame off the queue, as the decoding engine would, and keeps
// the hash of its compressed picture.
class QueueReader {
  public:
    explicit QueueReader(std::shared_ptr<VideoFrameQueue> queue) : m_Queue(std::move(queue)) {
        // pop is given 20, so it returns empty from time to time and the loop rechecks m_Stop. An
        // empty result just loops.
        m_Thread = std::thread([this] {
            while (!m_Stop) {
                auto frame = m_Queue->pop(20);
                if (!frame) {
                    continue;
                }
                // The frame's compressed payload is copied out through write into a buffer of
                // exactly GetPayloadSize bytes.
                Bytes payload((*frame)->GetPayloadSize());
                (*frame)->write(payload.data(), payload.size());
                std::lock_guard lock(m_Mutex);
                m_Hashes.push_back(Sha256Hex(payload));
                // Every new hash wakes WaitFor, which checks only the latest one.
                m_Changed.notify_all();
            }
        });
    }
    // m_Stop is set before join, so the thread leaves after at most one more pop.
    ~QueueReader() {
        m_Stop = true;
        m_Thread.join();
    }
    // Returns true once the latest received hash is the given one, and false after 20 s. Frames
    // arrive in order, so seeing the last sent hash means every delivered frame is in.
    bool WaitFor(const std::string& hash) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, 20s, [&] { return !m_Hashes.empty() && m_Hashes.back() == hash; });
    }
    // A copy taken under the lock, because the reader thread may still be appending.
    std::vector<std::string> Hashes() {
        std::lock_guard lock(m_Mutex);
        return m_Hashes;
    }

  private:
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Hashes;
    std::thread m_Thread;
};

class Notifications {
  public:
    void Add(VideoChannelNotification n) {
        std::lock_guard lock(m_Mutex);
        m_List.push_back(n);
        m_Changed.notify_all();
    }
    bool WaitFor(VideoChannelNotification n, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, limit, [&] { return Count(n) > 0; });
    }
    // Count takes no lock: it is the predicate WaitFor runs with m_Mutex already held. Other
    // callers use CountLocked.
    int Count(VideoChannelNotification n) const {
        return static_cast<int>(std::count(m_List.begin(), m_List.end(), n));
    }
    int CountLocked(VideoChannelNotification n) {
        std::lock_guard lock(m_Mutex);
        return Count(n);
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<VideoChannelNotification> m_List;
};

struct Sent {
    int seq;
    std::string hash;
};

// The streamer's output lines after DONE.
struct StreamerLog {
    std::vector<Sent> frames;
    int requests = 0;
    int idr = 0;
    // Receive-time milliseconds from the GE lines, one per feedback message the streamer got.
    std::vector<int> feedbackMs;
};

// Blocks until the streamer prints DONE, then parses its whole output. F lines give sequence, an
// unused id and hash; RG and IDR lines are counted; GE lines give a time in milliseconds.
StreamerLog ReadLog(PeerProcess& peer) {
    bool found = false;
    peer.WaitForLine("DONE", &found);
    EXPECT_TRUE(found) << peer.Output();
    StreamerLog log;
    std::istringstream lines(peer.Output());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "F") {
            Sent sent;
            int id = 0;
            // The middle field is read only to get past it.
            words >> sent.seq >> id >> sent.hash;
            log.frames.push_back(sent);
        } else if (tag == "RG") {
            ++log.requests;
        } else if (tag == "IDR") {
            ++log.idr;
        } else if (tag == "GE") {
            int ms = 0;
            words >> ms;
            log.feedbackMs.push_back(ms);
        }
    }
    return log;
}

// Every received frame is a sent one, in sending order; returns the sequence
// numbers received.
std::vector<int> MatchInOrder(const std::vector<Sent>& sent, const std::vector<std::string>& received) {
    // Walks the sent list forward only: each received hash must be found at or after the last
    // match. Skipped sent frames are allowed, but reordered, repeated or unknown frames fail. Sent
    // seqs 0 to 4 with received hashes of 0, 1 and 4 give {0, 1, 4}.
    std::vector<int> seqs;
    std::size_t next = 0;
    for (const auto& hash : received) {
        while (next < sent.size() && sent[next].hash != hash) {
            ++next;
        }
        EXPECT_LT(next, sent.size()) << "a received frame was not sent, or came out of order";
        // Once the sent list is exhausted nothing later can match, so the walk stops after the one
        // failure.
        if (next == sent.size()) {
            break;
        }
        seqs.push_back(sent[next].seq);
        ++next;
    }
    return seqs;
}

class VideoTransportPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One scratch folder and stream serve every test in the suite, and TearDownTestSuite frees
        // them. With -bf 0 the sending order equals the display order, which the in-order checks
        // against the streamer's list and ffmpeg's framemd5 rely on.
        s_Dir = new ScratchDir();
        // 640x480 frames take several chunks; a key frame every 10 frames.
        const Bytes stream = VideoTest::MakeAnnexB(*s_Dir, "libx264", "640x480", 40,
                                                   {"-g", "10", "-bf", "0", "-x264-params", "scenecut=0"});
        ASSERT_FALSE(stream.empty());
        // The stream is written to a file because the streamer reads it through --stream.
        std::FILE* out = std::fopen(s_Dir->File("stream.h264").c_str(), "wb");
        std::fwrite(stream.data(), 1, stream.size(), out);
        std::fclose(out);
        // The TLS tests look up their certificate files in this same folder.
        ASSERT_FALSE(PeerTest::MakeTestCa(*s_Dir).empty());
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }

    void SetUp() override {
        // Each test gets a started engine, a fresh queue and a reader thread on it, so no frame
        // from an earlier test is counted.
        engine = std::make_shared<BaseEngine>("VideoMngr");
        engine->start();
        ASSERT_TRUE(engine->isStarted());
        queue = std::make_shared<VideoFrameQueue>();
        reader = std::make_unique<QueueReader>(queue);
    }
    void TearDown() override {
        // The channel leaves the engine before the engine stops, and the reader is reset last so
        // it keeps draining until the channel is gone.
        if (channel) {
            engine->Remove(channel);
        }
        engine->stop();
        reader.reset();
    }

    std::unique_ptr<PeerProcess> Streamer(const std::string& transport, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/python3",  PeerScript("streamer/video_streamer.py"),
                                         "--transport",       transport,
                                         "--stream",          s_Dir->File("stream.h264")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<PeerProcess>(argv);
        // Waits for the streamer's PORT line and parses the number after it. port must be set
        // before any channel is built.
        port = static_cast<std::uint16_t>(std::stoi(peer->WaitForLine("PORT ")));
        return peer;
    }
    VideoChannel::NotificationCallback Callback() {
        // The callback captures the fixture. Channels are removed in TearDown or in the test
        // before the fixture goes.
        return [this](VideoChannelNotification n) { notifications.Add(n); };
    }
    std::shared_ptr<VideoUdpChannel> Udp(const std::shared_ptr<CryptoFactory>& factory) {
        // A UDP channel to the streamer's loopback port. A null factory means plain chunks; a
        // factory means sealed ones.
        auto udp = std::make_shared<VideoUdpChannel>("127.0.0.1", port, 0, 2, queue, Bytes{1, 2, 3}, factory,
                                                     Callback(), nullptr, nullptr, nullptr,
                                                     std::set<std::int32_t>{AF_INET, AF_INET6});
        // Storing it in channel lets TearDown remove it.
        channel = udp;
        engine->Add(channel);
        return udp;
    }

    static ScratchDir* s_Dir;
    std::shared_ptr<BaseEngine> engine;
    std::shared_ptr<VideoFrameQueue> queue;
    std::unique_ptr<QueueReader> reader;
    std::shared_ptr<Channel> channel;
    Notifications notifications;
    std::uint16_t port = 0;
};

ScratchDir* VideoTransportPeerTest::s_Dir = nullptr;

Bytes TestKey() {
    // A fixed key with byte i = 7i + 3, so the same 32 bytes can be given to the streamer as hex.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return key;
}

std::shared_ptr<CryptoFactory> Factory(const Bytes& key) {
    // The receive side gets the shared key, so chunks the streamer seals with it can be opened.
    auto factory = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
    EXPECT_TRUE(factory->GenerateKey());
    factory->SetRxConfig({key, 12, 16});
    return factory;
}

TEST_F(VideoTransportPeerTest, UdpPlainDeliversEveryFrameInOrder) {
    auto peer = Streamer("udp", {});
    Udp(nullptr);
    const auto log = ReadLog(*peer);
    ASSERT_EQ(log.frames.size(), 40u);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    // All 40 frames are delivered in order, no key frame is asked for, and the started
    // notification comes once.
    EXPECT_EQ(MatchInOrder(log.frames, reader->Hashes()).size(), 40u);
    EXPECT_EQ(log.idr, 0);
    EXPECT_EQ(notifications.CountLocked(kVideoChannelStarted), 1);
}

TEST_F(VideoTransportPeerTest, UdpSealedDeliversEveryFrameInOrder) {
    const Bytes key = TestKey();
    auto peer = Streamer("udp", {"--key", Hex(key)});
    Udp(Factory(key));
    const auto log = ReadLog(*peer);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    EXPECT_EQ(MatchInOrder(log.frames, reader->Hashes()).size(), log.frames.size());
}

// A lost chunk comes back on a retransmission request: no key frame needed.
TEST_F(VideoTransportPeerTest, UdpLostChunkRecoversByRequest) {
    // The streamer withholds two chunks through its --drop options. Recovery shows as at least one
    // RG line and no IDR line.
    auto peer = Streamer("udp", {"--drop", "10:1", "--drop", "13:0"});
    Udp(nullptr);
    const auto log = ReadLog(*peer);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    EXPECT_EQ(MatchInOrder(log.frames, reader->Hashes()).size(), log.frames.size());
    EXPECT_GE(log.requests, 1);
    EXPECT_EQ(log.idr, 0);
}

// A frame that never arrives costs the frames up to the next key frame.
TEST_F(VideoTransportPeerTest, UdpLostFrameRecoversByIdr) {
    auto peer = Streamer("udp", {"--lose", "2", "--fps", "60"});
    Udp(nullptr);
    const auto log = ReadLog(*peer);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    const auto seqs = MatchInOrder(log.frames, reader->Hashes());
    EXPECT_GE(log.idr, 1);
    // Frame 2 never arrives and frame 3 depends on it, so neither is shown. Frame 0, sent before
    // the loss, is shown.
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 2), 0);
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 3), 0) << "P-frames behind a lost frame are not shown";
    EXPECT_EQ(seqs.front(), 0);
}

// Chunks sealed with another key never decrypt: the owner hears it once.
TEST_F(VideoTransportPeerTest, UdpWrongKeyIsFatalOnce) {
    Bytes other = TestKey();
    // Flipping one bit of the first byte makes the streamer's key differ from the channel's.
    other[0] ^= 1;
    auto peer = Streamer("udp", {"--key", Hex(other), "--fps", "15"});
    Udp(Factory(TestKey()));
    EXPECT_TRUE(notifications.WaitFor(kVideoChannelFatalError));
    // The streamer runs to DONE, so the fatal count is checked after every chunk has been refused,
    // not just the first.
    ReadLog(*peer);
    EXPECT_EQ(notifications.CountLocked(kVideoChannelFatalError), 1);
    EXPECT_TRUE(reader->Hashes().empty());
}

// A stream joined between key frames: the first P-frame asks for a key
// frame at once, and the stream goes on from the next one.
TEST_F(VideoTransportPeerTest, StartingMidStreamAsksForAKeyFrame) {
    // Each pass uses its own streamer, port, channel, queue and reader. The end of the pass clears
    // them so the next channel starts clean.
    for (const std::string transport : {"udp", "tcp"}) {
        auto peer = Streamer(transport, {"--start", "3", "--fps", "60"});
        if (transport == "udp") {
            Udp(nullptr);
        } else {
            channel = std::make_shared<VideoTcpChannel>("127.0.0.1", port, 0, 2, queue, Bytes{9, 9}, Callback(),
                                                        nullptr, nullptr, std::set<std::int32_t>{AF_INET});
            engine->Add(channel);
        }
        const auto log = ReadLog(*peer);
        EXPECT_GE(log.idr, 1) << transport;
        ASSERT_TRUE(reader->WaitFor(log.frames.back().hash)) << transport;
        const auto seqs = MatchInOrder(log.frames, reader->Hashes());
        EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 0), 0) << "the P-frame that started the stream is not shown";
        engine->Remove(channel);
        channel.reset();
        // The new queue is stored before the reader is built on it, so the next pass's channel
        // feeds the same queue the new reader drains.
        reader = std::make_unique<QueueReader>(queue = std::make_shared<VideoFrameQueue>());
    }
}

TEST_F(VideoTransportPeerTest, TcpDeliversAndSendsPacedFeedback) {
    auto peer = Streamer("tcp", {"--fps", "60"});
    channel = std::make_shared<VideoTcpChannel>("127.0.0.1", port, 0, 2, queue, Bytes{9, 9}, Callback(), nullptr,
                                                nullptr, std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    const auto log = ReadLog(*peer);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    EXPECT_EQ(MatchInOrder(log.frames, reader->Hashes()).size(), log.frames.size());
    EXPECT_TRUE(notifications.WaitFor(kVideoChannelTcpConnectSuccess));
    ASSERT_GE(log.feedbackMs.size(), 2u);
    for (std::size_t i = 1; i < log.feedbackMs.size(); ++i) {
        // Sent at least 50 ms apart by receive time; allow for arrival jitter.
        EXPECT_GE(log.feedbackMs[i] - log.feedbackMs[i - 1], 40);
    }
}

TEST_F(VideoTransportPeerTest, TcpLostFrameAsksForIdr) {
    auto peer = Streamer("tcp", {"--lose", "4", "--fps", "60"});
    channel = std::make_shared<VideoTcpChannel>("127.0.0.1", port, 0, 2, queue, Bytes{9, 9}, Callback(), nullptr,
                                                nullptr, std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    const auto log = ReadLog(*peer);
    ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
    const auto seqs = MatchInOrder(log.frames, reader->Hashes());
    EXPECT_GE(log.idr, 1);
    // Frame 4 is lost. Frame 5, the P-frame right after the gap, must not be shown, and a key
    // frame must have been asked for.
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 5), 0) << "the P-frame after the gap is dropped";
}

TEST_F(VideoTransportPeerTest, TcpPeerGoneIsAReadError) {
    auto peer = Streamer("tcp", {"--fps", "30"});
    channel = std::make_shared<VideoTcpChannel>("127.0.0.1", port, 0, 2, queue, Bytes{9, 9}, Callback(), nullptr,
                                                nullptr, std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    // Waits for the streamer's line for frame 3, then destroys its PeerProcess. The channel must
    // report the broken connection as a read error.
    peer->WaitForLine("F 3 ");
    peer.reset();
    EXPECT_TRUE(notifications.WaitFor(kVideoChannelSocketReadError));
}

class HolderList : public SoftVideoBufferHandler {
  public:
    // Keeps the decoder's buffer list so the painter can turn an index from AcquireReadIndex into
    // a picture.
    void SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& list) override { buffers = list; }
    std::vector<std::shared_ptr<SoftVideoBuffer>> buffers;
};

class NullListener : public VideoDecoderInterface {
  public:
    // Every decoder callback is ignored; the test judges only the pictures.
    void ReportMetrics(std::uint64_t, std::int64_t) override {}
    void OnFirstFrameDecoded() override {}
    void OnCodecNotSupported(std::int32_t) override {}
    void OnResolutionNotSupported(std::uint64_t, std::uint64_t) override {}
    void OnRequireIFrame() override {}
    void OnFatalError() override {}
    void OnInitFailed() override {}
    void OnExtensionsReceived(std::uint64_t, const std::vector<std::shared_ptr<VideoHeaderExtension>>&) override {}
};

// The whole road: streamer, KUFP with a lost chunk, channel, queue, decoding
// engine, FFmpeg, buffers index. Each picture a painter-like reader takes is
// one that ffmpeg decodes from the same stream, in order, up to the last.
TEST_F(VideoTransportPeerTest, UdpRoadShowsWhatFfmpegDecodes) {
    // ffmpeg's own decode of the same file gives the 40 reference hashes.
    const auto expected = VideoTest::FrameMd5(*s_Dir, s_Dir->File("stream.h264"));
    ASSERT_EQ(expected.size(), 40u);
    reader.reset();  // the decoding engine takes the queue
    auto holders = std::make_shared<HolderList>();
    auto index = std::make_shared<VideoBuffersIndex>();
    auto decoder =
        std::make_shared<FFMPEGVideoDecoder>(holders, index, std::make_shared<NullListener>(), DecodingMode::Software, true);
    VideoDecodingEngine decoding(queue, decoder, nullptr);
    // The decoder is initialised before the engine starts taking frames from the queue.
    ASSERT_EQ(decoding.InitDecoder(), 0);
    decoding.start();
    std::vector<std::string> shown;
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        // A read index equal to the previous one is skipped, so an index is hashed once per run. A
        // negative index means nothing was ready.
        std::int32_t previous = -1;
        while (!stop) {
            const std::int32_t i = index->AcquireReadIndex(20, nullptr);
            if (i < 0 || i == previous) {
                continue;
            }
            previous = i;
            auto& holder = static_cast<FFMPEGVideoBuffers&>(*holders->buffers[static_cast<std::size_t>(i)]);
            // Packed strips row padding, so Md5Hex gives the same hash framemd5 gives for that
            // picture.
            shown.push_back(VideoTest::Md5Hex(VideoTest::Packed(*holder.GetFrame())));
            if (shown.back() == expected.back()) {
                // Reaching ffmpeg's last picture ends the painter.
                stop = true;
            }
        }
    });
    // The streamer starts only after the decoding engine and painter are running, and one chunk is
    // withheld with --drop.
    auto peer = Streamer("udp", {"--drop", "12:1", "--fps", "60"});
    Udp(nullptr);
    ReadLog(*peer);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Set again in case the 20 s deadline ran out first, so join does not hang.
    stop = true;
    painter.join();
    decoding.stop();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), expected.back());
    std::size_t next = 0;
    // Shown pictures must appear in ffmpeg's order. Some may be missing, but none may be unknown.
    for (const auto& hash : shown) {
        while (next < expected.size() && expected[next] != hash) {
            ++next;
        }
        ASSERT_LT(next, expected.size()) << "a picture that ffmpeg does not make, or out of order";
        ++next;
    }
}

struct TlsCase {
    std::string name;
    std::string caFile;  // trusted bundle, relative to the scratch folder
    bool trusted;
};

// The TLS cases reuse the transport fixture with a trusted-bundle parameter.
class VideoTlsPeerTest : public VideoTransportPeerTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(VideoTlsPeerTest, TrustDecidesTheStream) {
    auto peer = Streamer("tls", {"--cert", s_Dir->File("server.pem"), "--cert-key", s_Dir->File("server.key")});
    // The client trusts only the bundle named by the case; the streamer presents server.pem either
    // way.
    SslContext context(TLS_client_method(), s_Dir->File(GetParam().caFile));
    channel = std::make_shared<VideoSslTcpChannel>("127.0.0.1", port, context, 0, 2, queue, Bytes{5, 5, 5},
                                                   Callback(), nullptr, nullptr, std::set<std::int32_t>{AF_INET});
    engine->Add(channel);
    if (GetParam().trusted) {
        const auto log = ReadLog(*peer);
        ASSERT_TRUE(reader->WaitFor(log.frames.back().hash));
        EXPECT_EQ(MatchInOrder(log.frames, reader->Hashes()).size(), log.frames.size());
    } else {
        // When the bundle is untrusted, the channel reports a failed connection, the streamer logs
        // TLSFAIL and it never prints CONNECT.
        EXPECT_TRUE(notifications.WaitFor(kVideoChannelTcpConnectionFailed));
        bool found = false;
        peer->WaitForLine("TLSFAIL", &found);
        EXPECT_TRUE(found);
        EXPECT_EQ(peer->Output().find("CONNECT"), std::string::npos) << "no connect payload to a refused server";
    }
    // Removed here so TearDown finds channel empty.
    engine->Remove(channel);
    channel.reset();
}

INSTANTIATE_TEST_SUITE_P(Trust, VideoTlsPeerTest,
                         ::testing::Values(TlsCase{"TestCaBundle", "ca.pem", true},
                                           TlsCase{"OtherCa", "self_signed.pem", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
