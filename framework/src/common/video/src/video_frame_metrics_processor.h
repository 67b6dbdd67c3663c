#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

// Accumulates frame durations (decode times, presentation times) and reports
// their average and the frame rate once per second. Base of the decoder and
// renderer observers, which implement ReportMetrics.
//
// AddFrame runs on the decoding or painting thread, Reset on the engine's
// owner; a lock keeps them apart.
class VideoFrameMetricsProcessor {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    virtual ~VideoFrameMetricsProcessor() = default;

    // One frame took `durationMs`. The first call after construction or
    // Reset always reports.
    void AddFrame(std::uint64_t durationMs);
    void Reset();
    // Tests replace the steady clock.
    void SetMetricsClock(Clock clock) { m_Clock = std::move(clock); }

    // Average duration in milliseconds, frames per second.
    virtual void ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) = 0;

  private:
    std::mutex m_Mutex;
    std::uint64_t m_Count = 0;
    std::int64_t m_LastReportNs = 0;
    std::uint64_t m_SumMs = 0;
    Clock m_Clock;
};

// Whether the machine has a GPU worth giving the heaviest streams to. The
// stand-in platform has no such probe: false.
bool HasHighPowerGPU();
