// The window manager the viewer runs on this desktop: the SDL main loop and
// window layer it owns, the window manager on them, and the keyboard and
// mouse capture fed from the loop's SDL events.
//
// Threads: made, initialised, run and destroyed on the main thread; the
// loop operations (PostTask, SetTimer, KillTimer, PostWindowEvent) from any
// thread, as the base class says.
#pragma once

#include <SDL2/SDL_events.h>

#include <functional>
#include <memory>
#include <vector>

#include "linux/drop_collector.h"
#include "linux/keyboard_capture.h"
#include "linux/mouse_capture.h"
#include "linux/sdl_window_manager.h"
#include "platform/mainloop/sdl_main_loop.h"
#include "platform/window/sdl_window_system.h"

namespace QOZ {

namespace LinuxWindowManagerDetail {

// First base of the window manager: built before it and destroyed after
// it, since the window manager keeps references to both.
struct SdlLayers {
    SdlLayers();
    ~SdlLayers();
    std::unique_ptr<KestroPlatform::SdlMainLoop> mainLoop;
    std::unique_ptr<KestroPlatform::SdlWindowSystem> windowSystem;
};

}  // namespace LinuxWindowManagerDetail

// Whether SDL's chosen video driver shows windows to someone: the
// off-screen and dummy drivers only when SDL_VIDEODRIVER (`requested`,
// null when unset) names them.
bool IsVisibleDriver(const char* driver, const char* requested);

class LinuxWindowManager : private LinuxWindowManagerDetail::SdlLayers, public SdlWindowManager {
  public:
    explicit LinuxWindowManager(std::shared_ptr<WindowManager::Interface> receiver);
    ~LinuxWindowManager() override;

    // False when SDL's events or video cannot start (no display).
    bool Init() override;

    // The layers the windows' rendering engines draw with; main thread.
    KestroPlatform::SdlMainLoop& GetMainLoop() { return *mainLoop; }
    KestroPlatform::SdlWindowSystem& GetWindowSystem() { return *windowSystem; }

    // Called when SDL reports that the render devices were lost; a handler
    // that answers false is gone and is dropped. Main thread.
    using RenderResetHandler = std::function<bool()>;
    void AddRenderResetHandler(RenderResetHandler handler);

  private:
    void OnNativeEvent(const SDL_Event& event);
    void OnRenderDeviceReset();

    std::unique_ptr<KeyboardCapture> keyboard;
    std::unique_ptr<MouseCapture> mouse;
    std::unique_ptr<DropCollector> drops;
    std::vector<RenderResetHandler> renderResetHandlers;
};

}  // namespace QOZ
