// Stand-in used while this build has no remote log export: remote sinks are
// reported as unavailable and logging goes on with the local sinks.
#include "logger/remote_sink_factory.h"

#include <cstdio>

namespace Kestro {

void InstallRemoteLogDiagnostics() {}

spdlog::sink_ptr CreateElkSink(const RemoteSinkConfig&, const LogResourceInfo&, LogLevel) {
    std::printf("logger: remote log export is not available in this build\n");
    return nullptr;
}

}  // namespace Kestro
