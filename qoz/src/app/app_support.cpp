// Small start-up services: the saved mouse mode, the renderer of a window,
// the overlay's start, the audio devices' events and the launcher's link
// events.
#include "app/app.h"
#include "edid/composition_manager.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "settings/settings.h"

namespace QOZ {

void App::SaveMouseMode() {
    SavedMouseMode saved = SavedMouseMode::Undefined;
    // A user state of None returns here, so the stored setting is left as it was; the other two
    // states map one to one onto the saved modes.
    switch (userMouseMode.load()) {
        case MouseUserState::Unlocked:
            saved = SavedMouseMode::Unlocked;
            break;
        case MouseUserState::Locked:
            saved = SavedMouseMode::Locked;
            break;
        case MouseUserState::None:
            return;
    }
    // With no main window there is no full screen or windowed state to key the setting on, so
    // nothing is written.
    if (primaryWindowId == -1) {
        return;
    }
    // Saved for the main window's present state, so full screen and a
    // window each keep their own mode.
    const WindowState windowState =
        windowManager->IsWindowFullscreen(primaryWindowId) ? WindowState::Fullscreen : WindowState::Windowed;
    // A Settings object is built for each call and the mode is written through it under the window
    // state found above.
    Settings settings;
    settings.setMouseMode(windowState, saved);
}

// Returns false when the factory gives no engine or its Init reports a negative value; that engine
// is then dropped and nothing is stored for the window.
bool App::CreateRenderer(int32_t windowId) {
    auto renderingEngine = factory->CreateRenderingEngine(windowId);
    if (!renderingEngine || renderingEngine->Init() < 0) {
        return false;
    }
    // A composition manager is made only when the engine offers a layout renderer; other engines
    // are stored without one.
    if (const auto layout = renderingEngine->GetLayoutRenderer()) {
        // The renderer reports layouts on its own thread: they reach the
        // observers from the main loop.
        const std::weak_ptr<App> weakApp = WeakSelf();
        // Both are held weakly so the callback keeps neither the App nor the loop alive; if either
        // is gone when layouts arrive, they are dropped.
        const std::weak_ptr<EventLoopAbstract> loop = windowManager;
        // The window's size at this moment is the manager's starting size.
        const WindowFrame frame = windowManager->GetWindowFrame(windowId);
        // Assigning by window id replaces any manager already made for the same window.
        compositionManagers[windowId] = std::make_shared<CompositionManager>(
            layout, static_cast<uint32_t>(windowId),
            [weakApp, loop](const std::vector<VideoLayout>& layouts) {
                if (const auto target = loop.lock()) {
                    // The layouts are copied into the task, so the task does not depend on the
                    // renderer's vector outliving the call.
                    target->PostTask([weakApp, layouts] {
                        if (const auto app = weakApp.lock()) {
                            app->NotifyVideoLayoutChanged(layouts);
                        }
                    });
                }
            },
            frame.width, frame.height);
    }
    // Stored only after every earlier step has succeeded, replacing any engine kept for this
    // window id.
    renderingEngines[windowId] = std::move(renderingEngine);
    return true;
}

int32_t App::StartOverlay(int32_t windowId) {
    KLOG_INFO("Start overlay");
    // Without an overlay the caller gets POINTER_NULL; otherwise it gets the overlay's own result,
    // and a negative one is also logged.
    if (!overlay) {
        return POINTER_NULL;
    }
    const int32_t result = overlay->Start(windowId);
    if (result < 0) {
        KLOG_ERROR("failed to start overlay");
    }
    return result;
}

void App::AudioDeviceManagerEvent(AudioDeviceManagerPort::Event event, uint32_t deviceId,
                                  const std::string& name) {
    // Each port event becomes the matching Kestro event posted to the window manager; the device
    // events carry the id and name, while ListUpdated carries neither.
    switch (event) {
        case AudioDeviceManagerPort::Event::StateUpdated:
            windowManager->PostEvent(MakeKestroEvent(KestroAudioDeviceStateUpdatedEvent{deviceId, name, {}}));
            return;
        case AudioDeviceManagerPort::Event::DeviceAdded:
            windowManager->PostEvent(MakeKestroEvent(KestroAudioDeviceAddedEvent{deviceId, name, {}}));
            return;
        case AudioDeviceManagerPort::Event::DeviceRemoved:
            windowManager->PostEvent(MakeKestroEvent(KestroAudioDeviceRemovedEvent{deviceId, name, {}}));
            return;
        case AudioDeviceManagerPort::Event::DefaultChanged:
            windowManager->PostEvent(MakeKestroEvent(KestroAudioDeviceDefaultChangedEvent{deviceId, name, {}}));
            return;
        case AudioDeviceManagerPort::Event::ListUpdated:
            windowManager->PostEvent(MakeKestroEvent(KestroAudioDevicesListRecordingDevicesEvent{}));
            return;
    }
    // Reached only for an event value outside the five cases above.
    KLOG_ERROR("audio device manager: event not handled {}", static_cast<int32_t>(event));
}

void App::HandleEvent(const KestroComChanStartedEvent&) {
    KLOG_INFO("ComChan started");
}

void App::HandleEvent(const KestroComChanStoppedEvent&) {
    KLOG_INFO("ComChan stopped");
}

}  // namespace QOZ
