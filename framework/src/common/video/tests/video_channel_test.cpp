// The video channel's queue discipline and IDR requests, on a fake transport
// with an injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>

#include "core/engine_thread_check.h"
#include "testing/log_capture.h"
#include "video/src/video_channel.h"
#include "video/src/video_tcp_feedback.h"
#include "video/src/video_tcp_frame.h"
#include "video_test_support.h"

namespace {

using namespace std::chrono_literals;
using VideoTest::Bytes;

// Stands in for the transport. Each TrySend message is copied into `sent` and answered with
// `sendResult`, so tests can read the channel's outgoing messages and make sends fail. Send is
// answered with true and recorded nowhere, and IsConnected is always true.
class FakeTransportChannel : public VideoChannel {
  public:
    using VideoChannel::VideoChannel;

    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t*, std::uint32_t) override { return true; }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        // The message is recorded before the result is returned, so a failed send still shows up
        // in `sent`.
        sent.emplace_back(data, data + length);
        return sendResult;
    }
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    std::pair<std::int32_t, std::uint64_t> GetPacketCounters() override { return {2, 0}; }
    // The network metrics get kind 2, and their video part is filled by the channel's own
    // GetStats. The queueFull, receivedFrames, idrRequests and latencyUs checks below read the
    // counters from here.
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override {
        out.kind = 2;
        return GetStats(out.video);
    }
    // The IDR requests among the sent messages.
    std::vector<Bytes> Requests() const {
        std::vector<Bytes> out;
        for (const auto& message : sent) {
            // Messages are told apart by their first byte alone. An empty message is skipped
            // before indexing. Probe and vsync messages start with other bytes, so they are left
            // out.
            if (!message.empty() && (message[0] == 0x69 || message[0] == 0x64)) {
                out.push_back(message);
            }
        }
        return out;
    }

    // Every message handed to TrySend, in the order sent, failed ones included.
    std::vector<Bytes> sent;
    // Set to false to make every following TrySend, IDR requests among them, report failure.
    bool sendResult = true;
};

// Records each format change as {width, height, codec, rate} and counts stop calls.
class RecordingStream : public VideoStreamInterface {
  public:
    void OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float rate) override {
        // The float rate is cast to an integer, so it is truncated: 29.97 would be recorded as 29.
        formats.push_back({width, height, static_cast<std::uint64_t>(codec), static_cast<std::uint64_t>(rate)});
    }
    void OnStreamStopped() override { ++stopped; }
    std::vector<std::array<std::uint64_t, 4>> formats;
    int stopped = 0;
};

// Access units of small ffmpeg-made H.264 streams, made once.
struct Streams {
    std::vector<Bytes> at30;
    std::vector<Bytes> at144;
};

// Both streams are encoded on the first call by the static's initializer. Later calls return the
// same object, so the encoder runs once per process.
const Streams& TestStreams() {
    static const Streams streams = [] {
        PeerTest::ScratchDir dir;
        Streams s;
        s.at30 = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "160x96", 3), false);
        // Same size as at30, with an extra "144" argument. It serves as the `fast` case in
        // VideoQueueLimitTest.
        s.at144 = VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "160x96", 1, {}, "144"), false);
        return s;
    }();
    return streams;
}

// Each test gets a fresh loop, queue, stream and channel. Notifications are collected in order.
// The channel's clock reads `now`, which tests move forward by hand, so timeouts are exact.
class VideoChannelTest : public ::testing::Test {
  protected:
    EngineThreadCheck::EngineThreadScope engineThread;  // this thread drives the loop
    void SetUp() override {
        // The loop must exist before any test calls channel->start(&loop).
        ASSERT_EQ(uv_loop_init(&loop), 0);
        queue = std::make_shared<VideoFrameQueue>();
        stream = std::make_shared<RecordingStream>();
        channel = std::make_shared<FakeTransportChannel>(
            queue, [this](VideoChannelNotification n) { notifications.push_back(n); }, stream, 2, 7);
        channel->SetClock([this] { return now; });
        // Idr() and PFrame() index at30[0] and at30[1], so at least two units are required.
        ASSERT_GE(TestStreams().at30.size(), 2u);
    }
    void TearDown() override {
        // Stop comes first, then one non-blocking loop pass. That pass runs the close callbacks of
        // handles the channel let go; uv_loop_close fails while handles are still open.
        channel->stop();
        uv_run(&loop, UV_RUN_NOWAIT);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }

