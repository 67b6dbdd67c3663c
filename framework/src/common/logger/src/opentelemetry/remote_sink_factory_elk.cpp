// Remote sinks of the logger: the ELK log export.
#include <cstdio>
#include <exception>

#include "logger/remote_sink_factory.h"
#include "logger/src/opentelemetry/elk_sink.h"

namespace Kestro {

void InstallRemoteLogDiagnostics() {
    InstallOpenTelemetryLogHandler();
}

spdlog::sink_ptr CreateElkSink(const RemoteSinkConfig&, const LogResourceInfo& resource, LogLevel) {
    try {
        return std::make_shared<ELKSink>(resource);
    } catch (const std::exception& e) {
        std::printf("logger: remote log export unavailable: %s\n", e.what());
        return nullptr;
    }
}

}  // namespace Kestro
