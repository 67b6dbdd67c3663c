/*
 * Tests the Linux platform object: the one renderer, decoder and painter combination it offers,
 * its factories and support checks, fixed capability flags, power source detection, resource path,
 * URL filtering, per-window renderer registry and do-nothing overlay. The free helpers GetUUID and
 * IsVisibleDriver are also checked directly with chosen inputs. The Null classes fill the
 * renderer, painter and decoder interfaces with empty bodies, so the factories can be exercised
 * without a window, GL context or real decoding. Power source detection reads a power_supply-style
 * directory passed to the constructor, which the test builds in a temporary directory.
 */
#include "linux/linux_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux/linux_window_manager.h"
#include "testing/temp_dir.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/linux/linux_video_painter.h"
#include "video/src/video_renderer.h"

namespace QOZ {
namespace {

// Renderer whose every override does nothing and reports success (0 or true); it inherits the base
// constructor, which the tests call with 1.
class NullRenderer : public VideoRenderer {
  public:
    using VideoRenderer::VideoRenderer;
    int32_t Init() override { return 0; }
    bool Stop() override { return true; }
    void AddPainter(const std::shared_ptr<VideoPainter>&) override {}
    void RemovePainter(const std::shared_ptr<VideoPainter>&) override {}
    void SortPainters() override {}
    void SetPainterTransform(const std::shared_ptr<VideoPainter>&, const VideoPainter::Matrix&) override {}
    void SetPainterViewport(const std::shared_ptr<VideoPainter>&, int32_t, int32_t, int32_t, int32_t, float) override {
    }
    void SetWindowSize(uint64_t, uint64_t) override {}
    int32_t Render() override { return 0; }
};

// Exactly one triple is offered. The casts pin the enumerators' numeric values to 3, 8 and 9, so
// renumbering RendererType, DecoderType or PainterType fails here.
TEST(LinuxPlatform, OffersTheOpenGlPipelineOnFfmpeg) {
    LinuxPlatform platform;
    const auto triples = platform.GetRendererTypes();
    ASSERT_EQ(triples.size(), 1u);
    EXPECT_EQ(triples[0], RendererTriple(RendererType::OpenGL, DecoderType::FFmpeg, PainterType::OpenGL));
    EXPECT_EQ(static_cast<int>(std::get<0>(triples[0])), 3);
    EXPECT_EQ(static_cast<int>(std::get<1>(triples[0])), 8);
    EXPECT_EQ(static_cast<int>(std::get<2>(triples[0])), 9);
}

// Painter callbacks left empty: the factory test only checks which painter class comes back.
class NullPainterInterface : public VideoPainterInterface {
  public:
    void OnPainterStart() override {}
    void OnPainterStop() override {}
};

// Decoder listener that ignores every callback, errors and metrics included, so decoder creation
// is checked without reacting to them.
class NullDecoderInterface : public VideoDecoderInterface {
  public:
    void OnFirstFrameDecoded() override {}
    void OnCodecNotSupported(std::int32_t) override {}
    void OnResolutionNotSupported(std::uint64_t, std::uint64_t) override {}
    void OnRequireIFrame() override {}
    void OnFatalError() override {}
    void OnInitFailed() override {}
    void OnExtensionsReceived(std::uint64_t, const std::vector<std::shared_ptr<VideoHeaderExtension>>&) override {}
    void ReportMetrics(std::uint64_t, std::int64_t) override {}
};

// The pipeline's factories: the window painter for the OpenGL kind and the
// FFmpeg decoder feeding it; every other kind gives nothing.
TEST(LinuxPlatform, VideoFactoriesMakeTheWindowPainterAndTheFfmpegDecoder) {
    LinuxPlatform platform;
    auto renderer = std::make_shared<NullRenderer>(1);
    auto index = std::make_shared<VideoBuffersIndex>();
    // Metal is not a kind this platform builds, so the factory returns null rather than a fallback
    // painter.
    EXPECT_EQ(platform.CreateVideoPainter(PainterType::Metal, renderer, std::make_unique<NullPainterInterface>(),
                                          index),
              nullptr);
    auto painter =
        platform.CreateVideoPainter(PainterType::OpenGL, renderer, std::make_unique<NullPainterInterface>(), index);
    // dynamic_pointer_cast yields null for any class other than LinuxVideoPainter, so this proves
    // the OpenGL kind builds exactly that painter.
    ASSERT_NE(std::dynamic_pointer_cast<LinuxVideoPainter>(painter), nullptr);

    auto listener = std::make_shared<NullDecoderInterface>();
    const DecodingOptions software{VideoCodecEnum::H264, VideoChroma::VC420, DecodingMode::Software};
    // VA-API is refused even with valid software options; only the FFmpeg kind builds a decoder.
    EXPECT_EQ(platform.CreateVideoDecoder(DecoderType::VaApi, software, renderer, painter, listener, index), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<FFMPEGVideoDecoder>(
                  platform.CreateVideoDecoder(DecoderType::FFmpeg, software, renderer, painter, listener, index)),
              nullptr);

    const auto decoders = platform.GetDecoderChecks();
    ASSERT_EQ(decoders.size(), 1u);
    // Chroma starts as Default. The FFmpeg check accepts the request (returns 0) and writes VC420
    // back through the pointer, so a check both validates and fills in the options.
    DecodingOptions request{VideoCodecEnum::H264, VideoChroma::Default, DecodingMode::Software};
    EXPECT_EQ(decoders.at(DecoderType::FFmpeg)(&request), 0);
    EXPECT_EQ(request.chroma, VideoChroma::VC420);
    const auto painters = platform.GetPainterChecks();
    ASSERT_EQ(painters.count(PainterType::OpenGL), 1u);
    // The OpenGL painter check also returns 0 for the request, which now carries chroma VC420.
    EXPECT_EQ(painters.at(PainterType::OpenGL)(&request), 0);
}

TEST(LinuxPlatform, CapabilitiesKeepTheSessionWithoutScreenAndIgnoreThePowerKey) {
    // The platform is never initialised here, so these flags are fixed values and do not depend on
    // any options.
    const RendererCapabilities caps = LinuxPlatform().GetRendererCapabilities();
    EXPECT_FALSE(caps.powerKeyQuits);
    EXPECT_TRUE(caps.keepRunningWithoutScreen);
    EXPECT_TRUE(caps.launcherChannel);
    EXPECT_TRUE(caps.automaticMultiscreen);
    EXPECT_TRUE(caps.audioJitter);
}

TEST(LinuxPlatform, InitKeepsTheOptionsAndReadsThePowerSource) {
    KestroTest::TempDir dir{"kestro-platform"};
    const std::string root = dir.File("power_supply");
    std::filesystem::create_directories(root + "/BAT1");
    // The type file ends in a newline, so the reader has to accept a trailing line break.
    std::ofstream(root + "/BAT1/type") << "Battery\n";
    LinuxPlatform platform(root);
    auto options = std::make_shared<Options>();
    platform.Init(options);
    // shared_ptr equality compares addresses, so Init keeps the very Options object passed in, not
    // a copy.
    EXPECT_EQ(platform.GetOptions(), options);
    EXPECT_EQ(platform.GetPowerSource(), 0);

    LinuxPlatform desktop(dir.File("none"));
    desktop.Init(options);
    // A directory that does not exist is not an error: it gives 2, while the BAT1 entry typed
    // Battery gave 0.
    EXPECT_EQ(desktop.GetPowerSource(), 2);
}

TEST(LinuxPlatform, ResourcesBesideTheExecutable) {
    std::string path;
    // Only the leading slash and the unresolved /../share/kestro suffix are checked, since the
    // prefix depends on where the test binary runs.
    ASSERT_TRUE(LinuxPlatform().GetRessourcesPath(path));
    const std::string suffix = "/../share/kestro";
    ASSERT_GT(path.size(), suffix.size());
    EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
    EXPECT_EQ(path.front(), '/');
}

TEST(LinuxPlatform, OnlyWebAddressesAreOpened) {
    LinuxPlatform platform;
    // Each of these gives false: a file URL, a string starting with a dash and an empty string.
    EXPECT_FALSE(platform.OpenUrl("file:///etc/passwd"));
    EXPECT_FALSE(platform.OpenUrl("-e"));
    EXPECT_FALSE(platform.OpenUrl(""));
}

TEST(LinuxPlatform, ANewRendererReplacesTheWindowsOldOne) {
    LinuxPlatform platform;
    std::shared_ptr<VideoRenderer> first = std::make_shared<NullRenderer>(1);
    std::shared_ptr<VideoRenderer> second = std::make_shared<NullRenderer>(1);
    // Registering twice for window 1 replaces the first renderer instead of keeping both; an
    // unknown id gives null, and removal leaves null behind.
    platform.RegisterRenderer(1, first);
    platform.RegisterRenderer(1, second);
    EXPECT_EQ(platform.getRenderer(1), second);
    EXPECT_EQ(platform.getRenderer(2), nullptr);
    platform.removeRenderer(1);
    EXPECT_EQ(platform.getRenderer(1), nullptr);
}

TEST(LinuxPlatform, MachineUuidFromTheMachineIdElseRandom) {
    KestroTest::TempDir dir{"kestro-uuid"};
    const std::string path = dir.File("machine-id");
    // A 32-hex-digit machine id gives the same 16 bytes on every call. A missing file still
    // returns 0 but fills random bytes, so two calls differ.
    std::ofstream(path) << "0123456789abcdef0123456789abcdef\n";
    std::array<uint8_t, 16> first{};
    std::array<uint8_t, 16> again{};
    ASSERT_EQ(GetUUID(first, path), 0);
    ASSERT_EQ(GetUUID(again, path), 0);
    EXPECT_EQ(first, again);
    std::array<uint8_t, 16> random1{};
    std::array<uint8_t, 16> random2{};
    ASSERT_EQ(GetUUID(random1, dir.File("missing")), 0);
    ASSERT_EQ(GetUUID(random2, dir.File("missing")), 0);
    EXPECT_NE(random1, random2);
}

// The overlay is a real object, not null: Init and Start report success, yet IsStarted stays
// false.
TEST(LinuxPlatform, OverlayDoesNothing) {
    const auto overlay = LinuxPlatform().CreateOverlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->Init("/res"), 0);
    EXPECT_EQ(overlay->Start(1), 0);
    EXPECT_FALSE(overlay->IsStarted());
}

TEST(LinuxPlatform, WindowsNobodySeesOnlyWhenAskedFor) {
    struct Case {
        const char* driver;
        const char* requested;
        bool visible;
    };
    // Truth table for IsVisibleDriver(driver, requested). x11 and wayland are visible when nothing
    // was requested. offscreen and dummy are visible only when that same driver was requested. A
    // mismatch such as offscreen when x11 was asked is not visible, and neither is a null driver.
    const Case cases[] = {
        {"x11", nullptr, true},           {"wayland", nullptr, true},      {"offscreen", nullptr, false},
        {"dummy", nullptr, false},        {"offscreen", "x11", false},     {"offscreen", "offscreen", true},
        {"dummy", "dummy", true},         {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        // Null names are printed as the word null, because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(IsVisibleDriver(c.driver, c.requested), c.visible)
            << (c.driver ? c.driver : "null") << " / " << (c.requested ? c.requested : "null");
    }
}

}  // namespace
}  // namespace QOZ
