/*
 * Keeps Welford's running count, mean and sum of squared deviations as doubles. Each getter
 * derives its value from these, truncates it to an unsigned integer and returns 0 when there are
 * too few samples.
 */
#include "bench/running_statistics.h"

#include <cmath>

namespace {

std::uint64_t Truncate(double value) {
    // Negative values, zero and NaN all fail `value > 0.0`, so they come out as 0 rather than
    // going through an out-of-range cast.
    if (!(value > 0.0)) {
        return 0;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void RunningStatistics::Push(double x) {
    m_Count += 1.0;
    const double delta = x - m_Mean;
    m_Mean += delta / m_Count;
    // Uses the mean from before and after the update: pushing 2 then 4 gives delta 2, the mean
    // becomes 3 and the sum grows by (4 - 3) * 2 = 2.
    m_Sum += (x - m_Mean) * delta;
}

std::uint64_t RunningStatistics::Mean() const { return Truncate(m_Mean); }

std::uint64_t RunningStatistics::SumOfSquares() const { return Truncate(m_Sum); }

std::uint64_t RunningStatistics::Variance() const { return m_Count > 0.0 ? Truncate(m_Sum / m_Count) : 0; }

std::uint64_t RunningStatistics::StandardDeviation() const {
    return m_Count > 0.0 ? Truncate(std::sqrt(m_Sum / m_Count)) : 0;
}

std::uint64_t RunningStatistics::SampleVariance() const {
    // Divides by n - 1, so it needs two samples; with one it returns 0.
    return m_Count > 1.0 ? Truncate(m_Sum / (m_Count - 1.0)) : 0;
}

std::uint64_t RunningStatistics::SampleStandardDeviation() const {
    return m_Count > 1.0 ? Truncate(std::sqrt(m_Sum / (m_Count - 1.0))) : 0;
}

