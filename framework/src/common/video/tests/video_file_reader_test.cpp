// Local video files as video frames, and the engine that plays them into a
// frame queue.
#include <gtest/gtest.h>

#include <condition_variable>

#include "video/src/video_file_reader_engine.h"
#include "video_test_support.h"

namespace {

using VideoTest::Bytes;

// Records each format change as {width, height, codec, rate}, the rate truncated to an integer.
class FormatRecorder : public VideoStreamInterface {
  public:
    void OnStreamFormatChanged(uint64_t width, uint64_t height, int32_t codec, float rate) override {
        calls.push_back({width, height, static_cast<std::uint64_t>(codec), static_cast<std::uint64_t>(rate)});
    }
    std::vector<std::array<std::uint64_t, 4>> calls;
};

// Encodes with ffmpeg into `name` inside the scratch folder and returns the file's path.
std::string Make(const PeerTest::ScratchDir& dir, const std::string& name, const std::vector<std::string>& args) {
    VideoTest::RunFfmpeg(dir, args, name);
    return dir.File(name);
}

// Source arguments for N pictures of a 320x240, 25 fps test pattern; callers append the encoder
// and output format.
std::vector<std::string> Source(int frames) {
    return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(frames), "-pix_fmt",
            "yuv420p"};
}

struct FileCase {
    std::string name;
    std::string file;
    std::vector<std::string> args;
    std::int32_t codec;
};

class VideoFileReaderTest : public ::testing::TestWithParam<FileCase> {};

// Init reports the format once. Every packet read is a non-empty frame, the first a key frame with
// the width. All ten are read before GetNextFrame returns null.
TEST_P(VideoFileReaderTest, EveryVideoPacketIsAFrameStartingWithAKeyFrame) {
    PeerTest::ScratchDir dir;
    const auto& c = GetParam();
    const std::string path = Make(dir, c.file, c.args);
    auto formats = std::make_shared<FormatRecorder>();
    FFMPEGVideoFileReader reader(nullptr, formats);
    ASSERT_EQ(reader.Init(path, nullptr), 0);
    ASSERT_EQ(formats->calls.size(), 1u);
    // The expected codec values pair with the encoders: 2 with libx264, 3 with libx265, 4 with
    // libaom-av1.
    EXPECT_EQ(formats->calls[0], (std::array<std::uint64_t, 4>{320, 240, static_cast<std::uint64_t>(c.codec), 25}));
    EXPECT_EQ(reader.GetVideoInfo()->codec, c.codec);
    int count = 0;
    while (auto frame = reader.GetNextFrame()) {
        if (count == 0) {
            EXPECT_TRUE(frame->IsIdr()) << "the first frame carries the stream's parameters";
            EXPECT_EQ(frame->GetWidth(), 320u);
        }
        EXPECT_GT(frame->GetPayloadSize(), 0u);
        ++count;
    }
    // Ten frames even in the case with audio: audio packets are not returned as frames.
    EXPECT_EQ(count, 10);
    // The same file again is no news to the stream interface.
    ASSERT_EQ(reader.Init(path, nullptr), 0);
    EXPECT_EQ(formats->calls.size(), 1u);
    EXPECT_EQ(reader.Destroy(), 0);
    EXPECT_EQ(reader.GetNextFrame(), nullptr) << "nothing is read without an open file";
}

INSTANTIATE_TEST_SUITE_P(
    Containers, VideoFileReaderTest,
    ::testing::Values(
        // Audio before video; length-prefixed NAL units, parameter sets in the
        // container.
        FileCase{"Mp4H264AudioFirst", "a.mp4",
                 {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi", "-i",
                  "testsrc=size=320x240:rate=25", "-map", "0:a", "-map", "1:v", "-frames:v", "10", "-pix_fmt",
                  "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-t", "0.4"},
                 2},
        FileCase{"MkvHevc", "h.mkv",
                 [] {
                     auto args = Source(10);
                     args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error"});
                     return args;
                 }(),
                 3},
        FileCase{"AnnexBH264", "s.h264",
                 [] {
                     auto args = Source(10);
                     args.insert(args.end(), {"-c:v", "libx264", "-f", "h264"});
                     return args;
                 }(),
                 2},
        FileCase{"IvfAv1", "s.ivf",
                 [] {
                     auto args = Source(10);
                     args.insert(args.end(), {"-c:v", "libaom-av1", "-cpu-used", "8", "-lag-in-frames", "0"});
                     return args;
                 }(),
                 4}),
    [](const auto& info) { return info.param.name; });

TEST(VideoFileReaderErrorsTest, MissingAndUnsupportedFiles) {
    PeerTest::ScratchDir dir;
    auto formats = std::make_shared<FormatRecorder>();
    FFMPEGVideoFileReader reader(nullptr, formats);
    // A missing file makes Init return 2. The VP9 file makes it return 3, after its format has
    // already been reported once.
    EXPECT_EQ(reader.Init(dir.File("missing.mp4"), nullptr), 2);
    auto args = Source(3);
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime"});
    const std::string vp9 = Make(dir, "v.webm", args);
    EXPECT_EQ(reader.Init(vp9, nullptr), 3);
    ASSERT_EQ(formats->calls.size(), 1u);
    EXPECT_EQ(formats->calls[0][2], 3u) << "a codec other than H.264 and AV1 is told as HEVC";
}

// Records the frame count given at each end of file, and wakes the waiting test.
class EofCounter : public VideoFileReaderEngine::EofListener {
  public:
    void OnEndOfFile(std::uint64_t frames) override {
        std::lock_guard lock(mutex);
        counts.push_back(frames);
        done.notify_all();
    }
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::uint64_t> counts;
};

TEST(VideoFileReaderEngineTest, PlaysTheFileIntoTheQueue) {
    PeerTest::ScratchDir dir;
    auto args = Source(12);
    args.insert(args.end(), {"-c:v", "libx264", "-f", "h264"});
    const std::string path = Make(dir, "s.h264", args);
    auto queue = std::make_shared<VideoFrameQueue>();
    auto eof = std::make_shared<EofCounter>();
    VideoFileReaderEngine engine(std::make_unique<FFMPEGVideoFileReader>(nullptr, std::make_shared<FormatRecorder>()),
                                 queue, eof);
    // Play refuses before Init, and Play and Pause refuse after Init until Start.
    EXPECT_EQ(engine.Play(), VideoFileReaderEngine::kNotInitialized);
    EXPECT_EQ(engine.GetVideoInfo(), nullptr);
    ASSERT_EQ(engine.Init(path, nullptr), 0);
    EXPECT_EQ(engine.Play(), VideoFileReaderEngine::kNotStarted);
    EXPECT_EQ(engine.Pause(), VideoFileReaderEngine::kNotStarted);
    ASSERT_EQ(engine.Start(), 0);
    EXPECT_TRUE(engine.IsPlaying());
    {
        std::unique_lock lock(eof->mutex);
        ASSERT_TRUE(eof->done.wait_for(lock, std::chrono::seconds(10), [&] { return !eof->counts.empty(); }));
    }
    // All 12 frames were queued before the end-of-file call with a count of 12.
    EXPECT_EQ(eof->counts, std::vector<std::uint64_t>{12});
    EXPECT_EQ(queue->size(), 12u);
    EXPECT_EQ(engine.Stop(), 0);
    EXPECT_EQ(engine.Start(), 0) << "a stopped engine starts, but the file is closed";
    EXPECT_EQ(engine.Destroy(), 0);
    // Destroy leaves queued frames in the queue.
    EXPECT_EQ(queue->size(), 12u);
}

}  // namespace
