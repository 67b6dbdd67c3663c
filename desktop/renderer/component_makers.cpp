#include "renderer/component_makers.h"

#include "events/event_loop_abstract.h"
#include "window_manager/window_manager.h"
#include "input/joystick_proxy.h"
#include "input/shortcut_manager.h"
#include "logger/logger.h"
#include "sdl2/audio_device_port_adapter.h"

namespace KestroRenderer {

QOZ::LinuxComponentMakers MakeComponentMakers() {
    QOZ::LinuxComponentMakers makers;
    // Each maker left empty is a component this build does not have yet; the
    // application reports its absence (a missing session client ends the
    // start-up with the client's error, the others are optional).
    makers.client = nullptr;
    // No game-controller backend is plugged into the proxy on this desktop
    // yet; it still hands out pad ids and routes what the session sends.
    makers.joystickProxy = [] {
        return std::shared_ptr<QOZ::JoystickProxyPort>(QOZ::CreateJoystickProxy([](int32_t error, uint8_t pad) {
            KLOG_ERROR("Gamepad {} : error {}", pad, error);
        }));
    };
    makers.gamepadToMouse = nullptr;
    makers.shortcutManager = [] { return std::shared_ptr<QOZ::ShortcutManagerPort>(QOZ::CreateShortcutManager()); };
    makers.audioDeviceManager = [](const std::shared_ptr<QOZ::WindowManager>& windowManager) {
        std::weak_ptr<EventLoopAbstract> loop = std::dynamic_pointer_cast<EventLoopAbstract>(windowManager);
        auto scheduler = [loop](std::chrono::milliseconds delay, std::function<void()> work) {
            if (auto running = loop.lock()) {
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
    makers.renderingEngine = nullptr;
    makers.painterTests = nullptr;
    return makers;
}

}  // namespace KestroRenderer
