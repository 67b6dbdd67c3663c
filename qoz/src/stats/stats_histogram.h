// A fixed-size histogram of measurements (microseconds of frame durations and
// deltas): 1000 bins over the range seen so far, logarithmic for non-negative
// data and linear once a negative sample has been seen. It reports count,
// minimum, maximum, mean and 23 percentiles. No lock: one owner thread (the
// stats collector's) at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace QOZ {

class StatsHistogram {
  public:
    static constexpr std::size_t kBins = 1000;
    // Values below this are raised to it in logarithmic mode.
    static constexpr double kLogFloor = 0.01;
    static constexpr std::array<double, 23> kPercentiles = {0.1, 1,  5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                                                            55,  60, 65, 70, 75, 80, 85, 90, 95, 99, 99.9};

    struct Summary {
        std::uint64_t count = 0;
        double minimum = 0.0;
        double maximum = 0.0;
        double mean = 0.0;
        std::vector<std::pair<double, double>> percentiles;  // (percentile, value)
    };

    // Merges `sortedSamples` (ascending, finite) and writes the whole
    // histogram's summary into `summary`. An empty vector changes nothing,
    // the summary included.
    void AddSamples(const std::vector<double>& sortedSamples, Summary& summary);

    std::uint64_t Count() const { return m_Count; }
    // Empty before the first samples, then kBins ascending upper bin edges:
    // bin k holds the samples in (bound[k-1], bound[k]], bin 0 those <= bound[0].
    const std::vector<double>& Bounds() const { return m_Bounds; }
    const std::vector<std::uint64_t>& Counts() const { return m_Counts; }

  private:
    // Fills m_Bounds for the range [a, b]; in logarithmic mode raises the
    // histogram's minimum and maximum to kLogFloor.
    void BuildBounds(double a, double b);
    // Bins the samples into m_Counts with one forward cursor; returns their sum.
    double Bin(const std::vector<double>& sortedSamples);
    // Spreads the counts of the previous bins over the current ones in
    // proportion to how their ranges overlap.
    void Rebin(const std::vector<double>& oldBounds, const std::vector<std::uint64_t>& oldCounts);
    void Summarise(Summary& summary) const;

    std::uint64_t m_Count = 0;
    double m_Minimum = 0.0;
    double m_Mean = 0.0;
    double m_Maximum = 0.0;
    std::vector<double> m_Bounds;
    std::vector<std::uint64_t> m_Counts;
};

}  // namespace QOZ
