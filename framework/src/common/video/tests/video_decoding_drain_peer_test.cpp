// A local file played through the file reader, the decoding engine and the
// FFmpeg decoder: every frame's record must come back measured, including
// the frames a reordering stream holds back until its end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "testing/await_limit.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/video_buffers_index.h"
#include "video/src/video_decoding_engine.h"
#include "video/src/video_file_reader_engine.h"
#include "video_test_support.h"

namespace {

// Counts each record pushed: measured when it is a VideoFrameStats with both decoding and decoded
// set, unmeasured otherwise. It wakes the waiting test after every push.
class CountingSink : public StatsSink {
  public:
    void pushStat(std::unique_ptr<StatsBase>& record) override {
        // Other record types cast to null and are counted as unmeasured.
        auto* stats = dynamic_cast<VideoFrameStats*>(record.get());
        std::lock_guard lock(mutex);
        if (stats != nullptr && stats->decoding != 0 && stats->decoded != 0) {
            ++measured;
        } else {
            ++unmeasured;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int measured = 0;
    int unmeasured = 0;
};

// Asks the decoding engine to drain once the reader has read the whole file.
class DrainAtEnd : public VideoFileReaderEngine::EofListener {
  public:
    void OnEndOfFile(std::uint64_t) override {
        // The pointer is atomic because the test sets and clears it while the reader is running.
        // With none set, end of file does nothing.
        if (VideoDecodingEngine* target = engine.load(); target != nullptr) {
            target->Drain();
        }
    }
    std::atomic<VideoDecodingEngine*> engine{nullptr};
};

struct DrainCase {
    const char* name;
    std::vector<std::string> encoder;
    int frames;
};

class VideoDecodingDrainTest : public ::testing::TestWithParam<DrainCase> {};

TEST_P(VideoDecodingDrainTest, EveryRecordComesBackMeasured) {
    const DrainCase& c = GetParam();
    PeerTest::ScratchDir dir;
    // testsrc at 25 fps, cut to c.frames pictures; the case's encoder arguments are appended.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v",
                                      std::to_string(c.frames), "-pix_fmt", "yuv420p"};
    args.insert(args.end(), c.encoder.begin(), c.encoder.end());
    VideoTest::RunFfmpeg(dir, args, "clip.mp4");

    auto sink = std::make_shared<CountingSink>();
    auto queue = std::make_shared<VideoFrameQueue>();
    auto index = std::make_shared<VideoBuffersIndex>();
    auto decoder = std::make_shared<FFMPEGVideoDecoder>(std::make_shared<SoftVideoBufferHandler>(), index, nullptr,
                                                        DecodingMode::Software, true);
    auto drain = std::make_shared<DrainAtEnd>();
    VideoFileReaderEngine reader(std::make_unique<FFMPEGVideoFileReader>(nullptr, nullptr), queue, drain);
    ASSERT_EQ(reader.Init(dir.File("clip.mp4"), std::make_shared<VideoStatsBuilder>(sink)), 0);
    {
        VideoDecodingEngine engine(queue, decoder, nullptr);
        ASSERT_EQ(engine.InitDecoder(), 0);
        // Set before the reader starts, so the end of file always finds an engine to drain.
        drain->engine = &engine;
        // The painter's part: takes what is shown and hands its record back.
        std::atomic<bool> painting{true};
        std::thread painter([&] {
            while (painting) {
                std::unique_ptr<VideoFrameStats> record;
                // Unless each displayed record is taken and released here, it never reaches the
                // sink, and the wait below would time out.
                index->AcquireReadIndex(5, &record);
                VideoFrameStats::Release(std::move(record));
            }
        });
        engine.start();
        ASSERT_EQ(reader.Start(), 0);
        {
            std::unique_lock lock(sink->mutex);
            // The wait ends when every frame has a record, or when the limit runs out; the checks
            // below then catch missing ones.
            sink->changed.wait_for(lock, KestroTest::kAwaitLimit,
                                   [&] { return sink->measured + sink->unmeasured >= c.frames; });
        }
        painting = false;
        painter.join();
        reader.Destroy();
        engine.stop();
        // Cleared before the engine leaves scope, so a late end-of-file call cannot reach a
        // destroyed engine.
        drain->engine = nullptr;
    }
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->measured, c.frames);
    EXPECT_EQ(sink->unmeasured, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VideoDecodingDrainTest,
    ::testing::Values(DrainCase{"hevc_bframes", {"-c:v", "libx265", "-x265-params", "bframes=3:log-level=error"}, 41},
                      DrainCase{"h264_bframes", {"-c:v", "libx264", "-bf", "3", "-threads", "1"}, 30},
                      DrainCase{"h264_no_bframes", {"-c:v", "libx264", "-bf", "0"}, 20}));

}  // namespace
