// The audio-out channel's play logic: header first, data decoded, mute
// phases skipped, header requests, and the report after repeated refusals.
#include <gtest/gtest.h>

#include "audio/src/audio_out_channel.h"
#include "audio_test_support.h"
#include "testing/log_capture.h"

namespace {

using AudioTest::Bytes;

// Player whose init and start results the tests set; it counts write calls and the frames passed
// to them.
class CountingPlayer : public AudioPlayer {
  public:
    int init(const AudioFormat& /*format*/) override { return initResult; }
    int start() override { return startResult; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    int write(const std::uint8_t* /*data*/, std::size_t frames) override {
        ++writes;
        framesWritten += frames;
        return 0;
    }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }
    int initResult = 0;
    int startResult = 0;
    int writes = 0;
    std::size_t framesWritten = 0;
};

// The channel without a transport: what it would send is kept.
class TestChannel : public AudioOutChannel {
  public:
    using AudioOutChannel::AudioOutChannel;
    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t* data, std::uint32_t length) override {
        sent.insert(sent.end(), data, data + length);
        return true;
    }
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override {
        sent.insert(sent.end(), data, data + length);
        return true;
    }
    void OnDataReceived(std::uint8_t* /*data*/, std::size_t /*length*/) override {}
    Bytes sent;
};

Bytes PcmHeader() { return {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0}; }

// Builds a version 2 TCP frame of the given kind through the shared helper.
std::unique_ptr<AudioFrame> Frame(std::int16_t kind, const Bytes& payload = {}) {
    return AudioTest::TcpFrameOf(AudioTest::Body(kind, payload));
}

// A version 1 header carries no kind, so the channel sees it as 'Unknown'.
std::unique_ptr<AudioFrame> V1Frame() { return AudioTest::TcpFrameOf({0x01, 0, 0, 0, 0}); }

struct Fixture {
    // The pipeline is given a null first argument and the counting player; every notification the
    // channel raises is recorded in order.
    Fixture() {
        player = std::make_shared<CountingPlayer>();
        pipeline = std::make_shared<AudioPipeline>(nullptr, player);
        channel = std::make_unique<TestChannel>(
            [this](AudioOutChannelNotification n) { notifications.push_back(n); }, pipeline);
    }
    std::shared_ptr<CountingPlayer> player;
    std::shared_ptr<AudioPipeline> pipeline;
    std::unique_ptr<TestChannel> channel;
    std::vector<AudioOutChannelNotification> notifications;
};

TEST(AudioOutChannelTest, DataBeforeHeaderAsksForIt) {
    Fixture f;
    f.channel->play(Frame(kAudioFrameData, Bytes(8)));
    // A data frame before any header makes the channel send the one-byte request 0x47 while still
    // counting the frame as received.
    EXPECT_EQ(f.channel->sent, Bytes{0x47});
    EXPECT_EQ(f.channel->GetReceivedFrames(), 1u);
    EXPECT_EQ(f.channel->GetPlayState(), AudioOutChannel::kWaitingForHeader);
    f.channel->play(Frame(kAudioFrameHeader, PcmHeader()));
    EXPECT_EQ(f.channel->GetPlayState(), AudioOutChannel::kPlaying);
    // An accepted header switches to playing and sends no further request.
    EXPECT_EQ(f.channel->sent, Bytes{0x47});
}

TEST(AudioOutChannelTest, MutePhasesSkipTheResumingFrame) {
    Fixture f;
    f.channel->play(Frame(kAudioFrameHeader, PcmHeader()));
    f.channel->play(Frame(kAudioFrameData, Bytes(8)));
    // A mute frame enters the muted state. While muted, headers are ignored, and the first data
    // frame ends the mute without being played.
    f.channel->play(Frame(kAudioFrameMute));
    EXPECT_EQ(f.channel->GetPlayState(), AudioOutChannel::kMuted);
    f.channel->play(Frame(kAudioFrameHeader, PcmHeader()));  // ignored while muted
    f.channel->play(Frame(kAudioFrameData, Bytes(8)));        // resumes, not played
    f.channel->play(Frame(kAudioFrameData, Bytes(8)));
    EXPECT_EQ(f.player->writes, 2);
    // Only the data frames before the mute and after the resume are written: two writes with 2
    // frames each from the 8-byte payloads. All six frames still count as received.
    EXPECT_EQ(f.player->framesWritten, 4u);
    EXPECT_EQ(f.channel->GetReceivedFrames(), 6u);
}

