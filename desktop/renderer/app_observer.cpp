/*
 * Names shortcut ids for the log and runs them against the application. When the application
 * stops, it stores the exit code and stops the window manager.
 */
#include "renderer/app_observer.h"

#include "logger/logger.h"
#include "utils/defines.h"

namespace KestroRenderer {

// Only the ids of the seven enum values get a name; any other id falls through the switch to its
// decimal form.
std::string ShortcutActionName(uint64_t id) {
    switch (static_cast<ShortcutAction>(id)) {
        case ShortcutAction::ToggleGamepadToMouse:
            return "ToggleGamepadToMouse";
        case ShortcutAction::OpenOverlay:
            return "OpenOverlay";
        case ShortcutAction::ToggleMouseMode:
            return "ToggleMouseMode";
        case ShortcutAction::ToggleFullscreen:
            return "ToggleFullscreen";
        case ShortcutAction::Quit:
            return "Quit";
        case ShortcutAction::RestartStreaming:
            return "RestartStreaming";
        case ShortcutAction::ToggleStatsOverlay:
            return "ToggleStatsOverlay";
    }
    return std::to_string(id);
}

void AppObserver::OnAppStopped(int32_t exitCode, QOZ::QuitReason reason) {
    (void)reason;
    m_ExitCode = exitCode;
    // A null window manager only skips the stop; the exit code is still kept.
    if (m_WindowManager) {
        m_WindowManager->Stop();
    }
}

void AppObserver::OnShortcutTriggered(uint64_t id) {
    KLOG_INFO("Shortcut triggered for {}", ShortcutActionName(id));
    const auto app = m_App.lock();
    // The application is held weakly; once it is gone, the shortcut is reported and dropped.
    if (!app) {
        KESTRO_REPORT_INVALID_POINTER();
        return;
    }
    RunShortcut(*app, id);
}

}  // namespace KestroRenderer
