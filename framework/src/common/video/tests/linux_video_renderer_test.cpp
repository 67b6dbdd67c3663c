// The Linux renderer and its painters on the hashing GPU backend: what
// reaches the device, in which order and where, and how failures of the
// device come back as render results.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "linux_presentation_fixture.h"
#include "testing/log_capture.h"
#include "video/src/linux/linux_image_painter.h"
#include "video/src/linux/painter_placement.h"
#include "video/src/video_rendering_engine.h"

namespace KestroTest {
namespace {

using KestroPlatform::DrawRecord;
using KestroPlatform::GpuRect;
using KestroPlatform::PresentRecord;
using KestroPlatform::TextureFormat;

// Members are built in declaration order, and `renderer` is made last from the script's factory,
// the loop, the window and the listener. All of these must be declared above it.
class LinuxRendererTest : public ::testing::Test {
  protected:
    // Each test starts with an initialised renderer that already holds the source's painter, at z
    // 0.
    void SetUp() override {
        ASSERT_EQ(renderer->Init(), 0);
        renderer->AddPainter(source.painter);
    }
    // Stopping and then draining the loop lets every task the renderer posted run before the
    // members are destroyed.
    void TearDown() override {
        renderer->Stop();
        EXPECT_TRUE(loop.AwaitIdle());
    }

    std::shared_ptr<LinuxVideoRenderer> MakeRenderer() {
        return std::make_shared<LinuxVideoRenderer>(
            1, loop, [this] { return static_cast<void*>(&window); }, factory, listener);
    }
    // An empty record is returned when nothing was presented, so size checks fail instead of
    // reading past an empty vector.
    PresentRecord LastPresent() const {
        const auto presents = script->Presents();
        return presents.empty() ? PresentRecord{} : presents.back();
    }
    // GetStats returns 0 on success and writes the number of presents.
    std::uint64_t Presented() const {
        std::uint64_t frames = 0;
        EXPECT_EQ(renderer->GetStats(&frames), 0);
        return frames;
    }
    static std::string Md5(const std::vector<std::uint8_t>& bytes) {
        return KestroPlatform::Md5Hex(bytes.data(), bytes.size());
    }

