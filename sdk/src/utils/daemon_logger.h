#pragma once

#include <string>

#include "logger/log_level.h"

// The daemon's log files: "kestrousb.log" in the log location; at start the
// previous run's log is moved to "kestrousb-<its start date>.log" and only the
// 10 newest dated logs are kept. The settings file "kestrousb.conf" sits
// beside it and becomes the default settings file.
//
// Main thread: Init once before anything logs, Shutdown once at the end.
namespace KestroUSB::Logger {

inline constexpr std::size_t kKeptDatedLogs = 10;
inline constexpr const char* kDatedLogPattern = "kestrousb-[0-9]{4}-[0-9]{2}-[0-9]{2}.*\\.log";

// 0 info, 1 debug, 2 trace, 3 and more warn.
Kestro::LogLevel LevelOfVerbosity(int verbosity);
// 0, or -1 after a line on standard error.
int Init(const int& verbosity);
void Shutdown();

}  // namespace KestroUSB::Logger
