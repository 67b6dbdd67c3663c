// Running mean and spread of a series of samples (Welford's online update):
// constant time and no allocation per sample. Not synchronised: one owner.
#pragma once

#include <cstdint>

class RunningStatistics {
  public:
    void Push(double x);

    std::uint64_t Count() const { return static_cast<std::uint64_t>(m_Count); }
    // Each value truncated to an unsigned integer; 0 while there is no sample
    // (the sample forms also with a single sample).
    std::uint64_t Mean() const;
    std::uint64_t SumOfSquares() const;
    std::uint64_t Variance() const;
    std::uint64_t StandardDeviation() const;
    std::uint64_t SampleVariance() const;
    std::uint64_t SampleStandardDeviation() const;

  private:
    double m_Count = 0.0;
    double m_Mean = 0.0;
    double m_Sum = 0.0;
};
