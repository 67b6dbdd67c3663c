#include "stats/stats_histogram.h"

#include <algorithm>
#include <cmath>

namespace QOZ {

namespace {

double FloorTwoDecimals(double x) {
    return std::floor(x * 100.0) / 100.0;
}

}  // namespace

void StatsHistogram::BuildBounds(double a, double b) {
    m_Bounds.assign(kBins, 0.0);
    if (a < 0) {
        const double step = (b - a) / static_cast<double>(kBins - 1);
        double bound = a;
        for (std::size_t k = 0; k < kBins; ++k) {
            m_Bounds[k] = bound;
            bound += step;
        }
    } else {
        a = std::max(a, kLogFloor);
        b = std::max(b, kLogFloor);
        m_Minimum = a;
        m_Maximum = b;
        const double ratio = std::pow(10.0, (std::log10(b) - std::log10(a)) / static_cast<double>(kBins - 1));
        double power = 1.0;
        for (std::size_t k = 0; k < kBins; ++k) {
            m_Bounds[k] = a * power;
            power *= ratio;
        }
    }
    // Accumulated steps drift below the maximum: the largest sample must
    // still fall into the last bin.
    m_Bounds[kBins - 1] = b;
    m_Counts.assign(kBins, 0);
}

double StatsHistogram::Bin(const std::vector<double>& sortedSamples) {
    double sum = 0.0;
    std::size_t cursor = 0;
    for (double s : sortedSamples) {
        while (s > m_Bounds[cursor]) {
            if (++cursor == kBins) {
                return sum;
            }
        }
        ++m_Counts[cursor];
        sum += s;
    }
    return sum;
}

void StatsHistogram::Rebin(const std::vector<double>& oldBounds, const std::vector<std::uint64_t>& oldCounts) {
    std::size_t j = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
        const std::uint64_t count = oldCounts[k];
        if (count == 0) {
            continue;
        }
        const double hi = oldBounds[k];
        const double lo = k == 0 ? hi : oldBounds[k - 1];
        if (hi <= lo) {
            // A bin without width: everything lands where hi does.
            while (j < kBins - 1 && hi > m_Bounds[j]) {
                ++j;
            }
            m_Counts[j] += count;
            continue;
        }
        // The first new bin that reaches into (lo, hi].
        while (j < kBins - 1 && m_Bounds[j] <= lo) {
            ++j;
        }
        // Walk the new bins overlapping (lo, hi], giving each its share of
        // the old count; the rounding remainder goes to the last one, so no
        // sample is lost.
        std::uint64_t given = 0;
        std::size_t n = j;
        for (;;) {
            if (n == kBins - 1 || m_Bounds[n] >= hi) {
                m_Counts[n] += count - given;
                break;
            }
            const double covered = (m_Bounds[n] - lo) / (hi - lo);
            const auto upTo = static_cast<std::uint64_t>(static_cast<double>(count) * covered);
            if (upTo > given) {
                m_Counts[n] += upTo - given;
                given = upTo;
            }
            ++n;
        }
        // The next old bin starts at hi: its first new bin is at or after n.
        j = n;
    }
}

void StatsHistogram::AddSamples(const std::vector<double>& sortedSamples, Summary& summary) {
    if (sortedSamples.empty()) {
        return;
    }
    if (m_Bounds.empty()) {
        m_Count = sortedSamples.size();
        m_Minimum = sortedSamples.front();
        m_Maximum = sortedSamples.back();
        BuildBounds(m_Minimum, m_Maximum);
        m_Mean = Bin(sortedSamples) / static_cast<double>(m_Count);
    } else {
        std::vector<double> oldBounds = std::move(m_Bounds);
        std::vector<std::uint64_t> oldCounts = std::move(m_Counts);
        m_Minimum = std::min(m_Minimum, sortedSamples.front());
        m_Maximum = std::max(m_Maximum, sortedSamples.back());
        BuildBounds(m_Minimum, m_Maximum);
        double sum = static_cast<double>(m_Count) * m_Mean;
        sum += Bin(sortedSamples);
        m_Count += sortedSamples.size();
        m_Mean = sum / static_cast<double>(m_Count);
        Rebin(oldBounds, oldCounts);
    }
    Summarise(summary);
}

void StatsHistogram::Summarise(Summary& summary) const {
    summary.count = m_Count;
    summary.minimum = FloorTwoDecimals(m_Minimum);
    summary.maximum = FloorTwoDecimals(m_Maximum);
    summary.mean = FloorTwoDecimals(m_Mean);
    summary.percentiles.clear();
    summary.percentiles.reserve(kPercentiles.size());
    std::size_t i = 0;
    std::uint64_t within = m_Counts[0];  // samples in bins 0..i
    std::uint64_t before = 0;            // samples in bins before i
    for (double p : kPercentiles) {
        const auto target = static_cast<std::uint64_t>(static_cast<double>(m_Count) * p / 100.0);
        while (within < target && i < kBins - 1) {
            ++i;
            before = within;
            within += m_Counts[i];
        }
        // Bin i holds (bound[i-1], bound[i]]: interpolate between its own edges.
        const double hi = m_Bounds[i];
        const double lo = i == 0 ? m_Bounds[0] : m_Bounds[i - 1];
        double value = hi;
        if (within > before) {
            const double m = static_cast<double>(within - std::min(target, within)) /
                             static_cast<double>(within - before);
            value = m * lo + (1.0 - m) * hi;
        }
        summary.percentiles.emplace_back(p, FloorTwoDecimals(value));
    }
}

}  // namespace QOZ
