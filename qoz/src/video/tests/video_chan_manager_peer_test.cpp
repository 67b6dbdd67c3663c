// The video channel manager against the stand-in streamer: its state rules,
// and channel notifications arriving as engine events on the event loop.
#include <gtest/gtest.h>

#include <thread>

#include "events/kestro_event.h"
#include "events/manual_event_loop.h"
#include "network/tests/peer_process.h"
#include "stats/channel_stats_report.h"
#include "stats/stats_collector.h"
#include "video/video_chan_manager.h"

namespace {

using namespace std::chrono_literals;

// Keeps the notification codes, format changes as "WxH" strings, and stats reports, filled as
// RunUntil drains the loop on the test thread.
struct Recorder {
    std::vector<std::int32_t> notifications;
    std::vector<std::string> formats;
    std::vector<std::shared_ptr<const QOZ::ChannelStatsReport>> reports;
    void Handle(const KestroEvent& event) {
        if (const auto* client = std::get_if<KestroClientEvents>(&event)) {
            if (const auto* stats = std::get_if<KestroClientChannelStatsEvent>(client)) {
                reports.push_back(stats->report);
            }
        }
        if (const auto* video = std::get_if<KestroVideoEvents>(&event)) {
            if (const auto* notify = std::get_if<KestroVideoChannelNotifyEvent>(video)) {
                notifications.push_back(notify->notification);
            }
            if (const auto* format = std::get_if<KestroVideoChannelFormatChangedEvent>(video)) {
                // For example, a width of 320 and a height of 240 give "320x240".
                formats.push_back(std::to_string(format->width) + "x" + std::to_string(format->height));
            }
        }
    }
};

// Encodes 20 frames of a 320x240 test pattern as raw H.264, with no B-frames and with access unit
// delimiters inserted, into the scratch dir, then returns the file's path.
std::string MakeStream(const PeerTest::ScratchDir& dir) {
    PeerTest::PeerProcess ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                  "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", "20", "-pix_fmt",
                                  "yuv420p", "-c:v", "libx264", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
                                  "-f", "h264", dir.File("s.h264")});
    ffmpeg.CloseStdin();
    ffmpeg.WaitForLine("\x01");
    return dir.File("s.h264");
}

class VideoChanManagerTest : public ::testing::TestWithParam<ChannelType> {
  protected:
    std::shared_ptr<QOZ::VideoChanManager> Make(std::uint16_t port, ChannelType transport,
                                                std::shared_ptr<QOZ::StatsCollector> collector = nullptr) {
        QOZ::VideoChanManager::Endpoint endpoint{"127.0.0.1", port, transport, false, 3};
        return std::make_shared<QOZ::VideoChanManager>(endpoint, loop, queue, std::weak_ptr<QOZ::ChannelsObserver>{},
                                                       std::weak_ptr<Kestro::ChannelManager::Client>{}, 30.0f, 42,
                                                       std::vector<std::uint8_t>{1, 2, 3}, nullptr, nullptr, true,
                                                       nullptr, std::move(collector));
    }
    // Runs the loop until `done` or the time limit.
    template <typename F>
    bool RunUntil(F&& done) {
        // Each pass drains the pending events first and then tests the condition, sleeping 5 ms
        // between passes. It gives up after 20 seconds and returns false.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            loop->RunPending();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<VideoFrameQueue> queue = std::make_shared<VideoFrameQueue>();
    Recorder recorder;
};

TEST_P(VideoChanManagerTest, StreamsAndReportsThroughEvents) {
    PeerTest::ScratchDir dir;
    const std::string stream = MakeStream(dir);
    const std::string transport = GetParam() == ChannelType::TCP ? "tcp" : "udp";
    PeerTest::PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("streamer/video_streamer.py"), "--transport",
                                transport, "--stream", stream, "--fps", "60"});
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.WaitForLine("PORT ")));
    loop->RegisterEventHandler([this](const KestroEvent& event) { recorder.Handle(event); });
    auto manager = Make(port, GetParam());
    // Stop before any Start finds no channel. A second Start, and an I-frame request while the
    // manager is still starting, are both refused with NETWORK_STATE_INVALID.
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID) << "never started";
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    EXPECT_EQ(manager->RequestIFrame(), NETWORK_STATE_INVALID) << "still Starting";
    // Waits for kVideoChannelStarted and only then calls OnChannelStarted, as the session would;
    // requests are accepted only after that call.
    ASSERT_TRUE(RunUntil([&] {
        return std::count(recorder.notifications.begin(), recorder.notifications.end(), kVideoChannelStarted) > 0;
    }));
    manager->OnChannelStarted();
    // The first format event has to report the encoded stream's 320x240.
    ASSERT_TRUE(RunUntil([&] { return !recorder.formats.empty(); }));
    EXPECT_EQ(recorder.formats[0], "320x240");
    EXPECT_EQ(manager->RequestIFrame(), 0);
    bool found = false;
    // The streamer prints "IDR 0" when the I-frame request reaches it. found tells whether that
    // line appeared.
    peer.WaitForLine("IDR 0", &found);
    EXPECT_TRUE(found) << peer.Output();
    VideoNetworkMetrics metrics;
    EXPECT_EQ(manager->GetNetworkMetrics(&metrics), 0);
    // The metrics kind tells the transports apart: 2 for TCP and 1 for UDP.
    EXPECT_EQ(metrics.kind, GetParam() == ChannelType::TCP ? 2 : 1);
    EXPECT_GT(metrics.video.receivedFrames, 0u);
    std::uint8_t vsync[24] = {};
    EXPECT_EQ(manager->SendVrVsync(vsync), 0);
    EXPECT_EQ(manager->Stop(), 0);
    // Stop releases the channel, so a second Stop finds none. OnChannelStopped then completes the
    // move to Stopped.
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID) << "the channel is gone";
    manager->OnChannelStopped();
    EXPECT_TRUE(manager->IsState(NetworkState::Stopped, false, ""));
}

