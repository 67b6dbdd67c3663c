/*
 * Posts each metric document onto the loop thread, where a job appends it to the dump file and
 * calls the send function. Send itself only copies and posts, so it returns quickly while the
 * metrics lock is held.
 */
#include "metrics/metric_sender_sink.h"

#include <utility>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

MetricSenderSink::MetricSenderSink(const std::shared_ptr<EventLoopAbstract>& loop, SendMetricsFunction send)
    : SinkInterface(std::move(send)), m_Loop(loop) {}

int MetricSenderSink::Send(nlohmann::json&& document) {
    SendMetricsFunction send = m_SendFunction;
    nlohmann::json owned = std::move(document);
    std::shared_ptr<EventLoopAbstract> loop = m_Loop.lock();
    if (!loop) {
        KLOG_WARN("Loop unavailable");
        return WEAKPTR_LOCK_FAILED;
    }
    // The job owns its copies: it runs even when the sink is gone by then.
    auto job = [send = std::move(send), document = std::move(owned), warned = m_WarnedEmpty]() mutable {
        AppendMetricToDumpFile(MetricsDumpFile(), document);
        if (!send) {
            if (!warned->exchange(true)) {
                KLOG_WARN("No send function for metrics: dropping documents of this sink");
            }
            return;
        }
        send(std::move(document));
    };
    loop->PostTask(std::move(job));
    return 0;
}

}  // namespace QOZ