    // Wraps one access unit in a V2 media header and a KTFP block, then feeds it through insert.
    // Insert must report bytes consumed (>0) for the frame to be usable.
    std::unique_ptr<VideoFrame> Frame(const Bytes& unit) {
        auto frame = std::make_unique<VideoTcpFrame>(nullptr, channel->GetH264State(), channel->GetHevcState(),
                                                     nullptr);
        const Bytes media = VideoTest::Concat(VideoTest::HeaderV2(0, 0), unit);
        // A KTFP block of type 2: key frames are known by their SPS alone.
        Bytes block = {0x22, 0};
        // Length is written little-endian. For example, 300 (0x12C) becomes 2C 01 00 00.
        const auto length = static_cast<std::uint32_t>(media.size());
        for (int i = 0; i < 4; ++i) {
            block.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
        // These four bytes are the capture time in microseconds, as the TCP test below fills them.
        // They are zero here.
        block.insert(block.end(), 4, 0);
        block.insert(block.end(), media.begin(), media.end());
        EXPECT_GT(frame->insert(block.data(), block.size()), 0);
        return frame;
    }
    std::unique_ptr<VideoFrame> Idr() { return Frame(TestStreams().at30[0]); }
    std::unique_ptr<VideoFrame> PFrame() { return Frame(TestStreams().at30[1]); }
    // Offers the frame; true when the channel took it.
    bool Offer(std::unique_ptr<VideoFrame> frame) {
        // The channel takes the frame by reference to the unique_ptr. Taking it moves it out and
        // leaves null, which Offer reports as accepted. A refused frame stays here and is
        // destroyed on return.
        channel->OnCompleteFrameReceived(frame);
        return frame == nullptr;
    }

    uv_loop_t loop{};
    std::shared_ptr<VideoFrameQueue> queue;
    std::shared_ptr<RecordingStream> stream;
    std::shared_ptr<FakeTransportChannel> channel;
    std::vector<VideoChannelNotification> notifications;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

TEST_F(VideoChannelTest, WaitsForTheFirstIdrAndAsksOnce) {
    ASSERT_TRUE(channel->start(&loop));
    EXPECT_EQ(notifications, std::vector<VideoChannelNotification>{kVideoChannelStarted});
    // Before the first IDR, every P-frame is refused.
    EXPECT_FALSE(Offer(PFrame()));
    EXPECT_FALSE(Offer(PFrame()));
    // The first dropped P-frame asked (req 0); the second found a request
    // pending.
    ASSERT_EQ(channel->Requests().size(), 1u);
    EXPECT_EQ(channel->Requests()[0], (Bytes{0x69, 0x50, 0x00, 0x02, 0, 0}));
    EXPECT_TRUE(Offer(Idr()));
    // The accepted IDR clears both the waiting and the pending state, and raises the request
    // counter from 0 to 1.
    EXPECT_FALSE(channel->IsWaitingForIdr());
    EXPECT_FALSE(channel->IsIdrRequestPending());
    EXPECT_EQ(channel->GetRequestCounter(), 1);
    EXPECT_TRUE(Offer(PFrame()));
    // The IDR and the P-frame after it are both queued.
    EXPECT_EQ(queue->size(), 2u);
    ASSERT_EQ(stream->formats.size(), 1u);
    // The format is reported once, when the IDR arrives: 160x96, codec 2, rate 30.
    EXPECT_EQ(stream->formats[0], (std::array<std::uint64_t, 4>{160, 96, 2, 30}));
    // The same format again is no news.
    EXPECT_TRUE(Offer(Idr()));
    EXPECT_EQ(stream->formats.size(), 1u);
}

// Every AskForIdrFrame sends a request; byte 4 carries the request counter. A resend at 100 ms
// keeps counter 0. At 201 ms it is 1 and the timeout reads 400 ms. The IDR, logged 201 ms after
// the first request, brings the counter to 2 and the timeout to 200 ms.
TEST_F(VideoChannelTest, RequestCounterMovesOnlyAfterTheTimeout) {
    ASSERT_TRUE(channel->start(&loop));
    channel->AskForIdrFrame();
    now += 100ms;
    channel->AskForIdrFrame();
    now += 101ms;
    channel->AskForIdrFrame();
    const auto requests = channel->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0][4], 0);
    EXPECT_EQ(requests[1][4], 0);
    EXPECT_EQ(requests[2][4], 1);
    EXPECT_EQ(channel->GetIdrTimeoutMs(), 400u);
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_TRUE(Offer(Idr())); });
    EXPECT_TRUE(KestroTest::Contains(log, "(7) I-frame 0 received after 201 ms (req=1)")) << log;
    EXPECT_EQ(channel->GetRequestCounter(), 2);
    EXPECT_EQ(channel->GetIdrTimeoutMs(), 200u);
}