TEST_P(VideoChanManagerTest, FrameRecordsReachTheCollectorAsTheTransportsReport) {
    PeerTest::ScratchDir dir;
    const std::string stream = MakeStream(dir);
    const bool tcp = GetParam() == ChannelType::TCP;
    PeerTest::PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("streamer/video_streamer.py"), "--transport",
                                tcp ? "tcp" : "udp", "--stream", stream, "--fps", "60"});
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.WaitForLine("PORT ")));
    loop->RegisterEventHandler([this](const KestroEvent& event) { recorder.Handle(event); });
    QOZ::StatsCollector::Options options;
    options.manualTick = true;
    // With manualTick set, the collector emits reports only when the test calls tick.
    auto collector = std::make_shared<QOZ::StatsCollector>(options);
    ASSERT_EQ(collector->start(), 0);
    auto manager = Make(port, GetParam(), collector);
    ASSERT_EQ(manager->Start(), 0);
    // A frame's record is committed when the frame is done with: here when
    // the test drops what the channel queued.
    ASSERT_TRUE(RunUntil([&] { return queue->size() >= 5; }));
    // Dropping the queued frames commits the records of at least five frames before the tick.
    queue->clear();
    collector->tick();
    // The first report is the session report, and the second is a period report.
    ASSERT_TRUE(RunUntil([&] { return recorder.reports.size() >= 2; }));
    const auto& session = *recorder.reports[0];
    EXPECT_EQ(session.name, "video");
    EXPECT_EQ(session.kind, QOZ::ChannelStatsReport::kSession);
    // Only UDP adds a decrypt stage, between reception and decode.
    EXPECT_EQ(session.histogramNames,
              tcp ? std::vector<std::string>({"reception", "decode", "overall"})
                  : std::vector<std::string>({"reception", "decrypt", "decode", "overall"}));
    // There is one summary per histogram name, in the same order, so front() is reception and
    // back() is overall.
    ASSERT_EQ(session.summaries.size(), session.histogramNames.size());
    EXPECT_GE(session.summaries.front().count, 5u);  // reception
    EXPECT_GE(session.summaries.back().count, 5u);   // overall
    EXPECT_EQ(recorder.reports[1]->kind, QOZ::ChannelStatsReport::kPeriod);
    EXPECT_EQ(manager->Stop(), 0);
    manager->OnChannelStopped();
    collector->stop();
}

TEST_P(VideoChanManagerTest, WithoutACollectorTheStreamRunsWithoutStatistics) {
    PeerTest::ScratchDir dir;
    const std::string stream = MakeStream(dir);
    PeerTest::PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("streamer/video_streamer.py"), "--transport",
                                GetParam() == ChannelType::TCP ? "tcp" : "udp", "--stream", stream, "--fps", "60"});
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.WaitForLine("PORT ")));
    loop->RegisterEventHandler([this](const KestroEvent& event) { recorder.Handle(event); });
    auto manager = Make(port, GetParam());
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(RunUntil([&] { return queue->size() >= 2; }));
    queue->clear();
    // No collector was given, so even after frames are queued and dropped no report event is ever
    // posted.
    EXPECT_TRUE(recorder.reports.empty());
    EXPECT_EQ(manager->Stop(), 0);
    manager->OnChannelStopped();
}

// Runs every test once per transport, with the suffix Tcp or Udp on its name.
INSTANTIATE_TEST_SUITE_P(Transports, VideoChanManagerTest, ::testing::Values(ChannelType::TCP, ChannelType::UDP),
                         [](const auto& info) { return info.param == ChannelType::TCP ? "Tcp" : "Udp"; });

}  // namespace
