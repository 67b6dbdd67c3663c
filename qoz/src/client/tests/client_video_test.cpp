// Each granted output's video: the pipeline made once, its queue handed to
// the video manager, the window's renderer asked for, and the painter the
// composition manager places once the renderer came.
#include <gtest/gtest.h>

#include <atomic>

#include "client/tests/client_fixture.h"
#include "renderer_interface/layout_renderer_adapter.h"
#include "video/video_platform.h"

namespace ClientTest {
namespace {

// Every override succeeds (0 or true) and keeps no state, so the tests see only what the client
// asks of the platform and never depend on real rendering.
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

// Reports zero size and z-order and no transform; setters are ignored, so placing this painter
// changes nothing the tests check.
class TestPainter : public VideoPainter {
  public:
    bool Init() override { return true; }
    std::uint64_t GetWidth() const override { return 0; }
    std::uint64_t GetHeight() const override { return 0; }
    std::int32_t GetZOrder() const override { return 0; }
    bool UsesTransform() const override { return false; }
    const Matrix& GetTransform() const override { return m_Matrix; }
    void SetTransform(const Matrix&, std::uint64_t, std::uint64_t) override {}
    void SetZOrder(std::int32_t) override {}
    void SetMaxFrameWait(std::int64_t) override {}

  private:
    // Value-initialized and kept as a member because GetTransform returns a reference, which must
    // outlive the call.
    Matrix m_Matrix{};
};

// Hands the listener to the base; Init and Decode report success without touching the frame.
class TestDecoder : public VideoDecoder {
  public:
    explicit TestDecoder(std::shared_ptr<VideoDecoderInterface> listener) : VideoDecoder(std::move(listener)) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Decode(std::unique_ptr<VideoFrame>&) override { return 0; }
};

// Paints with the OpenGL kind and decodes with FFmpeg's, and records what
// it was asked for.
class TestPlatform : public QOZ::VideoPlatform {
  public:
    // Records the kind and renderer before choosing, so a refused kind is still counted in
    // painterKinds; only OpenGL gets a painter, any other kind gets nullptr, which is what the
    // "painter kind refused" case relies on.
    std::shared_ptr<VideoPainter> CreateVideoPainter(PainterType kind, const std::shared_ptr<VideoRenderer>& renderer,
                                                     std::unique_ptr<VideoPainterInterface>,
                                                     const std::shared_ptr<VideoBuffersIndex>&) override {
        painterKinds.push_back(kind);
        lastRenderer = renderer;
        return kind == PainterType::OpenGL ? std::make_shared<TestPainter>() : nullptr;
    }
    // Records the decoding options on every call; only FFmpeg yields a decoder, other kinds get
    // nullptr.
    std::shared_ptr<VideoDecoder> CreateVideoDecoder(DecoderType kind, const DecodingOptions& options,
                                                     const std::shared_ptr<VideoRenderer>&,
                                                     const std::shared_ptr<VideoPainter>&,
                                                     const std::shared_ptr<VideoDecoderInterface>& listener,
                                                     const std::shared_ptr<VideoBuffersIndex>&) override {
        formats.push_back(options);
        return kind == DecoderType::FFmpeg ? std::make_shared<TestDecoder>(listener) : nullptr;
    }
    // One entry per painter request, in call order; the tests compare its size to count how many
    // pipelines were built.
    std::vector<PainterType> painterKinds;
    std::vector<DecodingOptions> formats;
    // The renderer passed with the most recent painter request, compared by pointer to the one
    // given to OnRendererAvailable.
    std::shared_ptr<VideoRenderer> lastRenderer;
};

class ClientVideoTest : public ClientFixture {
  protected:
    // Up to the registration replies, with the pipeline the application chose.
    void UpToGrants(QOZ::VideoPipeline chosen) {
        appConfig.pipeline = chosen;
        ASSERT_EQ(Make(), 0);
        Connect();
        Version(2, 0, 0);
        Auth(true, false);
        AnswerDisplayConfigs();
    }
    // Returns pointers into factory->requests, so the tests fetch them again after each Reply
    // rather than keeping old ones.
    std::vector<const QOZ::ManagerRequest*> VideoRequests() const {
        std::vector<const QOZ::ManagerRequest*> found;
        for (const auto& request : factory->requests) {
            if (request.type == StreamType::VIDEO) {
                found.push_back(&request);
            }
        }
        return found;
    }

