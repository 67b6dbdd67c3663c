/*
 * Tests CompositionManager against a fake renderer that records every painter, sort, transform and
 * frame call, and a harness whose layout callback appends each reported layout list. The cases
 * cover fitting a stream into the window, translating positions in both directions, rotation,
 * painters without transform support, the ordering of several streams, and the registration and
 * argument rules. A final test checks LayoutMatrix call order and inversion.
 */
#include "edid/composition_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace QOZ;

class FakePainter : public LayoutPainter {
  public:
    // The flag chooses the renderer path the manager takes: a transform matrix when true, a frame
    // and angle when false.
    explicit FakePainter(bool transform = true) : transform_(transform) {}
    bool SupportsTransform() const override { return transform_; }

  private:
    bool transform_;
};

class FakeRenderer : public LayoutRenderer {
  public:
    void AddPainter(const std::shared_ptr<LayoutPainter>& p) override { painters.push_back(p); }
    void RemovePainter(const std::shared_ptr<LayoutPainter>& p) override {
        // Erases the first match, so it relies on the painter having been added.
        painters.erase(std::find(painters.begin(), painters.end(), p));
    }
    void SortPainters() override { ++sorts; }
    void SetPainterTransform(const std::shared_ptr<LayoutPainter>&, const Matrix4& t) override {
        transforms.push_back(t);
    }
    void SetPainterFrame(const std::shared_ptr<LayoutPainter>&, uint64_t x, uint64_t y, uint64_t w,
                         uint64_t h, float angle) override {
        frames.push_back({x, y, w, h});
        angles.push_back(angle);
    }
    std::vector<std::shared_ptr<LayoutPainter>> painters;
    int sorts = 0;
    std::vector<Matrix4> transforms;
    std::vector<std::array<uint64_t, 4>> frames;
    std::vector<float> angles;
};

Settings::ScreenConfiguration Geometry(uint64_t w, uint64_t h, int32_t rotation = 0) {
    Settings::ScreenConfiguration c;
    c.width = w;
    c.height = h;
    c.rate = 60;
    c.rotation = rotation;
    return c;
}

struct Harness {
    explicit Harness(uint64_t w, uint64_t h)
        : renderer(std::make_shared<FakeRenderer>()),
          manager(
              renderer, 7, [this](const std::vector<VideoLayout>& l) { reports.push_back(l); }, w, h) {}
    std::shared_ptr<FakeRenderer> renderer;
    std::vector<std::vector<VideoLayout>> reports;
    CompositionManager manager;
};

std::array<int32_t, 4> Rect(const VideoLayout& l) {
    return {l.x, l.y, l.width, l.height};
}

std::pair<int32_t, int32_t> Input(const CompositionManager& m, uint16_t id, int32_t x, int32_t y) {
    // Each helper expects success and returns the pair the manager rewrote in place.
    EXPECT_EQ(m.TranslateInputPosition(id, &x, &y), 0);
    return {x, y};
}

std::pair<int32_t, int32_t> Cursor(const CompositionManager& m, uint16_t id, int32_t x, int32_t y) {
    EXPECT_EQ(m.TranslateCursorPosition(id, &x, &y), 0);
    return {x, y};
}

TEST(CompositionManager, FitsStreamIntoWindow) {
    struct Case {
        uint64_t windowW, windowH, streamW, streamH;
        std::array<int32_t, 4> rect;
        std::array<float, 2> zoom;
    };
    const Case cases[] = {
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}, {1, 1}},
        {1920, 1200, 1920, 1080, {0, 60, 1920, 1080}, {1, 1}},   // letter-box
        {2000, 1000, 1000, 1000, {500, 0, 1000, 1000}, {1, 1}},  // pillar-box
        {1440, 900, 2560, 1440, {0, 44, 1440, 810}, {0.5625f, 0.5625f}},
        {1000, 1000, 1920, 1080, {0, 218, 1000, 562}, {1000.0f / 1920, 562.5f / 1080}},
    };
    for (const Case& c : cases) {
        Harness h(c.windowW, c.windowH);
        ASSERT_EQ(h.manager.SetStreamInfos(1, Geometry(c.streamW, c.streamH)), 0);
        ASSERT_EQ(h.manager.RegisterPainter(1, std::make_shared<FakePainter>()), 0);
        // Each harness is fresh, so exactly one report holding one layout is expected.
        ASSERT_EQ(h.reports.size(), 1u);
        ASSERT_EQ(h.reports[0].size(), 1u);
        EXPECT_EQ(Rect(h.reports[0][0]), c.rect) << c.windowW << "x" << c.windowH;
        EXPECT_EQ(h.reports[0][0].windowId, 7);
        StreamInfos infos;
        ASSERT_EQ(h.manager.GetStreamInfos(1, infos), 0);
        EXPECT_NEAR(infos.zoom[0], c.zoom[0], 1e-5);
        EXPECT_NEAR(infos.zoom[1], c.zoom[1], 1e-5);
    }
}

