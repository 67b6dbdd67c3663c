// The per-output pipeline with a test platform: FFmpeg decoder, a painter
// that takes every picture it is offered, and the decoder facade's events.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "events/kestro_event.h"
#include "events/manual_event_loop.h"
#include "network/tests/peer_process.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/video_tcp_frame.h"
#include "video/video_pipeline.h"

namespace {

using namespace std::chrono_literals;

// A renderer that does nothing. Its Init returns 0 so that pipeline initialisation can succeed.
class TestRenderer : public VideoRenderer {
  public:
    TestRenderer() : VideoRenderer(1) {}
    std::int32_t Init() override { return 0; }
    bool Stop() override { return true; }
    void AddPainter(const std::shared_ptr<VideoPainter>&) override {}
    void RemovePainter(const std::shared_ptr<VideoPainter>&) override {}
    void SortPainters() override {}
    void SetPainterTransform(const std::shared_ptr<VideoPainter>&, const VideoPainter::Matrix&) override {}
    void SetPainterViewport(const std::shared_ptr<VideoPainter>&, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t, float) override {}
    void SetWindowSize(std::uint64_t, std::uint64_t) override {}
    std::int32_t Render() override { return 0; }
};

// Records whether Init ran and which buffers the pipeline handed over. All of its size and order
// queries report 0.
class TestPainter : public VideoPainter, public SoftVideoBufferHandler {
  public:
    bool Init() override { return initialised = true; }
    std::uint64_t GetWidth() const override { return 0; }
    std::uint64_t GetHeight() const override { return 0; }
    std::int32_t GetZOrder() const override { return 0; }
    bool UsesTransform() const override { return false; }
    const Matrix& GetTransform() const override { return m_Matrix; }
    void SetTransform(const Matrix&, std::uint64_t, std::uint64_t) override {}
    void SetZOrder(std::int32_t) override {}
    void SetMaxFrameWait(std::int64_t) override {}
    void SetBuffers(const std::vector<std::shared_ptr<SoftVideoBuffer>>& list) override { buffers = list; }
    bool initialised = false;
    std::vector<std::shared_ptr<SoftVideoBuffer>> buffers;