TEST(AudioOutChannelTest, UnexpectedKindsWhilePlayingAreLogged) {
    // The '?\?\?' escape keeps the three question marks from forming a trigraph.
    const std::vector<std::pair<std::function<std::unique_ptr<AudioFrame>()>, std::string>> cases = {
        {[] { return Frame(kAudioFrameHeader, PcmHeader()); }, "Expecting audio data but got 'Header'"},
        {[] { return V1Frame(); }, "Expecting audio data but got 'Unknown'"},
        {[] { return Frame(7); }, "Expecting audio data but got '?\?\?'"},
    };
    for (const auto& [make, text] : cases) {
        Fixture f;
        f.channel->play(Frame(kAudioFrameHeader, PcmHeader()));
        const std::string log = KestroTest::CaptureLog([&] { f.channel->play(make()); });
        EXPECT_TRUE(KestroTest::Contains(log, text)) << log;
        // An unexpected kind is logged, does not change the playing state, and writes nothing.
        EXPECT_EQ(f.channel->GetPlayState(), AudioOutChannel::kPlaying);
        EXPECT_EQ(f.player->writes, 0);
    }
}

TEST(AudioOutChannelTest, PausedFramesAreNeitherCountedNorPlayed) {
    Fixture f;
    f.channel->play(Frame(kAudioFrameHeader, PcmHeader()));
    f.channel->setPaused(true);
    f.channel->play(Frame(kAudioFrameData, Bytes(8)));
    // While paused, frames are neither counted nor played; the 1 is the header played before
    // pausing.
    EXPECT_EQ(f.channel->GetReceivedFrames(), 1u);
    EXPECT_EQ(f.player->writes, 0);
}

struct RefusalCase {
    std::string name;
    Bytes header;
    int initResult;
    int startResult;
    AudioOutChannelNotification expected;
};

class RefusedHeaderTest : public ::testing::TestWithParam<RefusalCase> {};

// Two refusals raise nothing. The third raises the case's notification once, and the fourth and
// fifth raise no more. Each refused header also sends one 0x47 request, five in all.
TEST_P(RefusedHeaderTest, ThirdRefusalInARowIsReportedOnce) {
    const auto& c = GetParam();
    Fixture f;
    f.player->initResult = c.initResult;
    f.player->startResult = c.startResult;
    KestroTest::CaptureLog([&] {
        for (int i = 0; i < 2; ++i) {
            f.channel->play(Frame(kAudioFrameHeader, c.header));
        }
        EXPECT_TRUE(f.notifications.empty());
        for (int i = 0; i < 3; ++i) {
            f.channel->play(Frame(kAudioFrameHeader, c.header));
        }
    });
    EXPECT_EQ(f.notifications, std::vector<AudioOutChannelNotification>{c.expected});
    EXPECT_EQ(f.channel->sent, Bytes(5, 0x47));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedHeaderTest,
    ::testing::Values(RefusalCase{"Decoder", Bytes{3, 0}, 0, 0, kAudioOutChannelDecoderInitFailed},
                      RefusalCase{"PlayerInit", PcmHeader(), -1, 0, kAudioOutChannelPlayerInitFailed},
                      RefusalCase{"PlayerStart", PcmHeader(), 0, -1, kAudioOutChannelPlayerStartFailed}),
    [](const auto& info) { return info.param.name; });

TEST(AudioOutChannelTest, RefusalsSeparatedByOtherFramesStillCount) {
    // Data frames before a good header do not reset the count: only a
    // header that initialises does.
    Fixture f;
    KestroTest::CaptureLog([&] {
        for (int i = 0; i < 3; ++i) {
            f.channel->play(Frame(kAudioFrameHeader, Bytes{3, 0}));
            f.channel->play(Frame(kAudioFrameData, Bytes(4)));
        }
    });
    // Data frames between the refusals do not reset the count, so the third refused header still
    // reports.
    EXPECT_EQ(f.notifications, std::vector<AudioOutChannelNotification>{kAudioOutChannelDecoderInitFailed});
}

TEST(AudioOutChannelTest, StopsOfAStoppedChannelSucceed) {
    Fixture f;
    bool result = false;
    const std::string log = KestroTest::CaptureLog([&] { result = f.channel->stop(); });
    EXPECT_TRUE(result);
    EXPECT_TRUE(KestroTest::Contains(log, "AudioOutChannel already stopped")) << log;
    AudioOutChannelStats stats;
    // GetStats succeeds on a stopped channel, and the stats kind is kKindTcp.
    EXPECT_EQ(f.channel->GetStats(stats), 0);
    EXPECT_EQ(stats.kind, AudioOutChannelStats::kKindTcp);
}

}  // namespace
