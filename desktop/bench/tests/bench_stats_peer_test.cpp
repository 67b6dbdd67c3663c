/*
 * Checks RunningStatistics against Python's statistics module on 10,000 random integer samples.
 * The samples are written to a temporary file and piped into /usr/bin/python3 through popen, which
 * must exist for the test to pass.
 */
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "bench/running_statistics.h"
#include "testing/temp_dir.h"

namespace {

// Python's statistics.pstdev is the reference for the population deviation.
TEST(BenchStats, DeviationOfManySamplesMatchesPython) {
    // A fixed seed makes every run push the same samples.
    std::mt19937_64 random(20261218);
    std::uniform_int_distribution<std::uint64_t> spread(500, 40'000);
    RunningStatistics running;
    std::string values;
    for (int i = 0; i < 10'000; ++i) {
        const std::uint64_t x = spread(random);
        running.Push(static_cast<double>(x));
        values += std::to_string(x) + "\n";
    }
    const std::string script =
        "import statistics,sys; v=[int(l) for l in sys.stdin if l.strip()]; "
        "print(int(statistics.pstdev(v)), int(statistics.mean(v)), int(statistics.stdev(v)))";
    KestroTest::TempDir dir("kestro-bench-stats");
    const std::string input = dir.File("samples.txt");
    FILE* file = std::fopen(input.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(values.c_str(), file);
    std::fclose(file);
    FILE* python = popen(("/usr/bin/python3 -c \"" + script + "\" < " + input).c_str(), "r");
    ASSERT_NE(python, nullptr);
    unsigned long long pstdev = 0, mean = 0, stdev = 0;
    ASSERT_EQ(std::fscanf(python, "%llu %llu %llu", &pstdev, &mean, &stdev), 3);
    // A nonzero exit status fails the test even when all three numbers were read.
    EXPECT_EQ(pclose(python), 0);
    EXPECT_EQ(running.StandardDeviation(), pstdev);
    EXPECT_EQ(running.Mean(), mean);
    EXPECT_EQ(running.SampleStandardDeviation(), stdev);
}

}  // namespace
