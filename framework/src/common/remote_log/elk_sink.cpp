/*
 * Builds the ELK collector set-up for the log export. Start-up flags are read once from the
 * environment, and the collector's host, credential and CA file are read when a sink is built.
 * From these it makes exporter options carrying the UTC-dated index and a Basic Authorization
 * header, plus the resource attributes and batch options. The default ELKSink constructor picks
 * preprod or production from the flag, refuses an empty host, and passes everything to
 * InitProvider, which creates the LoggerProvider that the OpenTelemetrySink base emits to.
 * InstallOpenTelemetryLogHandler routes the export's diagnostics to standard output.
 */
#include "remote_log/elk_sink.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

namespace Kestro {

namespace {

// Evaluated during static initialization, so changes to the environment made later are not seen.
const bool kDebugFlag = std::getenv("KESTRO_DBG_OPENTELEMETRY") != nullptr;
const bool kPreprodFlag = std::getenv("KESTRO_USE_PREPROD") != nullptr;

// Preprod uses its own index prefix on port 9200; production uses port 443.
constexpr const char* kPreprodIndexPrefix = "logstash-renderer";
constexpr const char* kProductionIndexPrefix = "logs-renderer";
constexpr uint16_t kPreprodPort = 9200;
constexpr uint16_t kProductionPort = 443;

// An unset variable and one set to an empty value both give an empty string.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool IsOpenTelemetryDebugEnabled() {
    return kDebugFlag;
}
bool IsPreprodCollectorSelected() {
    return kPreprodFlag;
}

ElkCollectorConfig ReadElkCollectorConfig(bool preprod) {
    ElkCollectorConfig config;
    // Host and credential come from separate preprod and production variables; the CA file
    // variable is shared by both.
    config.host = Environment(preprod ? "KESTRO_ELK_PREPROD_HOST" : "KESTRO_ELK_HOST");
    config.credential = Environment(preprod ? "KESTRO_ELK_PREPROD_CREDENTIAL" : "KESTRO_ELK_CREDENTIAL");
    config.caFile = Environment("KESTRO_ELK_CA_FILE");
    return config;
}

std::string MakeElkIndexName(const std::string& prefix, std::chrono::system_clock::time_point now) {
    std::time_t time = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The year is padded to
    // four digits, month and day to two.
    return fmt::format("{}-{:04d}.{:02d}.{:02d}", prefix, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

LogExport::ExporterOptions CreateElkExporter(const std::string& host, uint16_t port,
                                             const std::string& credential, const std::string& indexName) {
    LogExport::ExporterOptions options;
    options.host = host;
    options.port = port;
    options.index = indexName;
    options.responseTimeout = std::chrono::seconds(30);
    // Debug output follows the start-up flag; callers can override it afterwards on the returned
    // options.
    options.consoleDebug = kDebugFlag;
    // The credential is inserted verbatim; an empty one still yields the header "Basic ".
    options.headers = {{"Authorization", fmt::format("Basic {}", credential)}};
    return options;
}

namespace {
LogExport::ExporterOptions InitSetUp(const char* name, const char* prefix, uint16_t port,
                                     const ElkCollectorConfig& config) {
    // The index name is fixed here from the current UTC day, once per set-up.
    const std::string index = MakeElkIndexName(prefix);
    // Printed, not logged: this runs while the logger is being set up.
    fmt::print("Using ELK exporter for {}. Index: {}\n", name, index);
    auto options = CreateElkExporter(config.host, port, config.credential, index);
    // Set apart from CreateElkExporter, which takes no CA file; an empty value leaves the field
    // empty.
    options.caFile = config.caFile;
    return options;
}
}  // namespace

LogExport::ExporterOptions initElkExporterForPreprod(const ElkCollectorConfig& config) {
    return InitSetUp("preprod", kPreprodIndexPrefix, kPreprodPort, config);
}

LogExport::ExporterOptions initElkExporterForProduction(const ElkCollectorConfig& config) {
    return InitSetUp("production", kProductionIndexPrefix, kProductionPort, config);
}

// Eleven attributes; five come from the platform description and the rest from info's own fields.
LogExport::Attributes MakeElkResourceAttributes(const LogResourceInfo& info) {
    return {
        {"cloud.instance.id", info.cloudInstanceId},
        {"cloud.region", info.cloudRegion},
        {"host.id", info.platform.GetDeviceId()},
        {"os.family", info.platform.GetPlatformType()},
        {"os.full", info.platform.GetOsName()},
        {"os.platform", info.platform.GetOs()},
        {"os.version", info.platform.GetOsVersion()},
        {"service.environment", info.serviceEnvironment},
        {"service.name", info.serviceName},
        {"service.version", info.serviceVersion},
        {"user.id", info.userId},
    };
}

LogExport::BatchOptions ElkBatchOptions() {
    LogExport::BatchOptions options;
    options.maxQueueSize = 2048;
    options.scheduleDelay = std::chrono::milliseconds(2000);
    options.maxExportBatchSize = 512;
    return options;
}

ELKSink::ELKSink(const LogResourceInfo& info) {
    // Uses the value captured at start-up, not the current environment.
    const bool preprod = kPreprodFlag;
    const ElkCollectorConfig config = ReadElkCollectorConfig(preprod);
    // Only the host is checked; an empty credential or CA file does not stop construction.
    if (config.host.empty()) {
        throw std::runtime_error(preprod ? "KESTRO_ELK_PREPROD_HOST is not set"
                                         : "KESTRO_ELK_HOST is not set");
    }
    InitProvider(info, preprod ? initElkExporterForPreprod(config) : initElkExporterForProduction(config),
                 ElkBatchOptions());
}

ELKSink::ELKSink(const LogResourceInfo& info, LogExport::ExporterOptions exporter,
                 LogExport::BatchOptions batch) {
    InitProvider(info, std::move(exporter), batch);
}

void ELKSink::InitProvider(const LogResourceInfo& info, LogExport::ExporterOptions exporter,
                           LogExport::BatchOptions batch) {
    // Assigns the provider held by the OpenTelemetrySink base, which sink_it_ and flush_ emit to.
    // The service name is passed along as well.
    provider = std::make_shared<LogExport::LoggerProvider>(std::move(exporter), batch,
                                                           MakeElkResourceAttributes(info), info.serviceName);
}

void InstallOpenTelemetryLogHandler() {
    // The level argument is ignored; each message goes to stdout and is flushed at once, so it
    // appears even if the process ends soon after.
    LogExport::SetDiagnosticHandler([](int, const std::string& message) {
        std::fputs(("opentelemetry: " + message + "\n").c_str(), stdout);
        std::fflush(stdout);
    });
    // The level is raised to 4 only when the debug flag was set; otherwise it is left as the
    // library sets it.
    if (kDebugFlag) {
        LogExport::SetDiagnosticLevel(4);
    }
}

}  // namespace Kestro