    std::shared_ptr<KestroPlatform::GpuScript> script = std::make_shared<KestroPlatform::GpuScript>();
    std::shared_ptr<KestroPlatform::HashingGpuFactory> factory =
        std::make_shared<KestroPlatform::HashingGpuFactory>(script);
    HoldableLoop loop;
    int window = 0;
    std::shared_ptr<RendererListener> listener = std::make_shared<RendererListener>();
    std::shared_ptr<LinuxVideoRenderer> renderer = MakeRenderer();
    PictureSource source;
};

// Odd sizes and padded rows must reach the device packed. For 1921x1081, the chroma planes are
// 961x541, and the draw's hash must equal the hash of the packed bytes.
TEST_F(LinuxRendererTest, PicturesReachTheDeviceWholeWithoutPitch) {
    struct Case {
        const char* name;
        std::int32_t format;
        std::int32_t width;
        std::int32_t height;
        bool direct;
        std::int32_t padding;
        TextureFormat texture;
    };
    const Case cases[] = {
        {"I420 planes, odd size", SoftVideoBuffer::kFormatYuv, 1921, 1081, true, 7, TextureFormat::Iyuv},
        {"I420 copied (converted picture)", SoftVideoBuffer::kFormatYuv, 64, 36, false, 0,
         TextureFormat::Iyuv},
        {"NV12 planes, odd size", SoftVideoBuffer::kFormatNv12, 1921, 1081, true, 3, TextureFormat::Nv12},
        {"NV12 copied (hardware picture)", SoftVideoBuffer::kFormatNv12, 33, 17, false, 0,
         TextureFormat::Nv12},
    };
    // The seed rises with each case, so each picture differs from the one before and must be
    // presented anew.
    std::uint8_t seed = 1;
    std::uint64_t expectedFrames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanePicture& picture =
            source.Publish(c.format, c.width, c.height, seed++, c.direct, c.padding);
        ASSERT_EQ(renderer->Render(), 1);
        const PresentRecord present = LastPresent();
        ASSERT_EQ(present.draws.size(), 1u);
        const DrawRecord& draw = present.draws[0];
        EXPECT_EQ(draw.format, c.texture);
        EXPECT_EQ(draw.width, c.width);
        EXPECT_EQ(draw.height, c.height);
        EXPECT_EQ(draw.md5, Md5(picture.Packed()));
        EXPECT_EQ(Presented(), ++expectedFrames);
    }
    // No new picture: the turn ends without a present.
    const std::size_t presents = script->PresentCount();
    // With no new picture the render still succeeds, but the present count stays the same.
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(script->PresentCount(), presents);
    EXPECT_GE(listener->reports.load(), 1);
}

TEST_F(LinuxRendererTest, FourFourFourPicturesAreConvertedAlike) {
    // The same solid colour as three planes and as NV24 must convert to the
    // same ARGB picture; swapped chroma must not.
    auto solid = [this](std::int32_t format, std::uint8_t u, std::uint8_t v) {
        // The NV24 picture has its interleaved chroma plane filled with (u, v) pairs.
        PlanePicture& picture = source.Publish(format, 16, 8, 0, true);
        std::fill(picture.planes[0].begin(), picture.planes[0].end(), 81);
        if (format == SoftVideoBuffer::kFormatNv24) {
            for (std::size_t i = 0; i + 1 < picture.planes[1].size(); i += 2) {
                picture.planes[1][i] = u;
                picture.planes[1][i + 1] = v;
            }
        } else {
            std::fill(picture.planes[1].begin(), picture.planes[1].end(), u);
            std::fill(picture.planes[2].begin(), picture.planes[2].end(), v);
        }
        EXPECT_EQ(renderer->Render(), 1);
        const PresentRecord present = LastPresent();
        EXPECT_EQ(present.draws.size(), 1u);
        return present.draws.empty() ? DrawRecord{} : present.draws[0];
    };
    // Full-size chroma planes in the three-plane layout.
    auto planar = [&](std::uint8_t u, std::uint8_t v) {
        // A write slot is taken by hand, because `Fill` gives 4:2:0 chroma. The plane infos and
        // planes are then replaced with three full-size 16x8 planes of 128 bytes each.
        const std::int32_t slot = source.index->AcquireWriteIndex();
        PlanePicture& picture = *source.holders.at(static_cast<std::size_t>(slot));
        picture.Fill(SoftVideoBuffer::kFormatYuv, 16, 8, 0, true);
        picture.infos = {{16, 8, 16, 1}, {16, 8, 16, 1}, {16, 8, 16, 1}};
        picture.planes = {std::vector<std::uint8_t>(128, 81), std::vector<std::uint8_t>(128, u),
                          std::vector<std::uint8_t>(128, v)};
        // The picture is published without a stats record.
        source.index->Publish(nullptr);
        EXPECT_EQ(renderer->Render(), 1);
        const PresentRecord present = LastPresent();
        EXPECT_EQ(present.draws.size(), 1u);
        return present.draws.empty() ? DrawRecord{} : present.draws[0];
    };
    const DrawRecord three = planar(90, 240);
    const DrawRecord interleaved = solid(SoftVideoBuffer::kFormatNv24, 90, 240);
    const DrawRecord swapped = solid(SoftVideoBuffer::kFormatNv24, 240, 90);
    // 4:4:4 pictures reach the device converted to ARGB, at their own width.
    EXPECT_EQ(three.format, TextureFormat::Argb8888);
    EXPECT_EQ(three.width, 16);
    EXPECT_EQ(three.md5, interleaved.md5);
    EXPECT_NE(three.md5, swapped.md5);
}

// A good picture is shown first. Each spoiled picture must then raise its own counter by one, be
// skipped, and leave the good picture on screen. Only one present of a new picture is ever
// counted.
TEST_F(LinuxRendererTest, UnshowablePicturesKeepTheLastWholeOne) {
    const PlanePicture& good = source.Publish(SoftVideoBuffer::kFormatYuv, 32, 18, 9, true);
    const std::string shown = Md5(good.Packed());
    ASSERT_EQ(renderer->Render(), 1);
    // A maximum texture size of 64 still lets the 33-pixel-wide test pictures through; only the
    // 65-wide case goes over it.
    script->SetMaxTextureSize(64);

    struct Case {
        const char* name;
        std::function<void(PlanePicture&)> spoil;
        std::function<std::uint64_t()> counter;
    };
    const auto& painter = *source.painter;
    const Case cases[] = {
        {"plane count differs", [](PlanePicture& p) { p.infos.pop_back(); },
         [&] { return painter.GetWrongPlaneCount(); }},
        {"chroma width truncated", [](PlanePicture& p) { p.infos[1].width -= 1; },
         [&] { return painter.GetWrongPlaneCount(); }},
        {"hardware picture cannot be read",
         [](PlanePicture& p) {
             p.direct = false;
             p.failCopy = true;
         },
         [&] { return painter.GetUnreadableCount(); }},
        {"larger than the largest texture",
         [](PlanePicture& p) { p.Fill(SoftVideoBuffer::kFormatYuv, 65, 8, 1, true); },
         [&] { return painter.GetTooLargeCount(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = c.counter();
        const std::int32_t slot = source.index->AcquireWriteIndex();
        PlanePicture& picture = *source.holders.at(static_cast<std::size_t>(slot));
        // The 33x17 picture is showable as filled; only the spoil makes it wrong. For example, its
        // chroma is 17 wide, so taking one away breaks the plane check.
        picture.Fill(SoftVideoBuffer::kFormatYuv, 33, 17, 50, true);
        c.spoil(picture);
        source.index->Publish(nullptr);
        ASSERT_EQ(renderer->Render(), 1);
        EXPECT_EQ(c.counter(), before + 1);
        // A resize forces a present: the earlier picture is still the one shown.
        renderer->SetWindowSize(640, 360);
        ASSERT_EQ(renderer->Render(), 1);
        const PresentRecord present = LastPresent();
        ASSERT_EQ(present.draws.size(), 1u);
        EXPECT_EQ(present.draws[0].md5, shown);
    }
    EXPECT_EQ(Presented(), 1u);
}

// Each injected device failure maps to one render result: a failed create gives kFatal, and a
// failed upload or present gives kRenderFailed.
TEST_F(LinuxRendererTest, DeviceFailuresBecomeRenderResults) {
    source.Publish(SoftVideoBuffer::kFormatNv12, 16, 16, 3, true);
    script->FailNextCreate();
    EXPECT_EQ(renderer->Render(), LinuxVideoRenderer::kFatal);

    // One failed upload: nothing presented, the next turn shows the picture.
    script->FailNextUpload();
    // A failed upload leaves the present count unchanged, and the next render presents the same
    // picture.
    const std::size_t before = script->PresentCount();
    EXPECT_EQ(renderer->Render(), LinuxVideoRenderer::kRenderFailed);
    EXPECT_EQ(script->PresentCount(), before);
    EXPECT_EQ(renderer->Render(), 1);
    ASSERT_EQ(LastPresent().draws.size(), 1u);
    EXPECT_FALSE(LastPresent().draws[0].md5.empty());
    EXPECT_EQ(Presented(), 1u);

    source.Publish(SoftVideoBuffer::kFormatNv12, 16, 16, 4, true);
    script->FailNextPresent();
    EXPECT_EQ(renderer->Render(), LinuxVideoRenderer::kRenderFailed);

    // A device reset: -984, the device goes, and a new renderer presents the
    // picture that is still current.
    const std::string current = Md5(source.holders[0]->Packed());
    // After a device reset the render returns kRecreate. The device is released through the loop,
    // so the loop is drained before the count of live renderers is checked.
    renderer->OnRenderDeviceReset();
    EXPECT_EQ(renderer->Render(), LinuxVideoRenderer::kRecreate);
    ASSERT_TRUE(loop.AwaitIdle());
    EXPECT_EQ(script->LiveRenderers(), 0u);
    // Assigning a new renderer drops the old one. TearDown then stops the new one.
    renderer = MakeRenderer();
    ASSERT_EQ(renderer->Init(), 0);
    renderer->AddPainter(source.painter);
    EXPECT_EQ(renderer->Render(), 1);
    EXPECT_EQ(script->RenderersCreated(), 2u);
    ASSERT_EQ(LastPresent().draws.size(), 1u);
    EXPECT_FALSE(LastPresent().draws[0].md5.empty());
}

// The overlay has the video's z and was registered after it, so it draws just above the video. The
// cursor draws last.
TEST_F(LinuxRendererTest, PaintersDrawInStableZOrderWithTheCursorOnTop) {
    auto cursor = std::make_shared<LinuxImagePainter>();
    auto overlay = std::make_shared<LinuxImagePainter>();
    overlay->SetZOrder(0);  // same z as the video: registration order decides
    const std::vector<std::uint8_t> white(4 * 4 * 4, 0xFF);
    const std::vector<std::uint8_t> grey(2 * 2 * 4, 0x80);
    ASSERT_TRUE(cursor->SetImage(white.data(), white.size(), 4, 4, 16));
    ASSERT_TRUE(overlay->SetImage(grey.data(), grey.size(), 2, 2, 8));
    // A buffer one byte short of 2x2x4 is refused, and so is a 2000-pixel-wide image given only 16
    // bytes.
    EXPECT_FALSE(overlay->SetImage(grey.data(), grey.size() - 1, 2, 2, 8));
    EXPECT_FALSE(overlay->SetImage(grey.data(), grey.size(), 2000, 1, 8000));
    cursor->SetPosition(10, 20);
    renderer->AddPainter(cursor);
    renderer->AddPainter(overlay);
    // The source's painter was already added in SetUp, so this second add is only logged.
    const std::string log = CaptureLog([&] { renderer->AddPainter(source.painter); });
    EXPECT_NE(log.find("AddPainter(): Painter already exists. Ignore register"), std::string::npos);
    renderer->SortPainters();
    source.Publish(SoftVideoBuffer::kFormatYuv, 8, 8, 1, true);
    ASSERT_EQ(renderer->Render(), 1);

    auto order = [this] {
        std::vector<std::pair<TextureFormat, std::int32_t>> out;
        for (const DrawRecord& draw : LastPresent().draws) {
            out.emplace_back(draw.format, draw.width);
        }
        return out;
    };
    using Order = std::vector<std::pair<TextureFormat, std::int32_t>>;
    EXPECT_EQ(order(),
              (Order{{TextureFormat::Iyuv, 8}, {TextureFormat::Argb8888, 2}, {TextureFormat::Argb8888, 4}}));
    // The cursor's draw target is its position with the image's own 4x4 size.
    EXPECT_EQ(LastPresent().draws[2].target, (GpuRect{10, 20, 4, 4}));
    EXPECT_EQ(LastPresent().draws[2].md5, Md5(white));

    // The overlay goes below the video.
    overlay->SetZOrder(-1);
    renderer->SortPainters();
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(order(),
              (Order{{TextureFormat::Argb8888, 2}, {TextureFormat::Iyuv, 8}, {TextureFormat::Argb8888, 4}}));

    // Removing twice removes once; its texture goes at the next present.
    const std::size_t textures = script->LiveTextures();
    renderer->RemovePainter(overlay);
    renderer->RemovePainter(overlay);
    EXPECT_EQ(renderer->GetPainters().size(), 2u);
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(order(), (Order{{TextureFormat::Iyuv, 8}, {TextureFormat::Argb8888, 4}}));
    EXPECT_EQ(script->LiveTextures(), textures - 1);

    // A moved cursor is presented without a new picture.
    cursor->SetPosition(30, 40);
    // A moved cursor triggers a present even with no new picture. Its draw is now second, because
    // the overlay is gone.
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(LastPresent().draws[1].target, (GpuRect{30, 40, 4, 4}));
}

TEST_F(LinuxRendererTest, LayoutFollowsTransformAndOutputSize) {
    source.Publish(SoftVideoBuffer::kFormatYuv, 1280, 720, 1, true);
    script->SetOutputSize(1000, 700);
    // The window's layout for a 1280 x 720 stream in 1000 x 700: letterboxed.
    const float sy = (1000.0f / 700.0f) / (1280.0f / 720.0f);
    renderer->SetPainterTransform(source.painter, {1, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(LastPresent().draws.at(0).target, (GpuRect{0, 69, 1000, 563}));
    // A resize reaches the next present through the output size (the same
    // share of the window until the layout sends a new transform).
    script->SetOutputSize(1600, 1200);
    renderer->SetWindowSize(1600, 1200);
    ASSERT_EQ(renderer->Render(), 1);
    EXPECT_EQ(LastPresent().draws.at(0).target, (GpuRect{0, 118, 1600, 964}));
    EXPECT_EQ(source.painter->GetWidth(), 0u);  // the size known when the transform came
}

TEST(PainterPlacementTest, TurnsAndScalesBecomeRectanglesAndAngles) {
    // Matrices as the window's layout makes them: a turn, then a scale
    // (row vectors, v' = v M).
    auto layout = [](float angle, float sx, float sy) {
        // Row-vector matrices apply the turn first, then the x and y scales.
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        return VideoPainter::Matrix{c * sx, s * sy, 0, 0, -s * sx, c * sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    };
    const float pi = std::numbers::pi_v<float>;
    const float letter = (1000.0f / 700.0f) / (1280.0f / 720.0f);
    const float pillar = (720.0f / 1280.0f) / (1000.0f / 700.0f);
    struct Case {
        std::int32_t rotation;
        VideoPainter::Matrix matrix;
        GpuRect target;
        double angle;
    };
    // For quarter turns, the pillar factor is applied to the unturned picture. The turned
    // rectangle is then 700x394, centred at ((1000-700)/2, (700-394)/2) = (150, 153).
    const Case cases[] = {
        {0, layout(0, 1, letter), {0, 69, 1000, 563}, 0},
        {1, layout(-pi / 2, pillar, 1), {150, 153, 700, 394}, 90},
        {2, layout(pi, 1, letter), {0, 69, 1000, 563}, 180},
        {3, layout(pi / 2, pillar, 1), {150, 153, 700, 394}, 270},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        const auto placement = PainterPlacement::FromMatrix(c.matrix);
        ASSERT_TRUE(placement);
        EXPECT_EQ(placement->Target(1000, 700), c.target);
        EXPECT_EQ(placement->AngleDegrees(), c.angle);
    }
    const VideoPainter::Matrix refused[] = {
        layout(pi / 4, 1, 1),                                 // not a quarter turn
        {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},    // mirror
        {1, 0.5f, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},  // shear
        {1, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},  // perspective
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},     // nothing left
    };
    // Matrices that are not quarter turns combined with positive scales give no placement.
    for (const auto& matrix : refused) {
        EXPECT_FALSE(PainterPlacement::FromMatrix(matrix));
    }
    // A painter keeps its placement when a refused matrix comes.
    LinuxImagePainter painter;
    // The refused mirror leaves the earlier transform in place.
    const VideoPainter::Matrix good = layout(pi, 0.5f, 0.5f);
    painter.SetTransform(good, 10, 10);
    painter.SetTransform(refused[1], 20, 20);
    EXPECT_EQ(painter.GetTransform(), good);
}

TEST_F(LinuxRendererTest, StoppingWhileAPresentIsQueuedReturnsAtOnce) {
    // While the loop is held, the engine's first posted task waits. Awaiting one post makes sure
    // it is queued before the stop.
    loop.Hold();
    source.Publish(SoftVideoBuffer::kFormatYuv, 16, 16, 1, true);
    VideoRenderingEngine engine(renderer, listener);
    ASSERT_EQ(engine.Init(), 0);
    engine.start();
    ASSERT_TRUE(loop.AwaitPosts(1));
    // The owner of the main loop stops the engine while its task waits.
    renderer->Interrupt();
    // The renderer is interrupted before the engine stops, and the queued task then runs only
    // after release. It must not present, and it must not report fatal or recreate.
    engine.stop();
    loop.Release();
    ASSERT_TRUE(loop.AwaitIdle());
    EXPECT_EQ(script->PresentCount(), 0u);  // the abandoned task did nothing
    EXPECT_EQ(listener->fatal.load() + listener->recreate.load(), 0);
}

class CollectingSink : public StatsSink {
  public:
    // Each record must be a VideoFrameStats. Pushes are taken under the mutex, which the test also
    // holds while reading.
    void pushStat(std::unique_ptr<StatsBase>& record) override {
        auto* stats = dynamic_cast<VideoFrameStats*>(record.get());
        ASSERT_NE(stats, nullptr);
        std::lock_guard lock(mutex);
        records.push_back(Seen{stats->frameId, stats->decoded, stats->finished});
    }
    struct Seen {
        std::uint32_t frameId = 0;
        std::int64_t decoded = 0;
        std::int64_t finished = 0;
    };
    std::mutex mutex;
    std::vector<Seen> records;
};

// Each of six pictures carries a stats record with its frame id and decode time. Each one is
// rendered right away, so the records must arrive in publish order, each finished no earlier than
// decoded.
TEST_F(LinuxRendererTest, EveryPresentedPictureIsCountedAndItsRecordCommitted) {
    auto sink = std::make_shared<CollectingSink>();
    constexpr int kPictures = 6;
    for (int i = 0; i < kPictures; ++i) {
        std::unique_ptr<VideoFrameStats> record = std::make_unique<VideoTcpFrameStats>();
        record->frameId = static_cast<std::uint32_t>(i);
        record->decoded = StatsSteadyNowNs();
        record->sink = sink;
        source.Publish(SoftVideoBuffer::kFormatNv12, 16, 16, static_cast<std::uint8_t>(i), true, 0,
                       std::move(record));
        ASSERT_EQ(renderer->Render(), 1);
    }
    EXPECT_EQ(Presented(), static_cast<std::uint64_t>(kPictures));
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->records.size(), static_cast<std::size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
        EXPECT_EQ(sink->records[static_cast<std::size_t>(i)].frameId, static_cast<std::uint32_t>(i));
        EXPECT_GE(sink->records[static_cast<std::size_t>(i)].finished,
                  sink->records[static_cast<std::size_t>(i)].decoded);
    }
}

}  // namespace
}  // namespace KestroTest
