#pragma once

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "events/event_loop_abstract.h"
#include "metrics/external_metric.h"

namespace QOZ {

// The sender the session client installs in the sender slot: it carries each
// document to the application's loop thread, appends it to the dump file
// when one is configured, and calls the session's send function there.
class MetricSenderSink : public MetricSenderInterface, public SinkInterface {
  public:
    // Keeps only a weak reference to the loop.
    MetricSenderSink(const std::shared_ptr<EventLoopAbstract>& loop, SendMetricsFunction send);

    // Any thread (called under the metrics lock: it only posts). 0 when
    // posted; WEAKPTR_LOCK_FAILED when the loop is gone (logged "Loop
    // unavailable", the document is dropped).
    int Send(nlohmann::json&& document) override;

  private:
    std::weak_ptr<EventLoopAbstract> m_Loop;
    // Set once the empty send function has been reported, so the warning
    // comes once per sink, not once per document.
    std::shared_ptr<std::atomic<bool>> m_WarnedEmpty = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace QOZ
