#pragma once

#include <spdlog/common.h>

#include "logger/log_level.h"
#include "logger/log_resource_info.h"
#include "logger/remote_sink_config.h"

namespace Kestro {

// The seam between the logger and the remote log export. SpdlogLogger::Init
// calls these while it holds its lock exclusively, so neither may log through
// the logger (print on standard output instead).

// Installs the export library's handler for its own diagnostics. Called once
// per Init that has a non-empty remote sink list.
void InstallRemoteLogDiagnostics();

// Creates the sink that exports to the ELK collector, or nullptr when export is
// not available. Init sets the sink's pattern and level afterwards; `level` is
// the level given to Init.
spdlog::sink_ptr CreateElkSink(const RemoteSinkConfig& config, const LogResourceInfo& resource,
                               LogLevel level);

}  // namespace Kestro