// `fast` picks at144 over at30; `limit` is the queue limit expected after the first frame.
struct LimitCase {
    std::string name;
    bool fast;
    std::uint64_t limit;
};

class VideoQueueLimitTest : public VideoChannelTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(VideoQueueLimitTest, LimitFollowsTheFrameRate) {
    ASSERT_TRUE(channel->start(&loop));
    const auto& units = GetParam().fast ? TestStreams().at144 : TestStreams().at30;
    ASSERT_FALSE(units.empty());
    // The limit is set by the first accepted frame's stream: 8 for at30, 19 for at144.
    EXPECT_TRUE(Offer(Frame(units[0])));
    EXPECT_EQ(channel->GetQueueLimit(), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Rates, VideoQueueLimitTest,
                         ::testing::Values(LimitCase{"Fps30", false, 8}, LimitCase{"Fps144", true, 19}),
                         [](const auto& info) { return info.param.name; });

// The IDR plus seven P-frames reach at30's queue limit of 8. At 200 ms another frame is still
// taken. At 201 ms the frame is refused, and the queue is emptied, one IDR request sent, QueueFull
// notified and the channel left waiting for an IDR.
TEST_F(VideoChannelTest, FullQueueIsStaleOnlyPast200Ms) {
    ASSERT_TRUE(channel->start(&loop));
    ASSERT_TRUE(Offer(Idr()));
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(Offer(PFrame()));
    }
    ASSERT_EQ(queue->size(), 8u);
    now += 200ms;
    EXPECT_TRUE(Offer(PFrame())) << "200 ms is not stale yet";
    EXPECT_TRUE(channel->Requests().empty());
    now += 1ms;
    EXPECT_FALSE(Offer(PFrame()));
    EXPECT_EQ(queue->size(), 0u) << "the request emptied the queue";
    EXPECT_EQ(channel->Requests().size(), 1u);
    EXPECT_EQ(notifications.back(), kVideoChannelQueueFull);
    EXPECT_TRUE(channel->IsWaitingForIdr());
    VideoNetworkMetrics metrics;
    channel->GetNetworkMetrics(metrics);
    EXPECT_EQ(metrics.video.queueFull, 1u);
    // 10 = 1 IDR + 7 P-frames + the frame taken at 200 ms + the refused one, so refused frames
    // count as received.
    EXPECT_EQ(metrics.video.receivedFrames, 10u);
    EXPECT_EQ(metrics.video.idrRequests, 1u);
}

// When TrySend fails, AskForIdrFrame logs the failure. The queued IDR stays put, and the channel
// still waits for an IDR.
TEST_F(VideoChannelTest, FailedRequestKeepsTheQueue) {
    ASSERT_TRUE(channel->start(&loop));
    ASSERT_TRUE(Offer(Idr()));
    channel->sendResult = false;
    const std::string log = KestroTest::CaptureLog([&] { channel->AskForIdrFrame(); });
    EXPECT_TRUE(KestroTest::Contains(log, "Failed to ask for an IDR"));
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_TRUE(channel->IsWaitingForIdr());
}

TEST_F(VideoChannelTest, PausedChannelDropsFrames) {
    ASSERT_TRUE(channel->start(&loop));
    // While paused, even an IDR is refused and nothing is queued.
    ASSERT_TRUE(channel->setPaused(true));
    EXPECT_FALSE(Offer(Idr()));
    EXPECT_EQ(queue->size(), 0u);
}

