// The stats consumers' hot spots beside plain references of the same work:
// - StatsHistogram::AddSamples on one tick's sorted samples (26,000: 180 s at
//   144 fps; and 10^6) against a sort-free read of the 23 order statistics
//   (the reference's samples are sorted once, outside the loop);
// - a consumer's whole tick (one sort, two AddSamples) against std::sort plus
//   the 23 order statistics of the same unsorted samples;
// - per frame: createStats and the commit through the video consumer's sink
//   against make_unique + push_back of a record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "stats/stats_consumers.h"
#include "stats/stats_histogram.h"

namespace {

std::vector<double> Samples(std::size_t n) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> dist(9.0, 0.6);
    std::vector<double> v(n);
    for (auto& s : v) s = dist(rng);
    return v;
}

double OrderStatistics(const std::vector<double>& sorted) {
    double sum = 0;
    for (double p : QOZ::StatsHistogram::kPercentiles) {
        auto rank = static_cast<std::size_t>(static_cast<double>(sorted.size()) * p / 100.0);
        sum += sorted[std::min(rank, sorted.size() - 1)];
    }
    return sum;
}

void BM_AddSamples(benchmark::State& state) {
    std::vector<double> samples = Samples(static_cast<std::size_t>(state.range(0)));
    std::sort(samples.begin(), samples.end());
    for (auto _ : state) {
        QOZ::StatsHistogram histogram;
        QOZ::StatsHistogram::Summary summary;
        histogram.AddSamples(samples, summary);
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddSamples)->Arg(26000)->Arg(1000000);

void BM_ReferenceSortPercentiles(benchmark::State& state) {
    const std::vector<double> samples = Samples(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<double> copy = samples;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(OrderStatistics(copy));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceSortPercentiles)->Arg(26000)->Arg(1000000);

// One tick of a consumer: sort once, feed the session and the period histograms.
void BM_ConsumerTick(benchmark::State& state) {
    const std::vector<double> samples = Samples(static_cast<std::size_t>(state.range(0)));
    QOZ::StatsHistogram session;
    for (auto _ : state) {
        std::vector<double> copy = samples;
        std::sort(copy.begin(), copy.end());
        QOZ::StatsHistogram period;
        QOZ::StatsHistogram::Summary a;
        QOZ::StatsHistogram::Summary b;
        session.AddSamples(copy, a);
        period.AddSamples(copy, b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConsumerTick)->Arg(26000)->Arg(1000000);

void BM_CreateAndCommit(benchmark::State& state) {
    QOZ::VideoUdpStatsConsumer consumer(1, nullptr, 144.0f);
    std::size_t n = 0;
    for (auto _ : state) {
        std::unique_ptr<StatsBase> record = consumer.createStats();
        CommitStats(record);
        if (++n % 26000 == 0) {
            state.PauseTiming();
            consumer.consumeStats();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_CreateAndCommit);

void BM_ReferenceMakeUniquePushBack(benchmark::State& state) {
    std::vector<std::unique_ptr<QOZ::VideoUdpFrameStats>> records;
    for (auto _ : state) {
        records.push_back(std::make_unique<QOZ::VideoUdpFrameStats>());
        if (records.size() == 26000) {
            state.PauseTiming();
            records.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ReferenceMakeUniquePushBack);

}  // namespace

