// The statistics, metrics and traceroute services as the application uses
// them. Their issues implement these ports; tests use fakes. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace QOZ {

// Sends one metric of the "renderer" section: fills the common fields for
// that name and version and puts `values` under "values" (the state
// monitor's MetricSender shape). Empty: no metric is sent.
using AppMetricSender = std::function<void(std::string_view name, uint32_t version, nlohmann::json values)>;

// The statistics collector thread.
class StatsCollectorPort {
  public:
    virtual ~StatsCollectorPort() = default;
    // Negative on failure.
    virtual int32_t Start() = 0;
    virtual void Stop() = 0;
};

// Periodic traceroutes towards one host.
class TracerouteUpdaterPort {
  public:
    virtual ~TracerouteUpdaterPort() = default;
    // Runs one now and every `periodSeconds`; the timer id.
    virtual int64_t PeriodicTracerouteUpdate(int64_t periodSeconds, const std::string& host) = 0;
    virtual void KillPeriodicTracerouteUpdate(int64_t timerId) = 0;
    virtual void Stop() = 0;
};

}  // namespace QOZ
