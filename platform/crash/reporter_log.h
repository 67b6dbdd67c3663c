#pragma once

// The reporter's diagnostics, routed to the log function given to Init.

#include "platform/crash/crash_reporter.h"

namespace Kestro::Crash {

// Replaces the log function; debug and info messages pass only when `debug`.
void SetLogFunction(LogFunction logger, void* userData, bool debug);
void LogMessage(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Kestro::Crash