    // A fresh platform for each test; a test assigns it to videoPlatform before UpToGrants when it
    // wants one.
    std::shared_ptr<TestPlatform> platform = std::make_shared<TestPlatform>();
    // The only combination TestPlatform builds in full: OpenGL painter and FFmpeg decoder, with
    // H264, 4:2:0 and software decoding.
    const QOZ::VideoPipeline openGl{RendererType::OpenGL, DecoderType::FFmpeg,      PainterType::OpenGL,
                                    VideoCodecEnum::H264, VideoChroma::VC420, DecodingMode::Software};
};

// A video grant posts one renderer request for client 7, output 0, and one video manager request
// carrying a frame queue; a second grant adds a manager on the same queue and no new renderer
// request.
TEST_F(ClientVideoTest, GrantMakesOnePipelineAndAsksForTheRendererOnce) {
    videoPlatform = platform;
    UpToGrants(openGl);
    Reply(StreamType::VIDEO, true);
    const auto requests = Posted<KestroVideoRendererRequestedEvent>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].clientId, 7);
    EXPECT_EQ(requests[0].outputId, 0);
    auto made = VideoRequests();
    ASSERT_EQ(made.size(), 1u);
    const auto queue = made[0]->frameQueue;
    ASSERT_NE(queue, nullptr);
    // Nothing to place before the renderer came.
    EXPECT_EQ(client->GetVideoPipeline(0), nullptr);

    // A second grant of the output (re-registration): a new manager on the
    // same queue, no second renderer request.
    Reply(StreamType::VIDEO, true);
    // Still a single renderer request in total after the second grant.
    EXPECT_EQ(Posted<KestroVideoRendererRequestedEvent>().size(), 1u);
    made = VideoRequests();
    ASSERT_EQ(made.size(), 2u);
    // Compared by pointer: both managers must share the very same queue object.
    EXPECT_EQ(made[1]->frameQueue, queue);
}

// When the renderer arrives, the client asks the platform for a painter of the chosen kind with
// that renderer and a decoder whose options carry the pipeline's codec and mode.
TEST_F(ClientVideoTest, RendererBuildsThePipelineOfTheChosenKinds) {
    videoPlatform = platform;
    UpToGrants(openGl);
    Reply(StreamType::VIDEO, true);
    auto renderer = std::make_shared<TestRenderer>();
    client->OnRendererAvailable(renderer, 0);
    // Exactly one painter request, and of the OpenGL kind.
    ASSERT_EQ(platform->painterKinds, std::vector<PainterType>{PainterType::OpenGL});
    EXPECT_EQ(platform->lastRenderer, renderer);
    ASSERT_EQ(platform->formats.size(), 1u);
    EXPECT_EQ(platform->formats[0].codec, VideoCodecEnum::H264);
    EXPECT_EQ(platform->formats[0].mode, DecodingMode::Software);

    // The composition manager gets the pipeline's painter, one and the same
    // wrapper on every call (it finds the stream's layer by it).
    const auto placed = client->GetVideoPipeline(0);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(client->GetVideoPipeline(0), placed);
    // The placed object must be a VideoLayoutPainter wrapping a non-null painter, not the painter
    // itself.
    const auto* wrapper = dynamic_cast<const QOZ::VideoLayoutPainter*>(placed.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(wrapper->GetPainter(), nullptr);
    // No pipeline on an output without grant.
    EXPECT_EQ(client->GetVideoPipeline(3), nullptr);
    // A renderer for an output that was never granted builds nothing, so the painter count stays
    // at one.
    client->OnRendererAvailable(renderer, 3);
    EXPECT_EQ(platform->painterKinds.size(), 1u);
}

// Two ways the pipeline can fail to be built: with no platform at all, or with a platform that
// refuses the painter kind.
TEST_F(ClientVideoTest, PipelineThePlatformCannotBuildPlacesNothing) {
    struct Case {
        const char* label;
        bool withPlatform;
        QOZ::VideoPipeline chosen;
    };
    const QOZ::VideoPipeline metal{RendererType::OpenGL, DecoderType::FFmpeg,      PainterType::Metal,
                                   VideoCodecEnum::H264, VideoChroma::VC420, DecodingMode::Software};
    // The Metal pipeline differs from openGl only in the painter kind, which TestPlatform answers
    // with nullptr.
    for (const Case& c : {Case{"no platform", false, openGl}, Case{"painter kind refused", true, metal}}) {
        SCOPED_TRACE(c.label);
        // Set on every pass, because the fixture's state carries over from one loop pass to the
        // next.
        videoPlatform = c.withPlatform ? platform : nullptr;
        UpToGrants(c.chosen);
        Reply(StreamType::VIDEO, true);
        // The video manager still fills the pipeline's queue.
        ASSERT_FALSE(VideoRequests().empty());
        EXPECT_NE(VideoRequests().back()->frameQueue, nullptr);
        client->OnRendererAvailable(std::make_shared<TestRenderer>(), 0);
        EXPECT_EQ(client->GetVideoPipeline(0), nullptr);
        // Drops the client and clears the factory's records and the posted events, so the next
        // case starts from a fresh Make with nothing left over.
        client.reset();
        factory->requests.clear();
        factory->made.clear();
        events.clear();
    }
}

}  // namespace
}  // namespace ClientTest