TEST(CompositionManager, TranslatesPositionsBothWays) {
    struct Case {
        uint64_t windowW, windowH, streamW, streamH;
        std::pair<int32_t, int32_t> window, remote;
    };
    const Case cases[] = {
        {1920, 1080, 1920, 1080, {100, 200}, {100, 200}},
        {1920, 1200, 1920, 1080, {960, 600}, {960, 540}},  // centre to centre
        {1920, 1200, 1920, 1080, {0, 0}, {0, -60}},        // above the picture: negative remote y
        {2000, 1000, 1000, 1000, {500, 0}, {0, 0}},        // pillar-box origin
        {2000, 1000, 1000, 1000, {1500, 1000}, {1000, 1000}},
        {1280, 720, 2560, 1440, {640, 360}, {1280, 720}},  // scaled by two
    };
    for (const Case& c : cases) {
        Harness h(c.windowW, c.windowH);
        h.manager.SetStreamInfos(3, Geometry(c.streamW, c.streamH));
        h.manager.RegisterPainter(3, std::make_shared<FakePainter>());
        const auto remote = Input(h.manager, 3, c.window.first, c.window.second);
        // A one-pixel tolerance allows for rounding in each direction.
        EXPECT_NEAR(remote.first, c.remote.first, 1) << c.windowW << "x" << c.windowH;
        EXPECT_NEAR(remote.second, c.remote.second, 1) << c.windowW << "x" << c.windowH;
        const auto back = Cursor(h.manager, 3, c.remote.first, c.remote.second);
        EXPECT_NEAR(back.first, c.window.first, 1);
        EXPECT_NEAR(back.second, c.window.second, 1);
    }
}

TEST(CompositionManager, RotatedStreamIsFittedSwappedAndDrawnAtItsAngle) {
    Harness h(1080, 1920);
    // Rotation 1 swaps the 1920x1080 stream's sides before fitting, so the stream fills the
    // portrait 1080x1920 window exactly.
    h.manager.SetStreamInfos(1, Geometry(1920, 1080, 1));
    h.manager.RegisterPainter(1, std::make_shared<FakePainter>(true));
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(Rect(h.reports[0][0]), (std::array<int32_t, 4>{0, 0, 1080, 1920}));
    ASSERT_EQ(h.renderer->transforms.size(), 1u);
    const Matrix4& t = h.renderer->transforms[0];
    // A quarter turn: the x axis goes to -y.
    EXPECT_NEAR(t[0], std::cos(-std::numbers::pi_v<float> / 2), 1e-6);
    EXPECT_NEAR(t[1], -1.0f, 1e-6);
    // The window's top-left corner maps to a corner of the remote screen, and
    // the round trip is exact enough to land on the same pixel.
    const auto remote = Input(h.manager, 1, 540, 960);
    EXPECT_NEAR(remote.first, 960, 1);
    EXPECT_NEAR(remote.second, 540, 1);
    const auto back = Cursor(h.manager, 1, remote.first, remote.second);
    EXPECT_NEAR(back.first, 540, 1);
    EXPECT_NEAR(back.second, 960, 1);
}

TEST(CompositionManager, PainterWithoutTransformGetsAFrameAndNoAngle) {
    Harness h(2000, 1000);
    // A square stream fits the same whether rotated or not. Without transform support it gets a
    // plain frame, the angle passed is 0 despite rotation 1, and no transform call is made.
    h.manager.SetStreamInfos(1, Geometry(1000, 1000, 1));
    h.manager.RegisterPainter(1, std::make_shared<FakePainter>(false));
    ASSERT_EQ(h.renderer->frames.size(), 1u);
    EXPECT_EQ(h.renderer->frames[0], (std::array<uint64_t, 4>{500, 0, 1000, 1000}));
    EXPECT_EQ(h.renderer->angles[0], 0.0f);
    EXPECT_TRUE(h.renderer->transforms.empty());
}

TEST(CompositionManager, TwoStreamsOverlapInIdentifierOrder) {
    Harness h(1920, 1080);
    h.manager.SetStreamInfos(0x0102, Geometry(1280, 720));
    h.manager.SetStreamInfos(0x0101, Geometry(1024, 768));
    h.manager.RegisterPainter(0x0102, std::make_shared<FakePainter>());
    h.manager.RegisterPainter(0x0101, std::make_shared<FakePainter>());
    // The list is ordered by identifier: 0x0101, registered second, comes first.
    ASSERT_EQ(h.reports.back().size(), 2u);
    // 1024x768 scaled by 1080/768 = 1.40625 is 1440 wide, centred at (1920 - 1440) / 2 = 240.
    EXPECT_EQ(Rect(h.reports.back()[0]), (std::array<int32_t, 4>{240, 0, 1440, 1080}));  // 0x0101, 4:3
    EXPECT_EQ(Rect(h.reports.back()[1]), (std::array<int32_t, 4>{0, 0, 1920, 1080}));
    EXPECT_EQ(h.reports.back()[1].windowId, 7);
    // One sort per registration.
    EXPECT_EQ(h.renderer->sorts, 2);
    // Each stream translates through its own layout.
    EXPECT_EQ(Input(h.manager, 0x0101, 240, 0), (std::pair<int32_t, int32_t>{0, 0}));
    EXPECT_EQ(Input(h.manager, 0x0102, 0, 0), (std::pair<int32_t, int32_t>{0, 0}));
}

