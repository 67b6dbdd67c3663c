#include "video/video_network_interface.h"

#include <condition_variable>

#include "events/kestro_event.h"
#include "metrics/external_metric.h"
#include "utils/defines.h"
#include "video/video_chan_manager.h"

namespace QOZ {

namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool waiting = false;
    QuendorStats* out = nullptr;
};

const char* StateMetricName(std::int32_t state) {
    switch (state) {
        case 0:
            return "initializing";
        case 1:
            return "great";
        case 2:
            return "laggy";
        case 3:
            return "unstable";
        default:
            return "unknown";
    }
}

}  // namespace

VideoNetworkInterface::VideoNetworkInterface(std::weak_ptr<VideoChanManager> video,
                                             std::weak_ptr<CaptureStatisticsSource> capture,
                                             std::shared_ptr<EventLoopAbstract> loop,
                                             std::weak_ptr<MetricMetadata> metadata, std::int32_t clientId,
                                             MetricSender sender)
    : m_Video(std::move(video)),
      m_Capture(std::move(capture)),
      m_Loop(std::move(loop)),
      m_Metadata(std::move(metadata)),
      m_ClientId(clientId),
      m_Sender(std::move(sender)) {}

std::int32_t VideoNetworkInterface::GetNetworkMetrics(VideoNetworkMetrics& out) {
    auto video = m_Video.lock();
    if (!video) {
        return -1;
    }
    return video->GetNetworkMetrics(&out);
}

std::int32_t VideoNetworkInterface::GetVmMetrics(QuendorStats& out) {
    auto capture = m_Capture.lock();
    if (!capture) {
        return -1;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->out = &out;
    std::weak_ptr<Waiter> weak = waiter;
    {
        std::lock_guard lock(waiter->mutex);
        waiter->waiting = true;
    }
    const std::int32_t rc = capture->RequestStatistics([weak](const QuendorStats& stats) {
        if (auto w = weak.lock()) {
            std::lock_guard lock(w->mutex);
            if (w->waiting) {
                *w->out = stats;
                w->finished = true;
                w->done.notify_all();
            }
        }
    });
    if (rc < 0) {
        std::lock_guard lock(waiter->mutex);
        waiter->waiting = false;
        return rc;
    }
    std::unique_lock lock(waiter->mutex);
    waiter->done.wait_for(lock, kReplyTimeout, [&] { return waiter->finished; });
    waiter->waiting = false;
    return waiter->finished ? 0 : -1;
}

void VideoNetworkInterface::SendMetric(nlohmann::json values) {
    auto metadata = m_Metadata.lock();
    if (!metadata) {
        KESTRO_REPORT_INVALID_POINTER();
        return;
    }
    nlohmann::json metric;
    FillBasics(metric, "event", 1);
    {
        std::lock_guard lock(metadata->mutex);
        if (metadata->value.is_object()) {
            for (const auto& [key, value] : metadata->value.items()) {
                metric["metadata"][key] = value;
            }
        }
    }
    metric["values"] = std::move(values);
    if (m_Sender) {
        m_Sender(std::move(metric));
    } else {
        SendExternalMetric(std::move(metric));
    }
}

void VideoNetworkInterface::SendEvent(std::int32_t bitrate) {
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(
            KestroDynamicBitrateSetBitrateEvent{m_ClientId, static_cast<std::uint32_t>(bitrate < 0 ? 0 : bitrate), {}}));
    }
    SendMetric({{"type", "dynamic_bitrate"}, {"event", "set_bitrate"}, {"bitrate", bitrate}});
}

void VideoNetworkInterface::SendEvent(std::int32_t previous, std::int32_t next) {
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(KestroNetworkNotificationStateChangedEvent{
            m_ClientId, static_cast<VideoNetworkNotifications::State>(previous),
            static_cast<VideoNetworkNotifications::State>(next)}));
    }
    SendMetric({{"type", "dynamic_bitrate"}, {"event", "network_state"}, {"state", StateMetricName(next)}});
}

}  // namespace QOZ
