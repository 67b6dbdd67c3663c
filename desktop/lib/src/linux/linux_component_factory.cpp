/*
 * Implements the desktop's component factory and pipeline catalogue on top of a LinuxPlatform and
 * a WindowManager. Statistics, traceroute, engine, overlay and metric components are built here
 * directly, while those supplied through LinuxComponentMakers go through MakeOrNull, which yields
 * null for an empty maker. The window manager serves as the event loop for traceroute timers and
 * is also handed to the client, audio and rendering makers. The catalogue is built at construction
 * from the platform and the makers' painter checks.
 */
#include "linux/linux_component_factory.h"

#include <chrono>
#include <utility>

#include "core/base_engine.h"
#include "linux/linux_platform.h"
#include "metrics/external_metric.h"
#include "stats/stats_collector.h"
#include "traceroute_updater/traceroute_updater.h"
#include "video/src/decoding_options.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "window_manager/window_manager.h"

namespace QOZ {

namespace {

// Name given to every BaseEngine that CreateEngine makes; each call makes a new engine.
constexpr const char* kCtrlEngineName = "Ctrl and Proxy";

// Port adapter that owns its own StatsCollector, created with the service; Start passes on the
// collector's result code.
class StatsCollectorService : public StatsCollectorPort {
  public:
    int32_t Start() override { return collector->start(); }
    void Stop() override { collector->stop(); }

  private:
    std::shared_ptr<StatsCollector> collector = std::make_shared<StatsCollector>();
};

// Port adapter: periods in seconds become std::chrono::seconds, and the timer id from
// PeriodicTracerouteUpdate is the updater's own, passed back unchanged to
// KillPeriodicTracerouteUpdate.
class TracerouteUpdaterService : public TracerouteUpdaterPort {
  public:
    explicit TracerouteUpdaterService(std::weak_ptr<EventLoopAbstract> loop)
        : updater(std::make_shared<TracerouteUpdater>(std::move(loop), MakeSystemTracerouteService())) {}
    int64_t PeriodicTracerouteUpdate(int64_t periodSeconds, const std::string& host) override {
        return updater->periodicTracerouteUpdate(std::chrono::seconds(periodSeconds), host);
    }
    void KillPeriodicTracerouteUpdate(int64_t timerId) override { updater->killPeriodicTracerouteUpdate(timerId); }
    void Stop() override { updater->stop(); }

  private:
    std::shared_ptr<TracerouteUpdater> updater;
};

// The return type is whatever the maker returns; an empty std::function tests false, so a missing
// maker yields null instead of throwing std::bad_function_call. Arguments are forwarded unchanged.
template <typename Maker, typename... Args>
auto MakeOrNull(const Maker& maker, Args&&... args) -> decltype(maker(std::forward<Args>(args)...)) {
    if (!maker) {
        return nullptr;
    }
    return maker(std::forward<Args>(args)...);
}

}  // namespace

// The painters function may be empty; GetPainterTests then returns an empty map.
LinuxPipelineCatalog::LinuxPipelineCatalog(std::shared_ptr<LinuxPlatform> linuxPlatform,
                                           std::function<std::map<PainterType, ComponentTest>()> painters)
    : platform(std::move(linuxPlatform)), painterTests(std::move(painters)) {}

// One pipeline per triple the platform reports, in its order; empty when the platform reports
// none.
std::vector<PipelineComponents> LinuxPipelineCatalog::GetAvailablePipelines() {
    std::vector<PipelineComponents> pipelines;
    for (const auto& [renderer, decoder, painter] : platform->GetRendererTypes()) {
        pipelines.push_back(PipelineComponents{renderer, decoder, painter});
    }
    return pipelines;
}

// FFmpeg is the only decoder offered; its test packs codec, chroma and mode into DecodingOptions
// and returns the decoder's capability check.
std::map<DecoderType, PipelineCatalogPort::ComponentTest> LinuxPipelineCatalog::GetDecoderTests() {
    return {{DecoderType::FFmpeg, [](VideoCodecEnum codec, VideoChroma chroma, DecodingMode mode) {
                 DecodingOptions request{codec, chroma, mode};
                 return FFMPEGVideoDecoder::CheckCapabilities(&request);
             }}};
}

std::map<PainterType, PipelineCatalogPort::ComponentTest> LinuxPipelineCatalog::GetPainterTests() {
    return painterTests ? painterTests() : std::map<PainterType, ComponentTest>{};
}

// Members initialise in declaration order, so catalog reads the already moved-in platform and
// makers.painterTests; declaring catalog before them would hand it empty values.
LinuxComponentFactory::LinuxComponentFactory(std::shared_ptr<LinuxPlatform> linuxPlatform,
                                             std::shared_ptr<WindowManager> manager, CrashHandlerInterface& crash,
                                             LinuxComponentMakers componentMakers)
    : platform(std::move(linuxPlatform)),
      windowManager(std::move(manager)),
      crashHandler(crash),
      makers(std::move(componentMakers)),
      catalog(platform, makers.painterTests) {}

// Adds the factory's platform and window manager to the caller's arguments; null when no client
// maker is set.
std::shared_ptr<ClientPort> LinuxComponentFactory::CreateClient(const ClientConfig& config,
                                                                std::weak_ptr<DisplayInterface> display,
                                                                std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                                                std::shared_ptr<BaseEngine> engine, int32_t clientId) {
    return MakeOrNull(makers.client, config, std::move(display), std::move(audioDevices), std::move(engine),
                      clientId, platform, windowManager);
}

std::shared_ptr<StatsCollectorPort> LinuxComponentFactory::CreateStatsCollector() {
    return std::make_shared<StatsCollectorService>();
}

std::shared_ptr<TracerouteUpdaterPort> LinuxComponentFactory::CreateTracerouteUpdater() {
    // The updater gets only a weak_ptr, so it does not keep the window manager alive.
    return std::make_shared<TracerouteUpdaterService>(std::weak_ptr<EventLoopAbstract>(windowManager));
}

std::shared_ptr<JoystickProxyPort> LinuxComponentFactory::CreateJoystickProxy() {
    return MakeOrNull(makers.joystickProxy);
}

std::shared_ptr<GamepadToMousePort> LinuxComponentFactory::CreateGamepadToMouse() {
    return MakeOrNull(makers.gamepadToMouse);
}

std::shared_ptr<ShortcutManagerPort> LinuxComponentFactory::CreateShortcutManager() {
    return MakeOrNull(makers.shortcutManager);
}

std::shared_ptr<AudioDeviceManagerPort> LinuxComponentFactory::CreateAudioDeviceManager() {
    return MakeOrNull(makers.audioDeviceManager, windowManager);
}

std::shared_ptr<RenderingEnginePort> LinuxComponentFactory::CreateRenderingEngine(int32_t windowId) {
    // The maker receives *platform, so platform must be non-null here.
    return MakeOrNull(makers.renderingEngine, windowId, *platform, windowManager);
}

std::shared_ptr<Overlay> LinuxComponentFactory::CreateOverlay() { return platform->CreateOverlay(); }

std::shared_ptr<BaseEngine> LinuxComponentFactory::CreateEngine() {
    return std::make_shared<BaseEngine>(kCtrlEngineName);
}

// Each metric goes to SendRendererMetric, with its JSON values moved rather than copied.
AppMetricSender LinuxComponentFactory::MetricSender() {
    return [](std::string_view name, uint32_t version, nlohmann::json values) {
        SendRendererMetric(name, version, std::move(values));
    };
}

}  // namespace QOZ
