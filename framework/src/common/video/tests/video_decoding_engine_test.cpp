// The decoding engine's skipping and its reactions to decoder results, with
// a scripted decoder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "video/src/video_decoding_engine.h"
#include "video/src/video_tcp_frame.h"
#include "video_test_support.h"

namespace {

using VideoTest::Bytes;

// Records each decoded frame's timestamp and returns the next scripted result, or 0 once the
// script runs out. The mutex exists because the engine decodes on its own thread while the test
// reads.
class ScriptedDecoder : public VideoDecoder {
  public:
    ScriptedDecoder() : VideoDecoder(nullptr) {}
    std::int32_t Init() override { return initResult; }
    std::int32_t Decode(std::unique_ptr<VideoFrame>& frame) override {
        std::lock_guard lock(mutex);
        decoded.push_back(frame->GetTimestamp());
        if (results.empty()) {
            return 0;
        }
        const std::int32_t rc = results.front();
        results.pop_front();
        return rc;
    }
    std::int32_t initResult = 0;
    std::mutex mutex;
    std::deque<std::int32_t> results;
    std::vector<std::uint32_t> decoded;
};

// Turns each callback into a string event under a lock and wakes waiters, so tests can wait for an
// event and then check the order.
class Listener : public VideoDecoderInterface {
  public:
    void ReportMetrics(std::uint64_t, std::int64_t) override {}
    void OnFirstFrameDecoded() override { Add("first"); }
    void OnCodecNotSupported(std::int32_t codec) override { Add("codec " + std::to_string(codec)); }
    void OnResolutionNotSupported(std::uint64_t w, std::uint64_t h) override {
        Add("resolution " + std::to_string(w) + "x" + std::to_string(h));
    }
    void OnRequireIFrame() override { Add("iframe"); }
    void OnFatalError() override { Add("fatal"); }
    void OnInitFailed() override { Add("init"); }
    void OnExtensionsReceived(std::uint64_t, const std::vector<std::shared_ptr<VideoHeaderExtension>>& e) override {
        Add("extensions " + std::to_string(e.size()));
    }
    void Add(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

// Two access units: [0] carries the SPS, [1] does not.
const std::vector<Bytes>& Units() {
    static const std::vector<Bytes> units = [] {
        PeerTest::ScratchDir dir;
        return VideoTest::SplitAccessUnits(VideoTest::MakeAnnexB(dir, "libx264", "160x96", 2), false);
    }();
    return units;
}

class VideoDecodingEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Units().size(), 2u); }

    // A frame whose timestamp names it; `idr` frames carry the SPS.
    void Push(std::uint32_t name, bool idr, bool extension = false) {
        // All pushed frames share the fixture's H.264 parser state; the other codec states are
        // null.
        auto frame = std::make_unique<VideoTcpFrame>(nullptr, h264, nullptr, nullptr);
        std::vector<VideoTest::Extension> extensions;
        if (extension) {
            extensions.push_back({1, 1, VideoTest::Influx(30)});
        }
        // The header's timestamp is `name`, which is what ScriptedDecoder records.
        const Bytes payload = VideoTest::Concat(VideoTest::HeaderV2(0, name, extensions), Units()[idr ? 0 : 1]);
        ASSERT_GT(frame->parse_frame_header(payload.data(), payload.size(), true), 0);
        queue->push(std::move(frame));
    }
    // Runs the engine until the queue is drained.
    void Drain() {
        // The engine consumes the queue on its own thread; this thread only yields until the queue
        // is empty or 10 s pass.
        engine.start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queue->size() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // The last popped frame finishes before stop returns.
        engine.stop();
    }
    std::vector<std::uint32_t> Decoded() {
        std::lock_guard lock(decoder->mutex);
        return decoder->decoded;
    }

    std::shared_ptr<h264_stream_t> h264{h264_new(), h264_free};
    std::shared_ptr<VideoFrameQueue> queue = std::make_shared<VideoFrameQueue>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    // Declared last, so it is built after the queue, decoder and listener it uses, and destroyed
    // before them.
    VideoDecodingEngine engine{queue, decoder, listener};
};

TEST_F(VideoDecodingEngineTest, DecodesFromTheFirstIdrOn) {
    // Frames before the first IDR are skipped without decoding. Frame 2's extension is still
    // reported, before "first".
    Push(1, false);
    Push(2, false, true);
    Push(3, true);
    Push(4, false);
    Drain();
    EXPECT_EQ(Decoded(), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(listener->Events(), (std::vector<std::string>{"extensions 1", "first"}));
}

TEST_F(VideoDecodingEngineTest, FailedDecodeWaitsForTheNextIdr) {
    // Frame 1 decodes and frame 2 fails with -994, which asks for an I-frame. Frame 3 is skipped,
    // and IDR 4 takes the last scripted 0.
    decoder->results = {0, -994, 0};
    Push(1, true);
    Push(2, false);
    Push(3, false);
    Push(4, true);
    Drain();
    EXPECT_EQ(Decoded(), (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(listener->Events(), (std::vector<std::string>{"first", "iframe"}));
}

TEST_F(VideoDecodingEngineTest, UnsupportedResolutionWaitsForAnotherSize) {
    // A -996 on frame 1 reports its size. The next IDR has the same size, so it is skipped too,
    // and so is P-frame 3.
    decoder->results = {-996};
    Push(1, true);
    Push(2, true);
    Push(3, false);
    Drain();
    EXPECT_EQ(Decoded(), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(listener->Events(), (std::vector<std::string>{"resolution 160x96"}));
}

TEST_F(VideoDecodingEngineTest, TenFailuresInARowAreFatal) {
    // Nine failures, one success, nine failures. The success resets the run, so nothing is fatal,
    // and each failure reports "iframe" (18 in all).
    decoder->results.assign(9, -994);
    decoder->results.push_back(0);
    decoder->results.insert(decoder->results.end(), 9, -994);
    for (std::uint32_t i = 0; i < 19; ++i) {
        Push(i, true);
    }
    Drain();
    auto events = listener->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "fatal"), 0);
    // Only the first of these results is consumed: with nine failures carried over, it is the
    // tenth in a row. It reports "iframe" and then "fatal", leaving 10 frames queued.
    decoder->results.assign(10, -994);
    for (std::uint32_t i = 0; i < 11; ++i) {
        Push(100 + i, true);
    }
    engine.start();
    {
        std::unique_lock lock(listener->mutex);
        ASSERT_TRUE(listener->changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::count(listener->events.begin(), listener->events.end(), "fatal") == 1;
        }));
    }
    engine.stop();
    events = listener->Events();
    EXPECT_EQ(events.back(), "fatal");
    // The nine failures before carry over: the first one now is the tenth
    // in a row, and the loop ends at once.
    EXPECT_EQ(queue->size(), 10u);
    events = listener->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "iframe"), 19);
}

TEST_F(VideoDecodingEngineTest, OtherCodesAreIgnoredAndInitFailureIsReported) {
    // Codes -999 and -1000 raise no event and do not stop P-frames from being decoded. An Init
    // failure is returned as it is and reported as "init".
    decoder->results = {-999, -1000};
    Push(1, true);
    Push(2, false);
    Push(3, false);
    Drain();
    EXPECT_EQ(Decoded(), (std::vector<std::uint32_t>{1, 2, 3}));
    decoder->initResult = -998;
    EXPECT_EQ(engine.InitDecoder(), -998);
    EXPECT_EQ(listener->Events().back(), "init");
}

}  // namespace
