// The video channel manager against the stand-in streamer: its state rules,
// and channel notifications arriving as engine events on the event loop.
#include <gtest/gtest.h>

#include <thread>

#include "events/kestro_event.h"
#include "events/manual_event_loop.h"
#include "network/tests/peer_process.h"
#include "video/video_chan_manager.h"

namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::vector<std::int32_t> notifications;
    std::vector<std::string> formats;
    void Handle(const KestroEvent& event) {
        if (const auto* video = std::get_if<KestroVideoEvents>(&event)) {
            if (const auto* notify = std::get_if<KestroVideoChannelNotifyEvent>(video)) {
                notifications.push_back(notify->notification);
            }
            if (const auto* format = std::get_if<KestroVideoChannelFormatChangedEvent>(video)) {
                formats.push_back(std::to_string(format->width) + "x" + std::to_string(format->height));
            }
        }
    }
};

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
    std::shared_ptr<QOZ::VideoChanManager> Make(std::uint16_t port, ChannelType transport) {
        QOZ::VideoChanManager::Endpoint endpoint{"127.0.0.1", port, transport, false, 3};
        return std::make_shared<QOZ::VideoChanManager>(endpoint, loop, queue, std::weak_ptr<QOZ::ChannelsObserver>{},
                                                       std::weak_ptr<Kestro::ChannelManager::Client>{}, 30.0f, 42,
                                                       std::vector<std::uint8_t>{1, 2, 3}, nullptr, nullptr, true);
    }
    // Runs the loop until `done` or the time limit.
    template <typename F>
    bool RunUntil(F&& done) {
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
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID) << "never started";
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);
    EXPECT_EQ(manager->RequestIFrame(), NETWORK_STATE_INVALID) << "still Starting";
    ASSERT_TRUE(RunUntil([&] {
        return std::count(recorder.notifications.begin(), recorder.notifications.end(), kVideoChannelStarted) > 0;
    }));
    manager->OnChannelStarted();
    ASSERT_TRUE(RunUntil([&] { return !recorder.formats.empty(); }));
    EXPECT_EQ(recorder.formats[0], "320x240");
    EXPECT_EQ(manager->RequestIFrame(), 0);
    bool found = false;
    peer.WaitForLine("IDR 0", &found);
    EXPECT_TRUE(found) << peer.Output();
    VideoNetworkMetrics metrics;
    EXPECT_EQ(manager->GetNetworkMetrics(&metrics), 0);
    EXPECT_EQ(metrics.kind, GetParam() == ChannelType::TCP ? 2 : 1);
    EXPECT_GT(metrics.video.receivedFrames, 0u);
    std::uint8_t vsync[24] = {};
    EXPECT_EQ(manager->SendVrVsync(vsync), 0);
    EXPECT_EQ(manager->Stop(), 0);
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID) << "the channel is gone";
    manager->OnChannelStopped();
    EXPECT_TRUE(manager->IsState(NetworkState::Stopped, false, ""));
}

INSTANTIATE_TEST_SUITE_P(Transports, VideoChanManagerTest, ::testing::Values(ChannelType::TCP, ChannelType::UDP),
                         [](const auto& info) { return info.param == ChannelType::TCP ? "Tcp" : "Udp"; });

}  // namespace
