/*
 * Fills the table of callbacks that the Linux component factory calls to make the session client,
 * the gamepad proxy, the shortcut manager, the audio device manager and a rendering engine for
 * each window. Each callback gets the window manager and reaches its event loop or window system
 * through dynamic casts. The audio callback turns that loop into a one-shot timer scheduler. The
 * rendering callback registers each engine's renderer with the platform and routes device resets
 * to the engine.
 */
#include "renderer/component_makers.h"

#include "client/client_port_factory.h"
#include "events/event_loop_abstract.h"
#include "linux/linux_platform.h"
#include "linux/linux_window_manager.h"
#include "platform/gpu/sdl_gpu_renderer.h"
#include "renderer_interface/linux_rendering_engine.h"
#include "input/joystick_proxy.h"
#include "input/shortcut_manager.h"
#include "logger/logger.h"
#include "sdl2/audio_device_port_adapter.h"
#include "session_managers/session_manager_factory.h"
#include "window_manager/window_manager.h"

namespace KestroRenderer {

QOZ::LinuxComponentMakers MakeComponentMakers() {
    QOZ::LinuxComponentMakers makers;
    // Each maker left empty is a component this build does not have yet; the
    // application reports its absence (the others are optional).
    makers.client = [](const QOZ::ClientConfig& config, std::weak_ptr<QOZ::DisplayInterface> display,
                       std::shared_ptr<QOZ::AudioDeviceManagerPort> audioDevices,
                       std::shared_ptr<BaseEngine> engine, int32_t clientId,
                       const std::shared_ptr<QOZ::LinuxPlatform>& platform,
                       const std::shared_ptr<QOZ::WindowManager>& windowManager) -> std::shared_ptr<QOZ::ClientPort> {
        // Each output's video manager fills the queue of the output's
        // pipeline, which the client hands it.
        auto managers = std::make_shared<QOZ::SessionManagerFactory>();
        // The window manager is passed on as its event-loop side; when it is not an
        // EventLoopAbstract, the cast yields an empty pointer.
        return QOZ::MakeSessionClient(config, std::move(display), std::move(audioDevices), std::move(engine),
                                      clientId, std::move(managers),
                                      std::dynamic_pointer_cast<EventLoopAbstract>(windowManager), platform);
    };
    // No game-controller backend is plugged into the proxy on this desktop
    // yet; it still hands out pad ids and routes what the session sends.
    makers.joystickProxy = [] {
        // The proxy's error callback only logs, with the pad number and the error code.
        return std::shared_ptr<QOZ::JoystickProxyPort>(QOZ::CreateJoystickProxy([](int32_t error, uint8_t pad) {
            KLOG_ERROR("Gamepad {} : error {}", pad, error);
        }));
    };
    makers.gamepadToMouse = nullptr;
    makers.shortcutManager = [] { return std::shared_ptr<QOZ::ShortcutManagerPort>(QOZ::CreateShortcutManager()); };
    makers.audioDeviceManager = [](const std::shared_ptr<QOZ::WindowManager>& windowManager) {
        // The loop is held weakly so that the scheduler, which the audio port keeps, does not keep
        // the window manager alive; once the loop is gone, scheduled work is dropped without
        // running.
        std::weak_ptr<EventLoopAbstract> loop = std::dynamic_pointer_cast<EventLoopAbstract>(windowManager);
        auto scheduler = [loop](std::chrono::milliseconds delay, std::function<void()> work) {
            if (auto running = loop.lock()) {
                // Each request becomes a timer after `delay` milliseconds that runs the work once
                // and returns Stop, so it does not repeat.
                running->SetTimer(
                    [work = std::move(work)] {
                        work();
                        return TimerRet::Stop;
                    },
                    delay.count(), false);
            }
        };
        return std::shared_ptr<QOZ::AudioDeviceManagerPort>(QOZ::CreateAudioDevicePort(scheduler));
    };
    makers.renderingEngine = [](int32_t windowId, QOZ::LinuxPlatform& platform,
                                const std::shared_ptr<QOZ::WindowManager>& windowManager)
        -> std::shared_ptr<QOZ::RenderingEnginePort> {
        // Only the Linux window manager gives the window system and main loop the engine needs;
        // any other window manager gets no engine (nullptr).
        auto linuxWindows = std::dynamic_pointer_cast<QOZ::LinuxWindowManager>(windowManager);
        if (!linuxWindows) {
            return nullptr;
        }
        auto engine = QOZ::MakeRenderingEngine(windowId, linuxWindows->GetWindowSystem(), linuxWindows->GetMainLoop(),
                                               std::make_shared<KestroPlatform::SdlGpuFactory>(),
                                               std::dynamic_pointer_cast<EventLoopAbstract>(windowManager));
        // A lost render device is made again by the window's renderer.
        std::weak_ptr<QOZ::LinuxRenderingEngine> weak = std::dynamic_pointer_cast<QOZ::LinuxRenderingEngine>(engine);
        // The handler holds the engine weakly: it returns false once the engine is destroyed and
        // true after forwarding the reset.
        linuxWindows->AddRenderResetHandler([weak] {
            const auto running = weak.lock();
            if (!running) {
                return false;
            }
            running->OnRenderDeviceReset();
            return true;
        });
        // The platform learns which renderer draws this window id before the engine is handed back
        // to the factory.
        platform.RegisterRenderer(windowId, engine->GetRenderer());
        return engine;
    };
    makers.painterTests = nullptr;
    return makers;
}

}  // namespace KestroRenderer
