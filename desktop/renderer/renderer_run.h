// The streaming renderer's one pass: options, settings file, log files, then
// the front end (platform, window manager, application, loop), tear-down and
// the process exit code. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "options/options.h"
#include "renderer/log_files.h"

namespace KestroRenderer {

// Exit codes of the renderer besides the application's own.
inline constexpr int32_t kExitBadCommandLine = 2;
inline constexpr int32_t kExitWindowManagerFailed = -1;

struct RunHooks {
    // The per-user folder; false when there is none.
    std::function<bool(std::string&)> writeLocation;
    LocalTimeFormatter now = FormatLocalNow;
    // Everything after the settings and the log files: builds the platform,
    // the window manager and the application, runs the loop and returns the
    // exit code. Empty: no front end is available on this machine, the run
    // ends as when the window manager cannot be made.
    std::function<int32_t(const std::shared_ptr<QOZ::Options>&)> runFrontEnd;
};

// The hooks of the real program.
RunHooks DefaultRunHooks();

// `argv` is the process's own vector: the token values are overwritten in
// it once parsed.
int32_t Run(int argc, char** argv, const RunHooks& hooks);

}  // namespace KestroRenderer