TEST(CompositionManager, StreamWithoutGeometryIsNotLaidOut) {
    Harness h(1920, 1080);
    ASSERT_EQ(h.manager.RegisterPainter(4, std::make_shared<FakePainter>()), 0);
    EXPECT_TRUE(h.reports.empty());
    // Without geometry, translation still succeeds but yields (0, 0).
    EXPECT_EQ(Input(h.manager, 4, 500, 600), (std::pair<int32_t, int32_t>{0, 0}));
    h.manager.OnWindowSizeChanged(1280, 720);
    // Resizing with no laid-out stream reports nothing.
    EXPECT_TRUE(h.reports.empty());
    h.manager.SetStreamInfos(4, Geometry(1920, 1080));
    ASSERT_EQ(h.reports.size(), 1u);
    h.manager.OnWindowSizeChanged(1280, 720);
    // With a 1280x720 window the 1920x1080 stream is scaled by 2/3, so (640, 360) maps to (960,
    // 540).
    EXPECT_EQ(Input(h.manager, 4, 640, 360), (std::pair<int32_t, int32_t>{960, 540}));
}

TEST(CompositionManager, RegistrationRules) {
    Harness h(1920, 1080);
    auto first = std::make_shared<FakePainter>();
    EXPECT_EQ(h.manager.RegisterPainter(1, nullptr), -1);
    EXPECT_EQ(h.manager.RegisterPainter(1, first), 0);
    // A second painter for the same id is refused, and the first stays registered.
    EXPECT_EQ(h.manager.RegisterPainter(1, std::make_shared<FakePainter>()), -1);
    StreamInfos infos;
    h.manager.GetStreamInfos(1, infos);
    EXPECT_EQ(infos.painter, first);
    EXPECT_EQ(h.renderer->painters.size(), 1u);

    h.manager.SetStreamInfos(1, Geometry(1920, 1080));
    const size_t reportsBefore = h.reports.size();
    // Unregistering drops the stream's geometry along with its painter, as the HasStream check
    // shows.
    EXPECT_EQ(h.manager.UnregisterPainter(1), 0);
    EXPECT_EQ(h.reports.size(), reportsBefore);  // no new layout list
    EXPECT_FALSE(h.manager.HasStream(1));
    EXPECT_TRUE(h.renderer->painters.empty());
    EXPECT_EQ(h.manager.UnregisterPainter(1), -1);
    h.manager.SetStreamInfos(2, Geometry(1920, 1080));
    // A stream that has geometry but no painter cannot be unregistered and stays known.
    EXPECT_EQ(h.manager.UnregisterPainter(2), -1);  // geometry but no painter
    EXPECT_TRUE(h.manager.HasStream(2));
}

TEST(CompositionManager, WithoutRendererAndBadArguments) {
    std::vector<std::vector<VideoLayout>> reports;
    // With no renderer, every registration fails.
    CompositionManager manager(nullptr, 1, nullptr, 1920, 1080);
    EXPECT_EQ(manager.RegisterPainter(1, std::make_shared<FakePainter>()), -1);
    EXPECT_FALSE(manager.HasStream(1));
    EXPECT_EQ(manager.UnregisterPainter(1), -1);
    EXPECT_EQ(manager.SetStreamInfos(1, Geometry(1920, 1080)), 0);  // no layout callback: not an error
    int32_t x = 5, y = 6;
    EXPECT_EQ(manager.TranslateInputPosition(9, &x, &y), -1);
    // Null output pointers fail even for stream 1, which now has geometry.
    EXPECT_EQ(manager.TranslateInputPosition(1, nullptr, &y), -1);
    EXPECT_EQ(manager.TranslateCursorPosition(1, &x, nullptr), -1);
    // Failed translations leave the coordinates untouched.
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
    StreamInfos infos;
    EXPECT_EQ(manager.GetStreamInfos(9, infos), -1);
}

TEST(LayoutMatrix, OperationsApplyInCallOrderAndInvert) {
    const Matrix4 m = LayoutMatrix().Translate(1, 2, 0).Scale(2, 3, 1).Get();
    const Vector4 v = MultiplyMatrixVector({1, 1, 0, 1}, m);
    EXPECT_EQ(v[0], 4.0f);  // (1 + 1) * 2
    EXPECT_EQ(v[1], 9.0f);  // (1 + 2) * 3
    // The inverse takes (4, 9) back to (1, 1).
    const Vector4 back = MultiplyMatrixVector(v, InvertMatrix(m));
    EXPECT_NEAR(back[0], 1.0f, 1e-6);
    EXPECT_NEAR(back[1], 1.0f, 1e-6);
    EXPECT_EQ(InvertMatrix(Matrix4{}), Matrix4{});
}

}  // namespace
