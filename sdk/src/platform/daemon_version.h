#pragma once

namespace KestroUSB {

// The daemon's version: help output, start-up log, crash reports, greeting.
inline constexpr const char* kVersion = "4.6.2";

}  // namespace KestroUSB