  private:
    Matrix m_Matrix{};
};

// Provides only the MetalFFmpeg painter and the FFmpeg decoder, returning nullptr for every other
// kind. It keeps the painter and the buffers index so the test can inspect them and wait for
// pictures.
class TestPlatform : public QOZ::VideoPlatform {
  public:
    std::shared_ptr<VideoPainter> CreateVideoPainter(PainterType kind, const std::shared_ptr<VideoRenderer>&,
                                                     std::unique_ptr<VideoPainterInterface>,
                                                     const std::shared_ptr<VideoBuffersIndex>& index) override {
        if (kind != PainterType::MetalFFmpeg) {
            return nullptr;
        }
        // The decoder below is built on the stored painter, so painter creation has to come before
        // decoder creation.
        this->index = index;
        painter = std::make_shared<TestPainter>();
        return painter;
    }
    std::shared_ptr<VideoDecoder> CreateVideoDecoder(DecoderType kind, const DecodingOptions& options,
                                                     const std::shared_ptr<VideoRenderer>&,
                                                     const std::shared_ptr<VideoPainter>&,
                                                     const std::shared_ptr<VideoDecoderInterface>& listener,
                                                     const std::shared_ptr<VideoBuffersIndex>& index) override {
        if (kind != DecoderType::FFmpeg) {
            return nullptr;
        }
        return std::make_shared<FFMPEGVideoDecoder>(painter, index, listener, options.mode, true);
    }
    std::shared_ptr<TestPainter> painter;
    std::shared_ptr<VideoBuffersIndex> index;
};

// Counts rendering-start and decoder-init-failed events as the loop is drained.
struct Events {
    int renderingStart = 0;
    int initFailed = 0;
    void Handle(const KestroEvent& event) {
        if (const auto* video = std::get_if<KestroVideoEvents>(&event)) {
            renderingStart += std::holds_alternative<KestroVideoRenderingStartEvent>(*video) ? 1 : 0;
            initFailed += std::holds_alternative<KestroVideoDecoderInitFailedEvent>(*video) ? 1 : 0;
        }
    }
};

TEST(VideoPipelineTest, DecodesQueuedFramesForThePainter) {
    auto loop = std::make_shared<ManualEventLoop>();
    Events events;
    loop->RegisterEventHandler([&](const KestroEvent& event) { events.Handle(event); });
    auto platform = std::make_shared<TestPlatform>();
    auto queue = std::make_shared<VideoFrameQueue>();
    QOZ::VideoPipeline pipeline(loop, platform, queue, 0, 7);
    QOZ::VideoPipelineMetrics metrics;
    // Before Init there are no metrics to report.
    EXPECT_EQ(pipeline.GetMetrics(&metrics), -1);
    pipeline.StartDecoding();  // nothing to start yet

    const VideoPipelineSelection unsupported{RendererType::AvFoundation, DecoderType::AvFoundation,
                                             PainterType::AvFoundation};
    // The platform has no AvFoundation decoder or painter, so Init fails with -998 and posts an
    // init-failed event, which is counted once the loop runs.
    EXPECT_EQ(pipeline.Init(unsupported, {}, std::make_shared<TestRenderer>()), -998);
    loop->RunPending();
    EXPECT_EQ(events.initFailed, 1);

    const VideoPipelineSelection ffmpeg{RendererType::AvFoundation, DecoderType::FFmpeg,
                                        PainterType::MetalFFmpeg};
    ASSERT_EQ(pipeline.Init(ffmpeg, {VideoCodecEnum::H264, VideoChroma::VC420, DecodingMode::Software},
                            std::make_shared<TestRenderer>()),
              0);
    // A successful Init initialises the painter and hands it five buffers.
    ASSERT_TRUE(platform->painter->initialised);
    ASSERT_EQ(platform->painter->buffers.size(), 5u);

    PeerTest::ScratchDir dir;
    {
        // Encodes a single 160x96 frame. As the first frame of the stream it is an IDR picture.
        PeerTest::PeerProcess ffmpegCli({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-f", "lavfi", "-i", "testsrc=size=160x96:rate=30", "-frames:v", "1",
                                         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-f", "h264", dir.File("s.h264")});
        ffmpegCli.CloseStdin();
        ffmpegCli.WaitForLine("\x01");
    }
    std::ifstream in(dir.File("s.h264"), std::ios::binary);
    std::vector<std::uint8_t> unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(unit.empty());
    // The block starts with the bytes 0x12 and 0, then the 4-byte little-endian length, then ten
    // fixed bytes, then the H.264 data. For a 1000-byte unit the length is 1006, written as EE 03
    // 00 00.
    std::vector<std::uint8_t> block = {0x12, 0};
    const std::uint32_t length = static_cast<std::uint32_t>(unit.size() + 6);
    for (int i = 0; i < 4; ++i) {
        block.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    block.insert(block.end(), {0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0});
    block.insert(block.end(), unit.begin(), unit.end());
    std::shared_ptr<h264_stream_t> h264(h264_new(), h264_free);
    auto frame = std::make_unique<VideoTcpFrame>(nullptr, h264, nullptr, nullptr);
    // insert has to accept the block and return a positive value, and the frame has to be
    // recognised as IDR before it is queued.
    ASSERT_GT(frame->insert(block.data(), block.size()), 0);
    ASSERT_TRUE(frame->IsIdr());
    queue->push(std::move(frame));

    pipeline.StartDecoding();
    // A non-negative read index means the decoder published a picture into the painter's buffers.
    EXPECT_GE(platform->index->AcquireReadIndex(5000, nullptr), 0);
    // Decoding stops before the loop is drained, so the rendering-start event posted by the
    // decoder is counted exactly once.
    pipeline.StopDecoding();
    loop->RunPending();
    EXPECT_EQ(events.renderingStart, 1);
    EXPECT_EQ(pipeline.GetMetrics(&metrics), 0);
    EXPECT_EQ(metrics.decoded, 1u);
    // Release succeeds, and afterwards the pipeline again has no metrics.
    EXPECT_EQ(pipeline.Release(), 0);
    EXPECT_EQ(pipeline.GetMetrics(&metrics), -1);
}

}  // namespace
