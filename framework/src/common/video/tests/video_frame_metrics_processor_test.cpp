/*
 * Checks VideoFrameMetricsProcessor on an injected clock. It reports at once on the first frame
 * and after Reset, and otherwise only once a full second has passed, with the average and frame
 * count of that second.
 */
#include <gtest/gtest.h>

#include "video/src/video_frame_metrics_processor.h"

namespace {

class Recorder : public VideoFrameMetricsProcessor {
  public:
    void ReportMetrics(std::uint64_t average, std::int64_t fps) override { reports.push_back({average, fps}); }
    std::vector<std::pair<std::uint64_t, std::int64_t>> reports;
};

TEST(VideoFrameMetricsProcessorTest, ReportsOncePerSecond) {
    Recorder recorder;
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    recorder.SetMetricsClock([&] { return now; });
    recorder.AddFrame(9);  // the first call always reports
    ASSERT_EQ(recorder.reports.size(), 1u);
    for (int i = 1; i <= 30; ++i) {
        // 1000000 / 30 is 33333 us, and 30 steps give 999990 us. The extra 10 us on step 30 makes
        // exactly one second, so only that step reports.
        now += std::chrono::microseconds(1000000 / 30) + (i == 30 ? std::chrono::microseconds(10) : std::chrono::microseconds(0));
        recorder.AddFrame(4);
        EXPECT_EQ(recorder.reports.size(), i < 30 ? 1u : 2u) << i;
    }
    // The second report covers the thirty frames of size 4 after the first report, not the 9.
    EXPECT_EQ(recorder.reports.back(), (std::pair<std::uint64_t, std::int64_t>{4, 30}));
    recorder.Reset();
    recorder.AddFrame(7);
    // After Reset, the next frame reports at once, as the first call did.
    EXPECT_EQ(recorder.reports.size(), 3u);
}

TEST(VideoFrameMetricsProcessorTest, NoHighPowerGpuHere) { EXPECT_FALSE(HasHighPowerGPU()); }

}  // namespace
