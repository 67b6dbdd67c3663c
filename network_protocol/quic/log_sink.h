// The QUIC layer's own log output: one process-wide function that receives
// every message of the layer, already formatted. By default it prints to the
// console; an embedding program may replace it at start-up.
//
// Threads: `log` runs on any thread (callers' threads and the back end's
// worker threads). `setLogFunction` does not lock: call it before the layer is
// in use.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace Kestro::NetworkProtocol {

enum class LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using LogFunction = std::function<void(LogLevel, const std::string&)>;

// Levels 0-2 to standard output, 3 to standard error, each as one line with
// its prefix ("Debug: ", "Info: ", "Warning: ", "Error: "); other levels print
// nothing.
void defaultLogFunction(LogLevel level, const std::string& message);

// An empty function installs defaultLogFunction.
void setLogFunction(LogFunction function);

void log(LogLevel level, const std::string& message);

template <typename... Args>
void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    log(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace Kestro::NetworkProtocol
