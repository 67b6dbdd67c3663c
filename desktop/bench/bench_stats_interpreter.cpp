/*
 * Collects decode timings for the benchmark by acting as both the builder and the sink of frame
 * statistics records. Build numbers each record and points its sink back at this object, so every
 * record comes back through pushStat. pushStat counts the record as valid or invalid, measures it
 * once the warmup frames have passed and fires end conditions when enough records have come back.
 * All state sits behind one mutex, the callbacks run after it is released, and the getters return
 * kNoValue until a frame has been measured.
 */
#include "bench/bench_stats_interpreter.h"

#include <utility>

#include "logger/logger.h"
#include "utils/chrono_timer.h"

// Measures times from the program's start time.
BenchStatsInterpreter::BenchStatsInterpreter(std::uint64_t warmupFrames)
    : BenchStatsInterpreter(warmupFrames, ProgramStartTime) {}

BenchStatsInterpreter::BenchStatsInterpreter(std::uint64_t warmupFrames,
                                             std::chrono::steady_clock::time_point programStart)
    : VideoStatsBuilder(nullptr), m_WarmupFrames(warmupFrames), m_ProgramStart(programStart) {}

// The object must be owned by a shared_ptr, because shared_from_this throws otherwise; the 64-bit
// counter is cut to 32 bits for frameId.
std::unique_ptr<VideoFrameStats> BenchStatsInterpreter::Build() {
    std::shared_ptr<StatsSink> self = shared_from_this();
    std::unique_ptr<VideoFrameStats> record = std::make_unique<VideoTcpFrameStats>();
    record->index = m_NextFrameId;
    record->frameId = static_cast<std::uint32_t>(m_NextFrameId);
    ++m_NextFrameId;
    record->created = StatsSteadyNowNs();
    record->createdWallClock = StatsWallNowUs();
    record->sink = std::move(self);
    return record;
}

void BenchStatsInterpreter::pushStat(std::unique_ptr<StatsBase>& record) {
    auto* stats = dynamic_cast<VideoFrameStats*>(record.get());
    if (stats == nullptr) {
        return;
    }
    // Callbacks are gathered under the lock and run after it is released, so a callback can call
    // the getters without deadlocking on the non-recursive mutex.
    std::vector<std::function<void()>> fired;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Once an end condition has fired, later records change nothing, so the figures stay
        // fixed.
        if (m_EndConditionMet) {
            return;
        }
        UpdateStats(*stats);
        const std::uint64_t back = m_ValidCount + m_InvalidCount;
        for (auto& condition : m_EndConditions) {
            // Every condition reached in this push fires; the rest are then cleared and never
            // fire.
            if (back >= condition.frames) {
                fired.push_back(std::move(condition.callback));
                m_EndConditionMet = true;
            }
        }
        if (m_EndConditionMet) {
            m_EndConditions.clear();
        }
    }
    for (auto& callback : fired) {
        if (callback) {
            callback();
        }
    }
}

void BenchStatsInterpreter::UpdateStats(const VideoFrameStats& stats) {
    // A zero timestamp means the stage was never set; such frames count toward end conditions but
    // not toward any figure.
    if (stats.decoding == 0 || stats.decoded == 0) {
        KLOG_WARN("Frame id {} has invalid timestamps, skipping stats update", stats.index);
        ++m_InvalidCount;
        return;
    }
    ++m_ValidCount;
    // With 10 warmup frames the first 10 valid frames are only counted, and the 11th is the first
    // one measured.
    if (m_ValidCount <= m_WarmupFrames) {
        return;
    }
    // The first and last times are in milliseconds since program start, from the first measured
    // decode start to the latest decode end.
    const std::int64_t startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_ProgramStart.time_since_epoch()).count();
    if (m_MeasuredCount == 0) {
        m_FirstTimeMs = (stats.decoding - startNs) / 1'000'000;
    }
    ++m_MeasuredCount;
    m_LastTimeMs = (stats.decoded - startNs) / 1'000'000;
    const std::int64_t ns = stats.decoded - stats.decoding;
    const std::uint64_t us = static_cast<std::uint64_t>(ns / 1000);
    m_MinUs = us < m_MinUs ? us : m_MinUs;
    m_MaxUs = us > m_MaxUs ? us : m_MaxUs;
    // Negative spans add nothing to the nanosecond sum used by the sub-microsecond fps path.
    m_SumNs += ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    m_DecodeTimes.Push(static_cast<double>(us));
}

// Once an end condition has been met, the new callback is dropped without being called; if enough
// frames are already back, it runs at once outside the lock.
void BenchStatsInterpreter::AddEndConditionWithNbFrames(std::uint64_t frames, std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_EndConditionMet) {
        return;
    }
    const std::uint64_t back = m_ValidCount + m_InvalidCount;
    if (back >= frames) {
        m_EndConditionMet = true;
        lock.unlock();
        KLOG_INFO("End condition already met, calling callback immediately");
        if (callback) {
            callback();
        }
        return;
    }
    KLOG_INFO("Adding end condition for {} frames (current count is {})", frames, m_ValidCount);
    m_EndConditions.push_back(EndCondition{frames, std::move(callback)});
}

bool BenchStatsInterpreter::IsEndConditionMet() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_EndConditionMet;
}

std::uint64_t BenchStatsInterpreter::GetNbFrames() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount;
}

std::uint64_t BenchStatsInterpreter::GetInvalidCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_InvalidCount;
}

std::uint64_t BenchStatsInterpreter::GetValidCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ValidCount;
}

// -1 when nothing was measured.
std::int64_t BenchStatsInterpreter::GetTimerMs() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount == 0 ? -1 : m_LastTimeMs - m_FirstTimeMs;
}

std::uint64_t BenchStatsInterpreter::GetDecodingFps() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_MeasuredCount == 0) {
        return kNoValue;
    }
    const std::uint64_t meanUs = m_DecodeTimes.Mean();
    if (meanUs > 0) {
        // The rate is the inverse of the mean time, truncated, e.g. a mean of 2000 us gives 500
        // fps.
        return static_cast<std::uint64_t>(1.0 / (static_cast<double>(meanUs) / 1000000.0));
    }
    // Every decode under a microsecond: the whole-microsecond mean is 0, so
    // the rate comes from the mean in nanoseconds (at least 1 ns).
    std::uint64_t meanNs = m_SumNs / m_MeasuredCount;
    meanNs = meanNs > 0 ? meanNs : 1;
    // E.g. 1,500 ns over 3 frames gives a 500 ns mean and 2,000,000 fps.
    return 1000000000ULL / meanNs;
}

std::uint64_t BenchStatsInterpreter::GetMeanDecodingTime() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount == 0 ? kNoValue : m_DecodeTimes.Mean();
}

std::uint64_t BenchStatsInterpreter::GetMinDecodingTime() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount == 0 ? kNoValue : m_MinUs;
}

std::uint64_t BenchStatsInterpreter::GetMaxDecodingTime() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount == 0 ? kNoValue : m_MaxUs;
}

std::uint64_t BenchStatsInterpreter::GetStandardDeviation() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MeasuredCount == 0 ? kNoValue : m_DecodeTimes.StandardDeviation();
}
