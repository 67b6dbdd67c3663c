#include "renderer/component_makers.h"

#include "events/event_loop_abstract.h"
#include "window_manager/window_manager.h"
#include "sdl2/audio_device_port_adapter.h"

namespace KestroRenderer {

QOZ::LinuxComponentMakers MakeComponentMakers() {
    QOZ::LinuxComponentMakers makers;
    // Each maker left empty is a component this build does not have yet; the
    // application reports its absence (a missing session client ends the
    // start-up with the client's error, the others are optional).
    makers.client = nullptr;
    makers.joystickProxy = nullptr;
    makers.gamepadToMouse = nullptr;
    makers.shortcutManager = nullptr;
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
