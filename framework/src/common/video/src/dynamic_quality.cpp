/*
 * Implements two network-feedback helpers. The first is a controller that turns each period's
 * sent, received and drop figures into a bitrate held between a floor and a ceiling, and forwards
 * only changed values to its target. The second is a mutex-guarded running mean of packet delays
 * that the caller drains with TakeMetrics. The controller's four figures are atomics, so the stats
 * thread and the client thread each use them without a lock.
 */
#include "video/src/dynamic_quality.h"

#include <algorithm>

#include "logger/logger.h"

DynamicQualityLegacy::DynamicQualityLegacy(std::shared_ptr<Interface> target, std::int32_t bitrate)
    : m_Target(target),
      m_Maximum(static_cast<float>(bitrate)),
      m_Minimum(bitrate < -1 ? 0.0f : static_cast<float>(bitrate / 2)),
      m_Applied(static_cast<float>(bitrate)),
      m_Current(static_cast<float>(bitrate)) {}

// On destruction the ceiling goes back to the target, if the target still exists.
DynamicQualityLegacy::~DynamicQualityLegacy() {
    if (auto target = m_Target.lock()) {
        const auto maximum = static_cast<std::int32_t>(m_Maximum.load());
        KLOG_INFO("Restore bitrate to {}", maximum);
        target->SendEvent(maximum);
    }
}

// Example: 10000 gives a floor of 5000; current jumps straight to the new ceiling.
void DynamicQualityLegacy::SetMaxBitrate(std::int32_t bitrate) {
    m_Maximum = static_cast<float>(bitrate);
    m_Current = static_cast<float>(bitrate);
    m_Minimum = std::max(0.0f, static_cast<float>(bitrate) * 0.5f);
}

// Example: sentBytes 1000 and receivedBytes 900 give a threshold of 950, so current becomes 7600,
// then is clamped. With nothing sent, a drop of 2% or less raises current by 5% (4000 to 4200),
// and a larger drop cuts it by 10%. Without a target or a positive ceiling, current is still
// clamped and stored.
void DynamicQualityLegacy::OnNewStatsComputed(const VideoNetworkStatsAnalyzer::Stats& stats) {
    const float maximum = m_Maximum;
    const float minimum = m_Minimum;
    float current = m_Current;
    auto target = m_Target.lock();
    if (maximum > 0.0f && target) {
        auto raise = [&] {
            if (current < maximum) {
                current += 0.05f * current;
            }
        };
        if (stats.sentBytes == 0.0f) {
            if (stats.packetDrop <= 0.02f) {
                raise();
            } else {
                current -= 0.1f * current;
            }
        } else {
            const float threshold = stats.sentBytes - 0.05f * stats.sentBytes;
            if (stats.receivedBytes < threshold) {
                current = threshold * 8.0f;
            } else {
                raise();
            }
        }
    }
    if (current < minimum) {
        current = minimum;
    } else if (current > maximum) {
        current = maximum;
    }
    m_Current = current;
    // Only a change reaches the target; a clamped value equal to the last one applied is dropped.
    if (current == m_Applied.load()) {
        return;
    }
    KLOG_INFO("SetBitrate : {}", static_cast<std::int32_t>(current));
    if (target) {
        target->SendEvent(static_cast<std::int32_t>(current));
    }
    m_Applied = current;
}

void DynamicQuality::OnPacket(std::int64_t delay, std::uint32_t size) {
    (void)size;
    std::lock_guard lock(m_Mutex);
    const double count = m_Count + 1.0;
    // Running mean without a stored sum: an average of 10 over 2 packets plus a delay of 16 gives
    // (20 + 16) / 3 = 12.
    m_Average = (m_Average * m_Count + static_cast<double>(delay)) / count;
    m_Count = count;
}

// With no packet since the last call, it returns 0.
double DynamicQuality::TakeMetrics() {
    std::lock_guard lock(m_Mutex);
    const double average = m_Average;
    m_Count = 0.0;
    m_Average = 0.0;
    return average;
}
