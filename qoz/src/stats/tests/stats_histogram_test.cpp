/*
 * Checks StatsHistogram against exact figures and against hand-worked edge cases. RunReference
 * writes each call's samples to a temporary file, separated by blank lines, and runs an external
 * Python script on it. It reads back one line per call holding count, mean and order statistics
 * lined up with kPercentiles. Distributions builds seeded random and fixed sample sets, some fed
 * in several calls so the histogram must rebuild its bins, rebin its counts and switch to linear
 * bins. The main test accepts a percentile up to two bins below or one above the exact value's
 * bin. The other tests pin the floor, single-sample, maximum, interpolation and negative-sample
 * cases.
 */
#include "stats/stats_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using QOZ::StatsHistogram;

struct Reference {
    std::uint64_t count = 0;
    double mean = 0.0;
    std::vector<double> orderStatistics;
};

// Runs the Python reference over every call's samples; one line per call.
std::vector<Reference> RunReference(const std::vector<std::vector<double>>& calls) {
    KestroTest::TempDir dir("kestro-histogram");
    const std::string input = dir.File("samples.txt");
    const std::string output = dir.File("reference.txt");
    {
        std::ofstream out(input);
        // Seventeen significant digits round-trip a double exactly, so the reference sees the same
        // samples.
        out.precision(17);
        for (const auto& call : calls) {
            for (double s : call) out << s << "\n";
            // The blank line ends one call's samples; the reference answers with one line per
            // call.
            out << "\n";
        }
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + KESTRO_HISTOGRAM_REFERENCE + " '" + input + "' > '" + output + "'";
    // A nonzero status means the script failed or could not run.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Reference> result;
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Reference r;
        // The first two fields are count and mean; every later number is an order statistic.
        fields >> r.count >> r.mean;
        double v;
        while (fields >> v) r.orderStatistics.push_back(v);
        result.push_back(r);
    }
    return result;
}

// The index of the bin holding `value`: bin k is (bound[k-1], bound[k]].
std::size_t BinOf(const std::vector<double>& bounds, double value) {
    // lower_bound finds the first bound not below the value, which is the bin whose range
    // (bound[k-1], bound[k]] contains it.
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
}

struct Distribution {
    const char* name;
    std::vector<std::vector<double>> calls;  // each sorted
};

std::vector<double> Sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<Distribution> Distributions() {
    // The fixed seed draws the same samples on every run, so any failure can be reproduced.
    std::mt19937_64 rng(20261217);
    auto draw = [&](auto dist, int n) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) v.push_back(dist(rng));
        return Sorted(v);
    };
    std::vector<Distribution> all;
    all.push_back({"lognormal", {draw(std::lognormal_distribution<double>(9.0, 0.6), 26000)}});
    all.push_back({"uniform", {draw(std::uniform_real_distribution<double>(1000.0, 40000.0), 5000)}});
    all.push_back({"negatives", {draw(std::normal_distribution<double>(0.0, 2000.0), 4000)}});
    all.push_back({"one value", {{16666.0}}});
    all.push_back({"ten values", {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}});
    all.push_back({"merges",
                   {draw(std::lognormal_distribution<double>(8.0, 0.3), 3000),
                    draw(std::lognormal_distribution<double>(10.0, 0.5), 3000),
                    draw(std::uniform_real_distribution<double>(1.0, 50.0), 500)}});
    // The second call brings negative samples, so this merge rebuilds the bins as linear and
    // rebins the earlier counts.
    all.push_back({"merge to negative",
                   {draw(std::uniform_real_distribution<double>(100.0, 5000.0), 2000),
                    draw(std::uniform_real_distribution<double>(-3000.0, 1000.0), 2000)}});
    return all;
}

