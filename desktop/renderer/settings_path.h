// Which settings file this run uses: "config" in the write location, or
// "config-<launcher environment>" seeded from "config" the first time that
// environment is used. Main thread, at start-up (before the log files).
#pragma once

#include <iosfwd>
#include <string>

namespace KestroRenderer {

// A launcher environment may name a file: 1 to 64 of A-Z a-z 0-9 _ . -,
// and neither "." nor "..".
bool IsSafeEnvironmentName(const std::string& name);

// `writeLocation` empty: no write location (the empty path). Problems are
// written to `err`, since the logger has no output yet.
std::string SetupSettingsPath(const std::string& writeLocation, const std::string& launcherEnv, std::ostream& err);

}  // namespace KestroRenderer
