/*
 * Watches one video stream's decode times and decode-queue-full reports, and posts a too-slow or
 * queue-full event recommending a lower frame rate. pushStat updates lifetime statistics and a
 * decision window, which closes once its records span two seconds or it reaches kMaxWindowRecords.
 * A closed window is judged only if it holds at least a frame rate's worth of records, and is then
 * emptied. pushQueueFullTime judges report times from the last two seconds once three are held.
 * Both paths read the rate, period and threshold that updateFrameRate sets.
 */
#include "stats/video_stats_monitoring_sink.h"

#include <algorithm>
#include <cmath>

#include "logger/logger.h"

namespace QOZ {

VideoStatsMonitoringSink::VideoStatsMonitoringSink(int32_t id, std::shared_ptr<EventLoopAbstract> events,
                                                   float frameRate)
    : m_Id(id), m_Events(std::move(events)) {
    updateFrameRate(frameRate);
}

VideoStatsMonitoringSink::~VideoStatsMonitoringSink() {
    KLOG_INFO("Decoded {} frames in total for an average of {}ms (max {}ms / min {}ms)", m_FrameCount,
              m_AverageDecode, m_MaxDecode, m_MinDecode);
}

void VideoStatsMonitoringSink::updateFrameRate(float rate) {
    // A rate of 0, a negative or not finite one would divide by zero or wrap
    // the threshold: it is ignored and the current one kept.
    if (!(rate > 0.0f) || !std::isfinite(rate)) {
        return;
    }
    KLOG_INFO("Updating frame rate to {}Hz ({}ms)", rate, 1000.0f / rate);
    // Above 1000 Hz the period would truncate to 0: one millisecond at least.
    uint64_t period = std::max<uint64_t>(1, static_cast<uint64_t>(1000.0f / rate));
    m_FrameRate = rate;
    m_FramePeriod = period;
    // 60 Hz gives period 16 and threshold 15, so a window average of 16 ms or more counts as too
    // slow.
    m_Threshold = period - 1;
}

void VideoStatsMonitoringSink::pushStat(std::unique_ptr<StatsBase>& record) {
    // The caller's pointer is emptied in every case.
    std::unique_ptr<StatsBase> owned = std::move(record);
    if (!owned) {
        return;
    }
    const VideoFrameStats* video = dynamic_cast<const VideoFrameStats*>(owned.get());
    if (video == nullptr) {
        return;
    }
    // This runs before the timing check, so a record without decode times still changes the rate.
    if (video->frameRate > 0.0f && video->frameRate != m_FrameRate.load()) {
        updateFrameRate(video->frameRate);
    }
    // A frame whose decode was not timed, or timed backwards, says nothing
    // about the decoder: it would count as 0 or as a huge stall.
    if (video->decoding == 0 || video->decoded == 0 || video->decoded < video->decoding) {
        return;
    }
    const int64_t decodeNs = video->decoded - video->decoding;
    const int64_t d = decodeNs / 1'000'000;
    if (video->iFrame) {
        KLOG_INFO("Iframe decoded in {}ms", d);
    }
    // Because of the else-if, a frame that raises the maximum never lowers the minimum, and frames
    // under 1 ms never set it. The minimum stays INT64_MAX until a frame qualifies.
    if (d > m_MaxDecode) {
        KLOG_INFO("New max decoding time: {}ms (vs {}ms)", d, m_MaxDecode);
        m_MaxDecode = d;
    } else if (decodeNs >= 1'000'000 && d < m_MinDecode) {
        KLOG_INFO("New min decoding time: {}ms (vs {}ms)", d, m_MinDecode);
        m_MinDecode = d;
    }
    const uint64_t period = m_FramePeriod.load();
    // At 60 Hz the cap is 160 ms: a 500 ms stall adds 160 to the window sum, while the maximum and
    // lifetime average use 500.
    const uint64_t cap = 10 * period;
    uint64_t contribution = static_cast<uint64_t>(d);
    if (contribution > cap) {
        KLOG_WARN("Decoder stall: single frame took {}ms (> cap {}ms at {}Hz); capping contribution to the "
                  "decision-window average",
                  d, cap, m_FrameRate.load());
        contribution = cap;
    }
    m_WindowSum += contribution;
    if (m_Window.size() < kMaxWindowRecords) {
        m_Window.push_back({owned->created, owned->finished});
    }
    m_AverageDecode = (static_cast<float>(d) + m_AverageDecode * static_cast<float>(m_FrameCount)) /
                      static_cast<float>(m_FrameCount + 1);
    ++m_FrameCount;

    const int64_t span = m_Window.back().finished - m_Window.front().created;
    if (span < kWindowNs && m_Window.size() < kMaxWindowRecords) {
        return;
    }
    // needed is the frame rate truncated, so 60 records at 60 Hz.
    const auto needed = static_cast<uint64_t>(m_FrameRate.load() * 2.0f * 0.5f);
    if (m_Window.size() >= needed) {
        evaluateDecisionWindow(span / 1'000'000);
    }
    // The window is emptied even when not judged, so a sparse window's records never count toward
    // the next.
    m_Window.clear();
    m_WindowSum = 0;
}

void VideoStatsMonitoringSink::evaluateDecisionWindow(int64_t spanMs) {
    const uint64_t count = m_Window.size();
    const uint64_t average = m_WindowSum / count;
    const uint64_t threshold = m_Threshold.load();
    if (average <= threshold) {
        return;
    }
    // The decoder manages 1000 / (average + 1) frames a second, truncated: 20 ms gives 47, and
    // 1000 ms or more gives 0.
    const uint64_t achievable = average + 1 <= 1000 ? 1000 / (average + 1) : 0;
    const float rate = m_FrameRate.load();
    // No event is posted while the decoder could still sustain the current rate.
    if (static_cast<float>(achievable) >= rate) {
        return;
    }
    const float recommended = std::max(static_cast<float>(achievable), kMinimumRecommendedRate);
    if (m_Events) {
        KestroVideoDecoderTooSlowEvent event;
        event.clientId = m_Id;
        event.windowMs = static_cast<uint64_t>(spanMs);
        event.count = count;
        event.average = average;
        // maximum carries the threshold, not the largest decode time.
        event.maximum = threshold;
        event.currentFrameRate = rate;
        event.recommendedFrameRate = recommended;
        m_Events->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

void VideoStatsMonitoringSink::pushQueueFullTime(int64_t timeNs) {
    m_QueueFullTimes.push_back(timeNs);
    evaluateQueueFullWindow(timeNs);
}

void VideoStatsMonitoringSink::evaluateQueueFullWindow(int64_t timeNs) {
    // Only the front is checked, so times leave in arrival order; a report exactly two seconds
    // older than timeNs is kept.
    while (!m_QueueFullTimes.empty() && m_QueueFullTimes.front() < timeNs - kWindowNs) {
        m_QueueFullTimes.pop_front();
    }
    if (m_QueueFullTimes.size() < kQueueFullReports) {
        return;
    }
    const float rate = m_FrameRate.load();
    if (rate > kMinimumRecommendedRate) {
        const float period = static_cast<float>(m_FramePeriod.load());
        // The recommendation is about half the current rate: period 16 gives floor(1000 / 33) =
        // 30, period 6 gives 76, and it never goes below 30.
        const float recommended =
            std::max(std::floor(1000.0f / (2.0f * period + 1.0f)), kMinimumRecommendedRate);
        if (recommended < rate && m_Events) {
            KestroVideoDecoderQueueFullEvent event;
            event.clientId = m_Id;
            event.windowMs = kQueueFullWindowMs;
            event.count = m_QueueFullTimes.size();
            event.currentFrameRate = rate;
            event.recommendedFrameRate = recommended;
            m_Events->PostEvent(MakeKestroEvent(std::move(event)));
        }
    }
    // Reports are cleared once three are held, even when nothing is posted, so the next event
    // needs three new reports.
    m_QueueFullTimes.clear();
}

}  // namespace QOZ
