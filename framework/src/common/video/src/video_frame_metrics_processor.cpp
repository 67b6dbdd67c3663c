/*
 * Accumulates frame durations and reports their average and the frame rate at most once a second.
 * The sums are reset under the lock, and ReportMetrics runs after the lock is released.
 */
#include "video/src/video_frame_metrics_processor.h"

#include <cmath>

void VideoFrameMetricsProcessor::AddFrame(std::uint64_t durationMs) {
    std::uint64_t average = 0;
    std::int64_t rate = 0;
    {
        std::lock_guard lock(m_Mutex);
        ++m_Count;
        m_SumMs += durationMs;
        const auto now = m_Clock ? m_Clock() : std::chrono::steady_clock::now();
        const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        if (m_LastReportNs != 0 && nowNs - m_LastReportNs < 1000000000) {
            return;
        }
        const std::int64_t elapsedMs = (nowNs - m_LastReportNs) / 1000000;
        average = m_SumMs / m_Count;
        // The frame rate is the count scaled to the elapsed window: 60 frames in 1000 ms give 60,
        // and 30 frames in 1200 ms give 25.
        rate = elapsedMs > 0 ? static_cast<std::int64_t>(std::lround(1000.0f / static_cast<float>(elapsedMs) *
                                                                      static_cast<float>(m_Count)))
                             : 0;
        m_Count = 0;
        m_SumMs = 0;
        m_LastReportNs = nowNs;
    }
    ReportMetrics(average, rate);
}

void VideoFrameMetricsProcessor::Reset() {
    std::lock_guard lock(m_Mutex);
    m_Count = 0;
    m_LastReportNs = 0;
    m_SumMs = 0;
}

bool HasHighPowerGPU() { return false; }
