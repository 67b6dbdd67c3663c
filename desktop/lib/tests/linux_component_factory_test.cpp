/*
 * Checks that LinuxComponentFactory builds the platform-dependent parts through the makers it is
 * given and returns null when a maker is missing. The makers receive the application's arguments
 * together with the factory's platform and window manager. The pipeline catalogue and a handful of
 * components come from the factory itself.
 */
#include "linux/linux_component_factory.h"

#include <gtest/gtest.h>

#include "core/base_engine.h"
#include "linux/linux_platform.h"
#include "linux/sdl_window_manager.h"
#include "overlay/overlay.h"
#include "platform/mainloop/fake_main_loop.h"
#include "platform/window/fake_window_system.h"

namespace QOZ {
namespace {

// Discards every event the window manager posts.
struct NullReceiver : WindowManager::Interface {
    void PostEvent(const KestroEvent&) override {}
};

// Reports success and supplies no renderers.
class StubEngine : public RenderingEnginePort {
  public:
    int32_t Init() override { return 0; }
    void Stop() override {}
    std::shared_ptr<VideoRenderer> GetRenderer() override { return nullptr; }
    std::shared_ptr<LayoutRenderer> GetLayoutRenderer() override { return nullptr; }
};

class LinuxComponentFactoryTest : public ::testing::Test {
  protected:
    // Every factory shares the fixture's platform, window manager and crash handler; the makers
    // default to none.
    LinuxComponentFactory Make(LinuxComponentMakers makers = {}) {
        return LinuxComponentFactory(platform, windowManager, crash, std::move(makers));
    }

    // The loop is declared first, because the window system and the window manager are built from
    // it.
    KestroPlatform::FakeMainLoop loop;
    KestroPlatform::FakeWindowSystem windows{loop};
    std::shared_ptr<LinuxPlatform> platform = std::make_shared<LinuxPlatform>();
    std::shared_ptr<WindowManager> windowManager =
        std::make_shared<SdlWindowManager>(std::make_shared<NullReceiver>(), loop, windows);
    DummyCrashHandler crash;
};

TEST_F(LinuxComponentFactoryTest, MissingMakersGiveMissingComponents) {
    auto factory = Make();
    // With no client maker, CreateClient returns null whatever arguments it gets.
    EXPECT_EQ(factory.CreateClient(ClientConfig{}, {}, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(factory.CreateJoystickProxy(), nullptr);
    EXPECT_EQ(factory.CreateGamepadToMouse(), nullptr);
    EXPECT_EQ(factory.CreateShortcutManager(), nullptr);
    EXPECT_EQ(factory.CreateAudioDeviceManager(), nullptr);
    EXPECT_EQ(factory.CreateRenderingEngine(1), nullptr);
    // Without a painter-tests maker, the catalogue has no painter tests.
    EXPECT_TRUE(factory.PipelineCatalog().GetPainterTests().empty());
}

TEST_F(LinuxComponentFactoryTest, MakersReceiveWhatTheApplicationGives) {
    LinuxComponentMakers makers;
    int32_t seenClientId = -1;
    std::string seenIp;
    makers.client = [&](const ClientConfig& config, std::weak_ptr<DisplayInterface>,
                        std::shared_ptr<AudioDeviceManagerPort>, std::shared_ptr<BaseEngine>,
                        int32_t clientId, const std::shared_ptr<LinuxPlatform>&,
                        const std::shared_ptr<WindowManager>&) -> std::shared_ptr<ClientPort> {
        seenClientId = clientId;
        seenIp = config.ip;
        return nullptr;
    };
    int32_t seenWindow = -1;
    LinuxPlatform* seenPlatform = nullptr;
    std::shared_ptr<WindowManager> seenManager;
    // The platform is passed by reference, so the test compares addresses with the fixture's
    // platform.
    makers.renderingEngine = [&](int32_t windowId, LinuxPlatform& p, const std::shared_ptr<WindowManager>& wm) {
        seenWindow = windowId;
        seenPlatform = &p;
        seenManager = wm;
        return std::make_shared<StubEngine>();
    };
    makers.painterTests = [] {
        return std::map<PainterType, PipelineCatalogPort::ComponentTest>{
            {PainterType::OpenGL, [](VideoCodecEnum, VideoChroma, DecodingMode) { return -1; }}};
    };
    auto factory = Make(makers);
    ClientConfig config;
    config.ip = "10.1.2.3";
    // The return value is ignored; only what the maker saw is checked.
    factory.CreateClient(config, {}, nullptr, nullptr, 4);
    EXPECT_EQ(seenClientId, 4);
    EXPECT_EQ(seenIp, "10.1.2.3");
    EXPECT_NE(factory.CreateRenderingEngine(7), nullptr);
    EXPECT_EQ(seenWindow, 7);
    EXPECT_EQ(seenPlatform, platform.get());
    EXPECT_EQ(seenManager, windowManager);
    const auto painters = factory.PipelineCatalog().GetPainterTests();
    ASSERT_EQ(painters.count(PainterType::OpenGL), 1u);
    EXPECT_LT(painters.at(PainterType::OpenGL)(VideoCodecEnum::H264, VideoChroma::Default, DecodingMode::Default), 0);
}

TEST_F(LinuxComponentFactoryTest, CatalogueOffersThePlatformsPipelinesWithTheFfmpegCheck) {
    auto factory = Make();
    // Built without makers, so this single pipeline and its decoder test come from the factory
    // itself.
    const auto pipelines = factory.PipelineCatalog().GetAvailablePipelines();
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipelines[0].renderer, RendererType::OpenGL);
    EXPECT_EQ(pipelines[0].decoder, DecoderType::FFmpeg);
    EXPECT_EQ(pipelines[0].painter, PainterType::OpenGL);
    const auto decoders = factory.PipelineCatalog().GetDecoderTests();
    ASSERT_EQ(decoders.count(DecoderType::FFmpeg), 1u);
    // FFmpeg decodes H.264 in software on every machine.
    EXPECT_EQ(decoders.at(DecoderType::FFmpeg)(VideoCodecEnum::H264, VideoChroma::Default, DecodingMode::Software), 0);
}

TEST_F(LinuxComponentFactoryTest, OwnComponentsAreMadeHere) {
    auto factory = Make();
    // These components need no maker; each is checked to be non-null and usable straight away.
    const auto stats = factory.CreateStatsCollector();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->Start(), 0);
    stats->Stop();
    const auto traceroute = factory.CreateTracerouteUpdater();
    ASSERT_NE(traceroute, nullptr);
    // Kill and Stop run without anything having been started, and neither is expected to fail.
    traceroute->KillPeriodicTracerouteUpdate(12345);
    traceroute->Stop();
    const auto engine = factory.CreateEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(engine->isStarted());
    EXPECT_NE(factory.CreateOverlay(), nullptr);
    // The factory hands back the same crash handler it was given, not a copy.
    EXPECT_EQ(&factory.CrashHandler(), &crash);
    // The metric sender is a callable that must be set.
    EXPECT_TRUE(static_cast<bool>(factory.MetricSender()));
}

}  // namespace
}  // namespace QOZ
