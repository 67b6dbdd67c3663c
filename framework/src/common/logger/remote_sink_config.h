#pragma once

#include <cstdint>
#include <optional>

#include "logger/log_level.h"

namespace Kestro {

// Kind of remote log collector. Only Elk is acted on; other values are skipped.
enum class RemoteSinkType : std::int32_t {
    Elk = 0,
};

// One requested remote sink.
struct RemoteSinkConfig {
    RemoteSinkType type = RemoteSinkType::Elk;
    // Empty: the sink takes the level given to SpdlogLogger::Init.
    std::optional<LogLevel> level;
};

}  // namespace Kestro
