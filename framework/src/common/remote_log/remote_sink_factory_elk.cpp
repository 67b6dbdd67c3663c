// Remote sinks of the logger: the ELK log export.
#include <cstdio>
#include <exception>

#include "logger/remote_sink_factory.h"
#include "remote_log/elk_sink.h"
#include "remote_log/remote_log_export.h"

namespace Kestro {
namespace {

// The diagnostics hook of the factory; it only installs the stdout handler.
void InstallDiagnostics() {
    InstallOpenTelemetryLogHandler();
}

// The config and level are ignored. Any std::exception from construction, such as a missing host,
// becomes a printed line and a null sink instead of stopping logger set-up.
spdlog::sink_ptr CreateElk(const RemoteSinkConfig&, const LogResourceInfo& resource, LogLevel) {
    try {
        return std::make_shared<ELKSink>(resource);
    } catch (const std::exception& e) {
        std::printf("logger: remote log export unavailable: %s\n", e.what());
        return nullptr;
    }
}

// A constexpr object at namespace scope, so the pointer registered with the factory stays valid
// for the whole program.
constexpr RemoteSinkFactory kElkFactory{&InstallDiagnostics, &CreateElk};

}  // namespace

void EnableRemoteLogExport() {
    SetRemoteSinkFactory(&kElkFactory);
}

}  // namespace Kestro