TEST_F(VideoChannelTest, LifeCycle) {
    // Before start the channel has no loop, so the asynchronous request is refused.
    EXPECT_FALSE(channel->AskForIdrFrameAsync());
    ASSERT_TRUE(channel->start(&loop));
    EXPECT_TRUE(channel->AskForIdrFrameAsync());
    // The asynchronous request is sent when the loop runs, not by the call itself.
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(channel->Requests().size(), 1u);
    ASSERT_TRUE(Offer(Idr()));
    EXPECT_TRUE(channel->stop());
    // stop empties the queue, tells the stream once and notifies kVideoChannelStopped. A second
    // stop still returns true but logs.
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(stream->stopped, 1);
    EXPECT_EQ(notifications.back(), kVideoChannelStopped);
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_TRUE(channel->stop()); });
    EXPECT_TRUE(KestroTest::Contains(log, "VideoChannel already stopped"));
}

TEST_F(VideoChannelTest, ProbeAndVsyncMessages) {
    ASSERT_TRUE(channel->start(&loop));
    channel->SendStreamProbe();
    now += 1500us;
    // The reply comes 1500 us after the probe, which becomes latencyUs below.
    channel->OnPingReply(now);
    std::uint8_t record[24];
    for (int i = 0; i < 24; ++i) {
        record[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_TRUE(channel->SendVrVsync(record));
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[0], (Bytes{0x50, 0x49, 0x01}));
    // The 24-byte record goes last in a 27-byte message, so byte 26 is record[23] = 23.
    ASSERT_EQ(channel->sent[1].size(), 27u);
    EXPECT_EQ(channel->sent[1][0], 0x51);
    EXPECT_EQ(channel->sent[1][26], 23);
    VideoNetworkMetrics metrics;
    channel->GetNetworkMetrics(metrics);
    EXPECT_EQ(metrics.video.latencyUs, 1500);
    // Subtracting the metrics from themselves zeroes counters like receivedFrames, but latencyUs
    // keeps its value.
    const auto zero = SubtractNetworkMetrics(metrics, metrics);
    EXPECT_EQ(zero.video.receivedFrames, 0u);
    EXPECT_EQ(zero.video.latencyUs, 1500);
}

}  // namespace

namespace {

// The dump starts at a key frame and holds the stream as sent: ffmpeg reads
// it back picture for picture. Folder and file are private; a symbolic link
// in the file's place is not followed.
TEST_F(VideoChannelTest, DumpStartsAtAKeyFrameAndIsPrivate) {
    ASSERT_TRUE(channel->start(&loop));
    ASSERT_TRUE(Offer(Idr()));
    PeerTest::ScratchDir dir;
    const std::string folder = dir.File("dumps/video");
    // Returns 0 on success and queues an IDR request on the loop. The IDR already accepted does
    // not start the dump.
    ASSERT_EQ(channel->StartStreamDump(folder), 0);
    uv_run(&loop, UV_RUN_NOWAIT);  // the IDR request the dump asked for
    EXPECT_TRUE(channel->IsWaitingForIdr());
    // The channel is waiting again, so this P-frame is refused and never dumped.
    EXPECT_FALSE(Offer(PFrame()));
    ASSERT_TRUE(Offer(Idr()));
    ASSERT_TRUE(Offer(PFrame()));
    EXPECT_TRUE(channel->StopStreamDump());
    const std::string file = folder + "/video.h2645";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masking with 0777 leaves only the permission bits: the file is owner read/write, the folder
    // owner-only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto dumped = VideoTest::ReadFile(file);
    // Only the two accepted access units are written, back to back; the KTFP block and V2 header
    // are not.
    EXPECT_EQ(dumped, VideoTest::Concat(TestStreams().at30[0], TestStreams().at30[1]));
    EXPECT_EQ(VideoTest::FrameMd5(dir, file, {}).size(), 2u);

    ::unlink(file.c_str());
    // The dump file is replaced by a link to a path that does not exist. Starting a new dump must
    // fail with -1 and leave that path uncreated.
    ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), file.c_str()), 0);
    EXPECT_EQ(channel->StartStreamDump(folder), -1);
    EXPECT_NE(::access(dir.File("elsewhere").c_str(), F_OK), 0) << "the link was followed";
}

}  // namespace

