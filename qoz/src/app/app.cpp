/*
 * Holds the App's construction and destruction, the state-name table and two helpers. The
 * constructor takes its five inputs and rejects any that is null. It then reads the clipboard
 * option, has the factory make the shortcut manager, sets a wall-clock source and registers the
 * window manager as the first observer.
 */
#include "app/app.h"

#include "comchan/com_chan_interface.h"
#include "core/base_engine.h"
#include "edid/composition_manager.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

// Gives an empty view for any value outside the four named states.
std::string_view AppStateName(AppState state) {
    switch (state) {
        case AppState::Initializing:
            return "Initializing";
        case AppState::Running:
            return "Running";
        case AppState::Stopping:
            return "Stopping";
        case AppState::Stopped:
            return "Stopped";
    }
    return {};
}

App::App(std::shared_ptr<Options> options, std::shared_ptr<PlatformInterface> platform,
         std::shared_ptr<MultiControlInterface> windowManager,
         std::shared_ptr<RendererCapabilities> rendererCapabilities, std::shared_ptr<AppComponentFactory> factory)
    : options(std::move(options)),
      platform(std::move(platform)),
      windowManager(std::move(windowManager)),
      rendererCapabilities(std::move(rendererCapabilities)),
      factory(std::move(factory)) {
    // One null input is enough to throw std::invalid_argument, before any member is used.
    if (!this->options || !this->platform || !this->windowManager || !this->rendererCapabilities ||
        !this->factory) {
        throw std::invalid_argument("App: options, platform, window manager, capabilities and factory are required");
    }
    clipboardSync = this->options->clipboard_sync;
    shortcutManager = this->factory->CreateShortcutManager();
    // Whole seconds since the epoch, truncated to 32 bits; SetClock replaces this source.
    clock = [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // The window manager is the first observer: it follows the windows'
    // notifications.
    AddObserver(this->windowManager);
}

App::~App() {
    // A std::thread that is still joinable when destroyed calls std::terminate, so a diagnosis in
    // progress is waited for here.
    if (diagnosisThread.joinable()) {
        diagnosisThread.join();
    }
    audioDeviceManager.reset();
    compositionManagers.clear();
    engine.reset();
    joystickProxy.reset();
    statsCollector.reset();
    gamepadToMouse.reset();
}

std::shared_ptr<RendererCapabilities> App::GetRendererCapabilities(const RendererCapabilities& platformCaps,
                                                                   const Options& options) {
    // Works on a copy, so the platform's own capabilities stay unchanged.
    auto caps = std::make_shared<RendererCapabilities>(platformCaps);
    if (options.disable_audio_jitter) {
        caps->audioJitter = false;
    }
    return caps;
}

// weak_from_this gives an empty pointer when no shared_ptr owns the App. A thrown exception is
// logged and also yields an empty pointer.
std::weak_ptr<App> App::WeakSelf() {
    try {
        return weak_from_this();
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to convert to weak_ptr {}", e.what());
        return {};
    }
}

}  // namespace QOZ
