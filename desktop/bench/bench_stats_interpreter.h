// Per-input decode-time collector of the benchmark. The file reader asks it
// for each frame's statistics record (Build, reader thread); the record comes
// back through pushStat once the frame is done (decoding or painting
// thread). The first warm-up frames with valid timestamps are not measured.
// The runner asks for a callback once a given number of records came back
// (AddEndConditionWithNbFrames, main thread) and reads the figures after it
// fired.
//
// Every counter and the end conditions share one mutex, so that an end
// condition added on the main thread while records arrive fires exactly once
// and never misses the last record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/running_statistics.h"
#include "video/src/video_frame_stats.h"

class BenchStatsInterpreter : public VideoStatsBuilder,
                              public StatsSink,
                              public std::enable_shared_from_this<BenchStatsInterpreter> {
  public:
    // What every getter but GetNbFrames returns while nothing was measured.
    static constexpr std::uint64_t kNoValue = ~std::uint64_t{0};
    // Warm-up frames the runner skips per input.
    static constexpr std::uint64_t kDefaultWarmupFrames = 10;

    explicit BenchStatsInterpreter(std::uint64_t warmupFrames = kDefaultWarmupFrames);
    // programStart is the origin of the millisecond times (first and last).
    BenchStatsInterpreter(std::uint64_t warmupFrames, std::chrono::steady_clock::time_point programStart);

    // Reader thread. Records are numbered 1, 2, 3 ... and come back here.
    // Throws std::bad_weak_ptr unless owned by a shared pointer.
    std::unique_ptr<VideoFrameStats> Build() override;
    // Any thread. The record stays with the caller.
    void pushStat(std::unique_ptr<StatsBase>& record) override;

    // Main thread. Calls `callback` once, when `frames` records (valid or
    // not) have come back: at once, on this thread, when they already have;
    // otherwise on the pushing thread. It must only post.
    void AddEndConditionWithNbFrames(std::uint64_t frames, std::function<void()> callback);

    // Any thread. Whether an end condition has fired.
    bool IsEndConditionMet() const;
    std::uint64_t GetNbFrames() const;
    std::uint64_t GetInvalidCount() const;
    std::uint64_t GetValidCount() const;
    std::int64_t GetTimerMs() const;
    std::uint64_t GetDecodingFps() const;
    std::uint64_t GetMeanDecodingTime() const;
    std::uint64_t GetMinDecodingTime() const;
    std::uint64_t GetMaxDecodingTime() const;
    std::uint64_t GetStandardDeviation() const;

  private:
    struct EndCondition {
        std::uint64_t frames = 0;
        std::function<void()> callback;
    };

    // Under m_Mutex.
    void UpdateStats(const VideoFrameStats& stats);

    const std::uint64_t m_WarmupFrames;
    const std::chrono::steady_clock::time_point m_ProgramStart;
    std::int32_t m_NextFrameId = 1;  // reader thread only

    mutable std::mutex m_Mutex;
    std::uint64_t m_InvalidCount = 0;
    std::uint64_t m_ValidCount = 0;
    std::uint64_t m_MeasuredCount = 0;
    std::int64_t m_FirstTimeMs = 0;
    std::int64_t m_LastTimeMs = 0;
    std::uint64_t m_MinUs = kNoValue;
    std::uint64_t m_MaxUs = 0;
    std::uint64_t m_SumNs = 0;  // for the rate when every decode took under 1 us
    RunningStatistics m_DecodeTimes;
    bool m_EndConditionMet = false;
    std::vector<EndCondition> m_EndConditions;
};