namespace {

struct KtfpFrame {
    // Goes into the block's second byte; continuity is checked on it, with 255 followed by 0.
    std::uint8_t number;
    std::uint8_t type;  // 1 key, 2 P, 0 typeless
    bool idr;           // carries the SPS
    // Written little-endian after the length, in the bytes Frame() leaves zero.
    std::uint32_t captureUs;
    // The steady-clock time, in microseconds, handed to insert as the receive time.
    std::int64_t receiveUs;
};

// Continuity, counting and jitter feedback of the TCP and TLS transports.
TEST_F(VideoChannelTest, TcpContinuityAndFeedback) {
    ASSERT_TRUE(channel->start(&loop));
    VideoTcpFeedback feedback;
    std::vector<Bytes> feedbackSent;
    // Builds a block from `f`, inserts it with its receive time and passes it to feedback.OnFrame,
    // which hands accepted frames to the channel. Feedback messages are captured. Acceptance is
    // read from the queue growing, because the frame is moved away.
    auto offer = [&](const KtfpFrame& f) {
        auto frame = std::make_unique<VideoTcpFrame>(nullptr, channel->GetH264State(), channel->GetHevcState(),
                                                     nullptr);
        const Bytes media = VideoTest::Concat(VideoTest::HeaderV2(0, 0), f.idr ? TestStreams().at30[0]
                                                                               : TestStreams().at30[1]);
        // Type goes in the high nibble and 2 in the low one: type 1 gives 0x12, type 2 gives 0x22,
        // the byte Frame() uses.
        Bytes block = {static_cast<std::uint8_t>((f.type << 4) | 2), f.number};
        const auto length = static_cast<std::uint32_t>(media.size());
        for (int i = 0; i < 4; ++i) {
            block.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
        for (int i = 0; i < 4; ++i) {
            block.push_back(static_cast<std::uint8_t>(f.captureUs >> (8 * i)));
        }
        block.insert(block.end(), media.begin(), media.end());
        const auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(f.receiveUs));
        EXPECT_GT(frame->insert(block.data(), block.size(), at), 0);
        const std::size_t before = queue->size();
        feedback.OnFrame(*channel, std::move(frame),
                         [&](const std::uint8_t* data, std::size_t size) { feedbackSent.emplace_back(data, data + size); });
        return queue->size() > before;
    };
    // 254, 255, 0, 1 are continuous; the first is a key frame.
    EXPECT_TRUE(offer({254, 1, true, 1000, 1'000'000}));
    EXPECT_TRUE(offer({255, 2, false, 17000, 1'016'000}));
    EXPECT_TRUE(offer({0, 2, false, 33000, 1'030'000}));
    EXPECT_TRUE(offer({1, 2, false, 50000, 1'066'002}));
    EXPECT_EQ(feedback.GetCompleteFrames(), 4u);
    // No feedback for the first frame; the second sends (more than 50 ms
    // after nothing); the third, 14 ms later, does not; the fourth, 50.002 ms
    // after the second, does.
    ASSERT_EQ(feedbackSent.size(), 2u);
    EXPECT_EQ(feedbackSent[0].size(), 15u);
    EXPECT_EQ(feedbackSent[0][0], 0x67);
    // jitter = receive delta - capture delta = 16000 - 16000 = 0
    EXPECT_EQ(feedbackSent[0][7], 0);
    // 1 -> 3 is a gap: the P-frame is dropped and a key frame asked for.
    EXPECT_FALSE(offer({3, 2, false, 66000, 1'080'000}));
    // The gap produced the first IDR request of this test.
    EXPECT_EQ(channel->Requests().size(), 1u);
    // The frame after the gap is accepted for continuity, but the channel
    // waits for its key frame.
    EXPECT_FALSE(offer({4, 2, false, 83000, 1'100'000}));
    // A key frame after a gap is accepted and resets continuity.
    EXPECT_TRUE(offer({9, 1, true, 90000, 1'120'000}));
    // A typeless frame is dropped without counting.
    const auto counted = feedback.GetCompleteFrames();
    // Number 10 follows 9, so this refusal comes from type 0, not from a gap.
    EXPECT_FALSE(offer({10, 0, false, 91000, 1'121'000}));
    EXPECT_EQ(feedback.GetCompleteFrames(), counted);
}

}  // namespace
