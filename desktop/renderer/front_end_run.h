// The renderer's front end, once the options, the settings file and the log
// files are set up: the platform, the renderer capabilities, the crash
// handler, the event dispatcher, the window manager, the application and its
// observer, the shortcuts, the main loop, and the tear-down. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "linux/linux_component_factory.h"
#include "linux/linux_platform.h"
#include "options/options.h"

namespace KestroRenderer {

struct FrontEndHooks {
    // The components other modules make (component_makers.cpp).
    QOZ::LinuxComponentMakers makers;
    // Empty: the platform of this machine.
    std::function<std::shared_ptr<QOZ::LinuxPlatform>()> createPlatform;
};

// The exit code: -1 when the window manager cannot be made or started, the
// application's start-up code when it is not 0, otherwise the code the
// application reported when it stopped (0 when it never did).
int32_t RunFrontEnd(const std::shared_ptr<QOZ::Options>& options, const FrontEndHooks& hooks);

// Any thread (the quit-signal watcher): asks the running application to quit
// as when the desktop ends the session (reason "window_closed"). False when
// no front end runs.
bool RequestSystemQuit();

}  // namespace KestroRenderer
