#pragma once

#include <spdlog/common.h>

#include "logger/log_level.h"
#include "logger/log_resource_info.h"
#include "logger/remote_sink_config.h"

namespace Kestro {

// The seam between the logger and the remote log export, which lives in its
// own library (remote_log/, over libcurl) so that a program that only logs
// does not link it. The export registers itself (EnableRemoteLogExport in
// remote_log/remote_log_export.h); without it, Init skips remote sinks.
//
// SpdlogLogger::Init calls the functions while it holds its lock exclusively,
// so neither may log through the logger (print on standard output instead).
struct RemoteSinkFactory {
    // Installs the export library's handler for its own diagnostics. Called
    // once per Init that has a non-empty remote sink list.
    void (*installDiagnostics)();
    // Creates the sink that exports to the ELK collector, or nullptr when
    // export is not available. Init sets the sink's pattern and level
    // afterwards; `level` is the level given to Init.
    spdlog::sink_ptr (*createElkSink)(const RemoteSinkConfig& config, const LogResourceInfo& resource,
                                      LogLevel level);
};

// Any thread, before Init: the factory Init uses from then on (nullptr: none).
// `factory` must outlive every later Init.
void SetRemoteSinkFactory(const RemoteSinkFactory* factory);
// Any thread: the registered factory, or nullptr.
const RemoteSinkFactory* GetRemoteSinkFactory();

}  // namespace Kestro
