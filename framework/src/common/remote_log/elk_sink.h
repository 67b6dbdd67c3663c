// The log export sink for the ELK collector: resource attributes that
// describe the client, the production or preprod collector set-up, batches of
// records sent to the collector's bulk API. The collector's host, the
// credential and an optional CA bundle are configuration, read from the
// environment when the sink is built:
//   production: KESTRO_ELK_HOST, KESTRO_ELK_CREDENTIAL
//   preprod (KESTRO_USE_PREPROD set at start-up): KESTRO_ELK_PREPROD_HOST,
//     KESTRO_ELK_PREPROD_CREDENTIAL
//   both: KESTRO_ELK_CA_FILE (default: the system's certificate store)
// The credential is the encoded token of the HTTP Basic scheme; it is sent in
// the "Authorization" header and never printed or logged.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "logger/log_resource_info.h"
#include "platform/logexport/log_export.h"
#include "remote_log/open_telemetry_sink.h"

namespace Kestro {

// Start-up flags, read once before main.
bool IsOpenTelemetryDebugEnabled();
bool IsPreprodCollectorSelected();

struct ElkCollectorConfig {
    std::string host;
    std::string credential;
    std::string caFile;
};
ElkCollectorConfig ReadElkCollectorConfig(bool preprod);

// "<prefix>-YYYY.MM.DD" with the UTC date of `now`.
std::string MakeElkIndexName(const std::string& prefix,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

LogExport::ExporterOptions CreateElkExporter(const std::string& host, uint16_t port,
                                             const std::string& credential, const std::string& indexName);
LogExport::ExporterOptions initElkExporterForPreprod(const ElkCollectorConfig& config);
LogExport::ExporterOptions initElkExporterForProduction(const ElkCollectorConfig& config);

// The eleven resource attributes, in the order they are added.
LogExport::Attributes MakeElkResourceAttributes(const LogResourceInfo& info);

// Batch options of the export: queue 2048, every 2 s, batches of 512.
LogExport::BatchOptions ElkBatchOptions();

class ELKSink : public OpenTelemetrySink<std::mutex> {
  public:
    // Throws std::runtime_error when no collector host is configured.
    explicit ELKSink(const LogResourceInfo& info);
    // Built against an explicit exporter (tests, other collectors).
    ELKSink(const LogResourceInfo& info, LogExport::ExporterOptions exporter, LogExport::BatchOptions batch);

  private:
    void InitProvider(const LogResourceInfo& info, LogExport::ExporterOptions exporter,
                      LogExport::BatchOptions batch);
};

// Prints the export's own diagnostics as "opentelemetry: <message>" on
// standard output; down to debug level when KESTRO_DBG_OPENTELEMETRY was set.
void InstallOpenTelemetryLogHandler();

}  // namespace Kestro