TEST(StatsHistogramTest, AgreesWithTheExactFiguresWithinOneBin) {
    for (const Distribution& d : Distributions()) {
        SCOPED_TRACE(d.name);
        std::vector<Reference> reference = RunReference(d.calls);
        ASSERT_EQ(reference.size(), d.calls.size());
        StatsHistogram histogram;
        for (std::size_t c = 0; c < d.calls.size(); ++c) {
            SCOPED_TRACE("call " + std::to_string(c));
            StatsHistogram::Summary summary;
            histogram.AddSamples(d.calls[c], summary);
            const Reference& exact = reference[c];
            EXPECT_EQ(summary.count, exact.count);
            // A merge sums in another order than the reference does.
            EXPECT_NEAR(summary.mean, exact.mean, c == 0 ? 1e-9 : 0.0100001);
            ASSERT_EQ(summary.percentiles.size(), StatsHistogram::kPercentiles.size());
            const auto& bounds = histogram.Bounds();
            for (std::size_t p = 0; p < summary.percentiles.size(); ++p) {
                SCOPED_TRACE("P" + std::to_string(StatsHistogram::kPercentiles[p]));
                EXPECT_EQ(summary.percentiles[p].first, StatsHistogram::kPercentiles[p]);
                // The reported value lies in the exact value's bin or a neighbour.
                std::size_t bin = BinOf(bounds, exact.orderStatistics[p]);
                // Two bins below the exact bin, clamped at 0, plus one bin above define the window
                // that is accepted.
                double lo = bounds[bin >= 2 ? bin - 2 : 0];
                double hi = bounds[std::min(bin + 1, bounds.size() - 1)];
                // The 0.01 slack covers the truncation to two decimals that the summary applies to
                // every value.
                EXPECT_GE(summary.percentiles[p].second, std::floor(lo * 100) / 100 - 0.01);
                EXPECT_LE(summary.percentiles[p].second, hi);
            }
            std::uint64_t binned = 0;
            for (auto n : histogram.Counts()) binned += n;
            // Rebinning hands out every old count, including rounding remainders, so the bins must
            // sum to the count.
            EXPECT_EQ(binned, summary.count) << "every sample stays in a bin";
        }
    }
}

TEST(StatsHistogramTest, EmptyCallChangesNothing) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({}, summary);
    EXPECT_EQ(summary.count, 0u);
    // An empty first call leaves the summary untouched and builds no bounds.
    EXPECT_TRUE(summary.percentiles.empty());
    EXPECT_TRUE(histogram.Bounds().empty());
    histogram.AddSamples({5.0}, summary);
    // A copy is taken so the second empty call can be compared against it.
    StatsHistogram::Summary untouched = summary;
    histogram.AddSamples({}, summary);
    EXPECT_EQ(summary.count, untouched.count);
    EXPECT_EQ(summary.percentiles, untouched.percentiles);
}

TEST(StatsHistogramTest, SmallValuesAreRaisedToTheLogFloor) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({0.0, 0.001, 0.005}, summary);
    // All three samples lie below kLogFloor, so both the minimum and the maximum are raised to
    // 0.01.
    EXPECT_EQ(summary.minimum, 0.01);
    EXPECT_EQ(summary.maximum, 0.01);
    EXPECT_EQ(summary.count, 3u);
}

TEST(StatsHistogramTest, OneSampleReportsItEverywhere) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({1234.5678}, summary);
    EXPECT_EQ(summary.count, 1u);
    // 1234.5678 times 100 floors to 123456, so the value is reported as 1234.56.
    EXPECT_EQ(summary.minimum, 1234.56);
    EXPECT_EQ(summary.maximum, 1234.56);
    EXPECT_EQ(summary.mean, 1234.56);
    for (const auto& [p, value] : summary.percentiles) {
        // With one sample, every bound equals that sample, so each percentile's interpolation
        // edges coincide and it reports the sample.
        EXPECT_EQ(value, 1234.56) << p;
    }
}

