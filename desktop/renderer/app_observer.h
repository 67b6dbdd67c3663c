// The renderer's own observer of the application: it keeps the exit code
// the application reports when it stops and ends the main loop, and turns
// the desktop shortcuts into application operations. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_interface/app_interface.h"
#include "app_interface/observer.h"
#include "window_manager/window_manager.h"

namespace KestroRenderer {

enum class ShortcutAction : uint64_t {
    ToggleGamepadToMouse = 0,
    OpenOverlay = 1,
    ToggleMouseMode = 2,
    ToggleFullscreen = 3,
    Quit = 4,
    RestartStreaming = 5,
    ToggleStatsOverlay = 6,
};

// The action's name for the log; any other id as its decimal number.
std::string ShortcutActionName(uint64_t id);

// Runs the application operation of a shortcut id; false for an id that
// has none. `App` is the application interface (a template so that the
// table can be checked against a recorder).
template <typename App>
bool RunShortcut(App& app, uint64_t id) {
    switch (static_cast<ShortcutAction>(id)) {
        case ShortcutAction::ToggleGamepadToMouse:
            app.ToggleGamepadToMouse(1, nullptr);
            return true;
        case ShortcutAction::OpenOverlay:
            app.ToggleOverlay(nullptr);
            return true;
        case ShortcutAction::ToggleMouseMode:
            app.ToggleMouseModeRequest(true, nullptr);
            return true;
        case ShortcutAction::ToggleFullscreen:
            app.ToggleFullscreen(nullptr);
            return true;
        case ShortcutAction::Quit:
            app.Quit(QOZ::QuitReason::Shortcut);
            return true;
        case ShortcutAction::RestartStreaming:
            app.Restart(nullptr);
            return true;
        case ShortcutAction::ToggleStatsOverlay:
            app.ToggleStatsOverlay(nullptr);
            return true;
    }
    return false;
}

class AppObserver : public QOZ::Observer {
  public:
    AppObserver(std::shared_ptr<QOZ::WindowManager> windowManager, std::weak_ptr<QOZ::AppInterface> app)
        : m_WindowManager(std::move(windowManager)), m_App(std::move(app)) {}
    ~AppObserver() override = default;

    void OnUserBitrateApplied(uint32_t, int32_t) override {}
    void OnAppStopped(int32_t exitCode, QOZ::QuitReason reason) override;
    void OnShortcutTriggered(uint64_t id) override;

    int32_t ExitCode() const { return m_ExitCode; }

  private:
    std::shared_ptr<QOZ::WindowManager> m_WindowManager;
    std::weak_ptr<QOZ::AppInterface> m_App;
    int32_t m_ExitCode = 0;
};

}  // namespace KestroRenderer
