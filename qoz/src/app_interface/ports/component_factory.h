// One place where the application gets the components it starts: the
// session client, the statistics and traceroute services, the game-pad
// plumbing, the rendering engines and the crash reporter. The front end gives
// the real factory; tests give one that makes fakes. Main thread.
#pragma once

#include <memory>

#include "app_interface/ports/audio_device_port.h"
#include "app_interface/ports/client_port.h"
#include "app_interface/ports/diagnostics_ports.h"
#include "app_interface/ports/gamepad_ports.h"
#include "app_interface/ports/pipeline_port.h"
#include "app_interface/ports/renderer_ports.h"
#include "crash/crash_handler_interface.h"

class BaseEngine;
class EventLoopAbstract;

namespace QOZ {

class DisplayInterface;
class Overlay;

class AppComponentFactory {
  public:
    virtual ~AppComponentFactory() = default;

    // The primary or a further session client. Null on failure.
    virtual std::shared_ptr<ClientPort> CreateClient(const ClientConfig& config,
                                                     std::weak_ptr<DisplayInterface> display,
                                                     std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                                     std::shared_ptr<BaseEngine> engine, int32_t clientId) = 0;
    virtual std::shared_ptr<StatsCollectorPort> CreateStatsCollector() = 0;
    virtual std::shared_ptr<TracerouteUpdaterPort> CreateTracerouteUpdater() = 0;
    virtual std::shared_ptr<JoystickProxyPort> CreateJoystickProxy() = 0;
    virtual std::shared_ptr<GamepadToMousePort> CreateGamepadToMouse() = 0;
    virtual std::shared_ptr<ShortcutManagerPort> CreateShortcutManager() = 0;
    // Null when the machine has no audio device service.
    virtual std::shared_ptr<AudioDeviceManagerPort> CreateAudioDeviceManager() = 0;
    // The rendering engine of a window; null on failure.
    virtual std::shared_ptr<RenderingEnginePort> CreateRenderingEngine(int32_t windowId) = 0;
    // Null when the front end has no overlay.
    virtual std::shared_ptr<Overlay> CreateOverlay() = 0;
    // The engine thread "Ctrl and Proxy" (started by the application).
    virtual std::shared_ptr<BaseEngine> CreateEngine() = 0;
    virtual CrashHandlerInterface& CrashHandler() = 0;
    // The pipelines the platform can build.
    virtual PipelineCatalogPort& PipelineCatalog() = 0;
    // Sends one "renderer" metric; empty sends nothing.
    virtual AppMetricSender MetricSender() = 0;
};

}  // namespace QOZ