// The largest sample falls into the last bin and counts in the mean, however
// the repeated multiplication rounds.
TEST(StatsHistogramTest, TheMaximumIsBinnedAndSummed) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    std::vector<double> samples;
    // Values of 0.37·i² spread the samples over many logarithmic bins, and repeated multiplication
    // of the ratio builds up rounding.
    for (int i = 1; i <= 999; ++i) samples.push_back(0.37 * i * i);
    samples.push_back(987654.321);
    histogram.AddSamples(samples, summary);
    // The last bound is set to the maximum exactly, not to the accumulated product.
    EXPECT_EQ(histogram.Bounds().back(), 987654.321);
    EXPECT_EQ(histogram.Counts().back(), 1u);
    double sum = 0;
    for (double s : samples) sum += s;
    // Bin sums the samples in the same ascending order as this loop, so the two means match
    // exactly.
    EXPECT_EQ(summary.mean, std::floor(sum / samples.size() * 100) / 100);
}

// Bin i holds (bound[i-1], bound[i]]: a percentile is interpolated between
// those two edges, never above the bin's upper edge.
TEST(StatsHistogramTest, PercentileInterpolatesOverItsOwnBin) {
    // Ten samples, the first nine at 1 and the last at 1000: bins are
    // logarithmic from 1 to 1000, so every percentile below 90 lies in bin 0
    // and reports 1, and P99.9 (target 9) lies in bin 0 too.
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({1, 1, 1, 1, 1, 1, 1, 1, 1, 1000}, summary);
    for (const auto& [p, value] : summary.percentiles) {
        EXPECT_EQ(value, 1.0) << p;
    }
    // 100 samples spread one per bin-ish from 10 to 1000: P50 (target 50)
    // lands in the bin holding the 50th sample and stays at or below it.
    StatsHistogram spread;
    std::vector<double> samples;
    for (int i = 1; i <= 100; ++i) samples.push_back(10.0 * i);
    spread.AddSamples(samples, summary);
    // Index 11 of kPercentiles is P50.
    double p50 = summary.percentiles[11].second;
    std::size_t bin = BinOf(spread.Bounds(), 500.0);
    EXPECT_LE(p50, spread.Bounds()[bin]);
    EXPECT_GT(p50, spread.Bounds()[bin - 1] - 0.01);
    // The percentile must not reach the next bin's upper edge.
    EXPECT_LT(p50, spread.Bounds()[bin + 1]) << "one bin high";
}

TEST(StatsHistogramTest, TenSamplesUseTheFirstBoundForTinyPercentiles) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, summary);
    // P0.1 gives target 0 (10 × 0.1 / 100 floors to 0); bin 0 holds the sample 10, and m = 1
    // selects its lower edge, bound[0] = 10.
    EXPECT_EQ(summary.percentiles[0].second, 10.0);  // P0.1
    EXPECT_EQ(summary.percentiles[1].second, 10.0);  // P1
    // P99.9: target 9, the ninth sample's bin.
    std::size_t bin = BinOf(histogram.Bounds(), 90.0);
    EXPECT_LE(summary.percentiles.back().second, histogram.Bounds()[bin]);
    EXPECT_GT(summary.percentiles.back().second, histogram.Bounds()[bin - 1] - 0.01);
}

TEST(StatsHistogramTest, NegativeSampleSwitchesToLinearBinsKeepingCounts) {
    StatsHistogram histogram;
    StatsHistogram::Summary summary;
    histogram.AddSamples({10, 20, 30}, summary);
    // The negative sample rebuilds the bounds linearly from -5 up to the old maximum 30 and rebins
    // the three earlier counts.
    histogram.AddSamples({-5}, summary);
    const auto& bounds = histogram.Bounds();
    EXPECT_EQ(bounds.front(), -5.0);
    EXPECT_EQ(bounds.back(), 30.0);
    // Equal steps at both ends of the range show that the bins are linear.
    EXPECT_NEAR(bounds[1] - bounds[0], bounds[500] - bounds[499], 1e-9);
    EXPECT_EQ(summary.count, 4u);
    EXPECT_EQ(summary.minimum, -5.0);
    // (10 + 20 + 30 - 5) / 4 = 13.75; the mean survives the merge exactly.
    EXPECT_EQ(summary.mean, 13.75);
}

}  // namespace
