// The metric document and the process-wide road every document takes out of
// the program: the sender slot, the pending queue kept while no sender is
// installed, the throttle table and the global metadata, all guarded by one
// mutex (the metrics lock). Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Hands one metric document over; 0 when it was handed over. May move from it.
using SendMetricsFunction = std::function<int(nlohmann::json&&)>;

namespace QOZ {

// The sender slot's occupant. Send is called with the metrics lock held: it
// must only hand the document over (post it) and never call back into the
// functions of this file.
class MetricSenderInterface {
  public:
    virtual ~MetricSenderInterface() = default;
    virtual int Send(nlohmann::json&& document) = 0;
};

// Base of both metric sinks: the function that carries a document away.
struct SinkInterface {
    explicit SinkInterface(SendMetricsFunction send) : m_SendFunction(std::move(send)) {}
    SendMetricsFunction m_SendFunction;
};

}  // namespace QOZ

namespace KestroMetrics {

// Documents kept while no sender is installed; the oldest is dropped first.
inline constexpr std::size_t kMaxPendingMetrics = 30;
// A throttle key accepts a document only this long after its last one.
inline constexpr std::chrono::nanoseconds kThrottleWindow = std::chrono::seconds(2);
// Outside patches longer than this are refused before parsing.
inline constexpr std::size_t kMaxPatchBytes = 1024 * 1024;
// Outside patches nested deeper than this are refused (the merge recurses).
inline constexpr std::size_t kMaxPatchDepth = 64;

}  // namespace KestroMetrics

// Writes the envelope: "version", "privacy" "PUBLIC", "timestamp" (system
// clock, ms), a fresh "metadata" with "renderer-mode" and "renderer-version",
// and "name" = section "." metric. Returns 0. Run it on a fresh document.
int FillBasics(nlohmann::json& document, std::string_view section, std::string_view metric, int version);
// Section "renderer".
int FillBasics(nlohmann::json& document, std::string_view metric, int version);

// Builds "renderer_<origin>.<metric>" (version 1) and applies `patch`, a JSON
// object, to it as an RFC 7386 merge patch; "name" and "metadata" keep the
// envelope's values. 0 once sent; METRICS_INVALID_JSON when the text is not
// JSON, not an object, longer than kMaxPatchBytes or nested deeper than
// kMaxPatchDepth (nothing is sent).
int RecordExternalMetric(const std::string& origin, const std::string& metric, const std::string& patch);

// Adds the global metadata, then hands the document to the sender or queues it.
void SendExternalMetric(nlohmann::json&& document);

// FillBasics (section "renderer"), `values` under "values", then
// SendExternalMetric: the metric sender that components taking a
// (name, version, values) sender are given.
void SendRendererMetric(std::string_view metric, std::uint32_t version, nlohmann::json values);
// Like SendExternalMetric, but at most one document per key every two seconds;
// while no sender is installed only the key's latest document is kept.
void SendExternalMetricThrottled(const std::string& key, nlohmann::json&& document);

// Installs a sender when none is (it then receives the queue, then the kept
// throttled documents in key order); empty clears the slot. A second sender
// while one is installed is ignored.
void SetMetricSender(std::shared_ptr<QOZ::MetricSenderInterface> sender);

// Global metadata copied into every document of the sender slot. An empty
// value removes the key.
void SetMetricSessionId(const std::string& value);
void SetMetricVmSessionId(const std::string& value);
void SetMetricVmUuid(const std::string& value);
// Only with the metrics lock held (the three setters above take it).
void SetMetricMetadata(const std::string& key, const std::string& value);
// A copy of the global metadata taken under the metrics lock (null when unset).
nlohmann::json GetMetricMetadata();

// The dump file named by METRICS_DUMP_FILE at start-up; empty when unset.
const std::string& MetricsDumpFile();
// Appends the document as one compact line to `path` (created 0600). Failures
// are silent: a dump must never disturb sending.
void AppendMetricToDumpFile(const std::string& path, const nlohmann::json& document);

namespace KestroMetricsTesting {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clocks (empty restores the real ones).
void SetClocks(SteadyClock steady, SystemClock system);
// Back to the start-up state: no sender, nothing kept, no metadata, real clocks.
void Reset();
// Overrides MetricsDumpFile() (empty: no dump).
void SetDumpFile(const std::string& path);

}  // namespace KestroMetricsTesting
