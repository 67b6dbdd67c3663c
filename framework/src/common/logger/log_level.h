#pragma once

#include <cstdint>

namespace Kestro {

// Severity of a log line. The numbering is spdlog's (trace, debug, info, warn,
// err, critical, off) so that the two convert by value.
enum class LogLevel : std::int32_t {
    Verbose = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
    Off = 6,
};

// Reads the level as unsigned: 0..5 stay, anything else (6 and above, and
// negative values) means "off". Any thread.
constexpr LogLevel CapLogLevel(LogLevel level) {
    const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(level));
    return raw < 6 ? level : LogLevel::Off;
}

}  // namespace Kestro
