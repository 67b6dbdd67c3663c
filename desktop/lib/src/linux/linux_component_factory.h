// The components the application starts, as this desktop makes them. The
// statistics collector, the traceroute updater, the "Ctrl and Proxy"
// engine, the crash handler, the pipeline catalogue, the overlay and the
// metric sender are made here; the session client, the game-pad plumbing,
// the shortcut manager, the audio device manager, the rendering engines and
// the painters' checks come from the makers the program fills in (one
// place, the renderer's component_makers.cpp). A maker left empty, or one
// that returns null, means the component is missing: the application then
// goes on without it or ends its start-up with the matching error.
//
// Threads: main thread, as the application calls its factory.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "app_interface/ports/component_factory.h"
#include "events/event_loop_abstract.h"

namespace QOZ {

class LinuxPlatform;
class WindowManager;

struct LinuxComponentMakers {
    // The client posts its events to the window manager's loop and builds
    // its video pipelines with the platform.
    std::function<std::shared_ptr<ClientPort>(const ClientConfig& config, std::weak_ptr<DisplayInterface> display,
                                              std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                              std::shared_ptr<BaseEngine> engine, int32_t clientId,
                                              const std::shared_ptr<LinuxPlatform>& platform,
                                              const std::shared_ptr<WindowManager>& windowManager)>
        client;
    std::function<std::shared_ptr<JoystickProxyPort>()> joystickProxy;
    std::function<std::shared_ptr<GamepadToMousePort>()> gamepadToMouse;
    std::function<std::shared_ptr<ShortcutManagerPort>()> shortcutManager;
    // The device service's enumeration and polling run on the window
    // manager's timers.
    std::function<std::shared_ptr<AudioDeviceManagerPort>(const std::shared_ptr<WindowManager>& windowManager)>
        audioDeviceManager;
    // The window's renderer draws into the window manager's native window
    // (LinuxWindowManager::GetNativeWindow); the platform keeps its map.
    std::function<std::shared_ptr<RenderingEnginePort>(int32_t windowId, LinuxPlatform& platform,
                                                       const std::shared_ptr<WindowManager>& windowManager)>
        renderingEngine;
    // Checks of the painters the catalogue offers; none: any painter paints.
    std::function<std::map<PainterType, PipelineCatalogPort::ComponentTest>()> painterTests;
};

// The pipelines of the platform's triples; the FFmpeg decoder's own check.
class LinuxPipelineCatalog : public PipelineCatalogPort {
  public:
    LinuxPipelineCatalog(std::shared_ptr<LinuxPlatform> platform,
                         std::function<std::map<PainterType, ComponentTest>()> painterTests);
    std::vector<PipelineComponents> GetAvailablePipelines() override;
    std::map<DecoderType, ComponentTest> GetDecoderTests() override;
    std::map<PainterType, ComponentTest> GetPainterTests() override;

  private:
    std::shared_ptr<LinuxPlatform> platform;
    std::function<std::map<PainterType, ComponentTest>()> painterTests;
};

class LinuxComponentFactory : public AppComponentFactory {
  public:
    // The window manager serves the traceroute updater's timers and events.
    LinuxComponentFactory(std::shared_ptr<LinuxPlatform> platform, std::shared_ptr<WindowManager> windowManager,
                          CrashHandlerInterface& crashHandler, LinuxComponentMakers makers);

    std::shared_ptr<ClientPort> CreateClient(const ClientConfig& config, std::weak_ptr<DisplayInterface> display,
                                             std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                             std::shared_ptr<BaseEngine> engine, int32_t clientId) override;
    std::shared_ptr<StatsCollectorPort> CreateStatsCollector() override;
    std::shared_ptr<TracerouteUpdaterPort> CreateTracerouteUpdater() override;
    std::shared_ptr<JoystickProxyPort> CreateJoystickProxy() override;
    std::shared_ptr<GamepadToMousePort> CreateGamepadToMouse() override;
    std::shared_ptr<ShortcutManagerPort> CreateShortcutManager() override;
    std::shared_ptr<AudioDeviceManagerPort> CreateAudioDeviceManager() override;
    std::shared_ptr<RenderingEnginePort> CreateRenderingEngine(int32_t windowId) override;
    std::shared_ptr<Overlay> CreateOverlay() override;
    std::shared_ptr<BaseEngine> CreateEngine() override;
    CrashHandlerInterface& CrashHandler() override { return crashHandler; }
    PipelineCatalogPort& PipelineCatalog() override { return catalog; }
    AppMetricSender MetricSender() override;

  private:
    std::shared_ptr<LinuxPlatform> platform;
    std::shared_ptr<WindowManager> windowManager;
    CrashHandlerInterface& crashHandler;
    LinuxComponentMakers makers;
    LinuxPipelineCatalog catalog;
};

}  // namespace QOZ
