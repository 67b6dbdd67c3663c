// Where the control-channel manager's metric events go: the client's metric
// metadata and the throttled sender. A seam until the statistics module
// offers the client's event sender.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace QOZ {

class CtrlChanV2MetricSink {
  public:
    virtual ~CtrlChanV2MetricSink() = default;
    // Any thread. The client's metric metadata: an object, or null when unset.
    virtual nlohmann::json Metadata() const = 0;
    // Any thread. Sends `document` as the metric `name`, at most once per name
    // every 2 seconds (later calls within that time are dropped).
    virtual void SendThrottled(const std::string& name, nlohmann::json document) = 0;
};

}  // namespace QOZ
