// The pipeline between the channel and the player: header handling, PCM
// pass-through, decoding into the player and the decoder buffer's fall-back.
#include <gtest/gtest.h>



#include "audio/src/audio_pipeline.h"
#include "audio_test_support.h"
#include "testing/log_capture.h"

namespace {

using AudioTest::Bytes;

// Records what the pipeline asks of it.
class FakePlayer : public AudioPlayer {
  public:
    // Records the format for write's byte count and returns initResult, so a test can force init
    // to fail.
    int init(const AudioFormat& f) override {
        format = f;
        ++inits;
        return initResult;
    }
    int start() override {
        ++starts;
        return startResult;
    }
    int stop() override {
        ++stops;
        return 0;
    }
    int uninit() override {
        ++uninits;
        return 0;
    }
    // Copies frames times bytes per frame, using the format given to init. For example, 480 frames
    // of 2-channel 16-bit audio copy 480 * 2 * 2 = 1920 bytes.
    int write(const std::uint8_t* data, std::size_t frames) override {
        const std::size_t bytes = frames * (format.bitsPerSample / 8) * format.channels;
        written.insert(written.end(), data, data + bytes);
        framesWritten += frames;
        return 0;
    }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }

    AudioFormat format;
    int initResult = 0;
    int startResult = 0;
    int inits = 0;
    int starts = 0;
    int stops = 0;
    int uninits = 0;
    std::size_t framesWritten = 0;
    Bytes written;
};

// Builds a 16-byte little-endian header: the tag at offset 0, channels at 2, rate in bytes 4 to 7
// and bits at 14. Bytes 8 to 13 stay zero.
Bytes PcmHeader(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes h(16, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        h[at] = static_cast<std::uint8_t>(v);
        h[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0, tag);
    put16(2, channels);
    for (int i = 0; i < 4; ++i) {
        h[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rate >> (8 * i));
    }
    put16(14, bits);
    return h;
}

// Wraps a kind and payload in a TCP frame; when a builder is given, the frame's timing record goes
// to that builder.
std::unique_ptr<AudioTcpFrame> Frame(std::int16_t kind, const Bytes& payload,
                                     const std::shared_ptr<AudioTcpFrame::StatsBuilder>& builder = nullptr) {
    return AudioTest::TcpFrameOf(AudioTest::Body(kind, payload), builder);
}

TEST(AudioPipelineTest, PcmPlaysWholeFramesOnly) {
    auto player = std::make_shared<FakePlayer>();
    AudioPipeline pipeline(nullptr, player);
    ASSERT_EQ(pipeline.init(*Frame(kAudioFrameHeader, PcmHeader(1, 2, 48000, 16))), 0);
    EXPECT_EQ(player->format.channels, 2);
    EXPECT_EQ(player->format.sampleRate, 48000);
    EXPECT_EQ(player->starts, 1);
    // 1922 bytes is 480 whole 4-byte frames plus 2 spare bytes. Only the first 1920 bytes may
    // reach the player, so the partial frame is dropped.
    Bytes data(1922);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    auto sink = std::make_shared<AudioTest::KeepingSink>();
    auto builder = std::make_shared<AudioTcpFrame::StatsBuilder>(sink);
    pipeline.decode(Frame(kAudioFrameData, data, builder));
    EXPECT_EQ(player->framesWritten, 480u);
    EXPECT_EQ(player->written, Bytes(data.begin(), data.begin() + 1920));
    // A played count of 1 with a decoded count of 0 shows that PCM bypasses decoding.
    EXPECT_EQ(pipeline.GetPlayedCount(), 1u);
    EXPECT_EQ(pipeline.GetDecodedCount(), 0u);
    ASSERT_EQ(sink->Count(), 1u);
    auto* record = dynamic_cast<AudioFrameStats*>(sink->records[0].get());
    ASSERT_NE(record, nullptr);
    // decode_start stays 0 because no decode step is timed for PCM; only the play times are set.
    EXPECT_EQ(record->decode_start, 0);
    EXPECT_GT(record->play_start, 0);
    EXPECT_GE(record->play_end, record->play_start);
}

struct PcmHeaderCase {
    std::string name;
    Bytes payload;
    std::string log;
};

class PcmHeaderTest : public ::testing::TestWithParam<PcmHeaderCase> {};

// Every refused header must leave the player's init uncalled and report InitFailure::Decoder, even
// though no decoder is present. The log must contain the case's text.
TEST_P(PcmHeaderTest, Refused) {
    auto player = std::make_shared<FakePlayer>();
    AudioPipeline pipeline(nullptr, player);
    int result = 0;
    const std::string log =
        KestroTest::CaptureLog([&] { result = pipeline.init(*Frame(kAudioFrameHeader, GetParam().payload)); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(player->inits, 0);
    EXPECT_EQ(pipeline.GetLastInitFailure(), AudioPipeline::InitFailure::Decoder);
    EXPECT_TRUE(KestroTest::Contains(log, GetParam().log)) << log;
}

// The cases are a non-PCM tag, an empty payload (read as tag 0 and 0 bytes), a six-byte header,
// zero channels and 4-bit samples. The expected texts match the logged messages exactly, spelling
// included.
INSTANTIATE_TEST_SUITE_P(
    Headers, PcmHeaderTest,
    ::testing::Values(
        PcmHeaderCase{"FloatTag", PcmHeader(3, 2, 48000, 32),
                      "mistmatch audio type, want pcm data, but received 3 (16 bytes)"},
        PcmHeaderCase{"Empty", {}, "mistmatch audio type, want pcm data, but received 0 (0 bytes)"},
        PcmHeaderCase{"Short", Bytes{1, 0, 2, 0, 0x80, 0xBB}, "shorter than 16"},
        PcmHeaderCase{"NoChannels", PcmHeader(1, 0, 48000, 16), "0 channels"},
        PcmHeaderCase{"FourBits", PcmHeader(1, 2, 48000, 4), "4 bits"}),
    [](const auto& info) { return info.param.name; });

// The same pipeline is initialised twice. A failing player init reports Player, and after that is
// cleared a failing start reports Start.
TEST(AudioPipelineTest, PlayerFailuresAreToldApart) {
    auto player = std::make_shared<FakePlayer>();
    player->initResult = -1;
    AudioPipeline pipeline(nullptr, player);
    std::string log = KestroTest::CaptureLog(
        [&] { EXPECT_EQ(pipeline.init(*Frame(kAudioFrameHeader, PcmHeader(1, 2, 48000, 16))), -1); });
    EXPECT_EQ(pipeline.GetLastInitFailure(), AudioPipeline::InitFailure::Player);
    EXPECT_TRUE(KestroTest::Contains(log, "audio-out: an error occurred while initializing the player: -1")) << log;
    player->initResult = 0;
    player->startResult = -1;
    KestroTest::CaptureLog(
        [&] { EXPECT_EQ(pipeline.init(*Frame(kAudioFrameHeader, PcmHeader(1, 2, 48000, 16))), -1); });
    EXPECT_EQ(pipeline.GetLastInitFailure(), AudioPipeline::InitFailure::Start);
}

// A decoder whose Init answers what the test asks.
class ScriptedDecoder : public AudioDecoder {
  public:
    // Init always fills in 2 channels, 16 bits and 48000 Hz, then returns the scripted result.
    explicit ScriptedDecoder(int result) : m_Result(result) {}
    int Init(const std::vector<std::uint8_t>& /*header*/, AudioFormat& format) override {
        format.channels = 2;
        format.bitsPerSample = 16;
        format.sampleRate = 48000;
        return m_Result;
    }
    bool IsInitialized() const override { return true; }
    // An empty packet returns -4 as a decode error. Otherwise the first byte is the frame count,
    // capped at capacity / 2 because capacity counts int16 samples, two per stereo frame. For
    // example, {200} writes 400 samples and returns 200.
    int Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) override {
        if (packet.empty()) {
            return -4;
        }
        const std::size_t frames = std::min<std::size_t>(packet[0], capacity / 2);
        for (std::size_t i = 0; i < 2 * frames; ++i) {
            out[i] = static_cast<std::int16_t>(i);
        }
        return static_cast<int>(frames);
    }
    int GetSamplesPerPacket(const std::vector<std::uint8_t>& /*packet*/, int& samples) override {
        samples = 0;
        return 0;
    }
    int GetSampleRate(int& rate) override {
        rate = 48000;
        return 0;
    }

  private:
    int m_Result;
};

// -2 and -1 are both logged as a format failure, and -5 as a decoder init error. In each case the
// player's init is never reached.
TEST(AudioPipelineTest, DecoderInitResultsAreLogged) {
    const std::vector<std::pair<int, std::string>> cases = {
        {-2, "audio-out: failed to get audio format (-2)"},
        {-1, "audio-out: failed to get audio format (-1)"},
        {-5, "audio-out: an error occurred while initializing the decoder: -5"},
    };
    for (const auto& [result, text] : cases) {
        auto player = std::make_shared<FakePlayer>();
        AudioPipeline pipeline(std::make_unique<ScriptedDecoder>(result), player);
        const std::string log =
            KestroTest::CaptureLog([&] { EXPECT_EQ(pipeline.init(*Frame(kAudioFrameHeader, {1})), -1); });
        EXPECT_TRUE(KestroTest::Contains(log, text)) << log;
        EXPECT_EQ(player->inits, 0);
    }
}

TEST(AudioPipelineTest, DecodedFramesReachThePlayerWithTheirTimes) {
    auto player = std::make_shared<FakePlayer>();
    AudioPipeline pipeline(std::make_unique<ScriptedDecoder>(0), player);
    ASSERT_EQ(pipeline.init(*Frame(kAudioFrameHeader, {1})), 0);
    auto sink = std::make_shared<AudioTest::KeepingSink>();
    auto builder = std::make_shared<AudioTcpFrame::StatsBuilder>(sink);
    pipeline.decode(Frame(kAudioFrameData, {200}, builder));
    // The second frame's decode fails, so nothing is played from it. The sink still gets two
    // records, one for each frame given a builder.
    pipeline.decode(Frame(kAudioFrameData, {}, builder));  // decode error: dropped
    EXPECT_EQ(player->framesWritten, 200u);
    EXPECT_EQ(pipeline.GetDecodedCount(), 1u);
    EXPECT_EQ(pipeline.GetPlayedCount(), 1u);
    ASSERT_EQ(sink->Count(), 2u);
    // The first record's times must run in order: decode start, decode end, play start, play end.
    auto* record = dynamic_cast<AudioFrameStats*>(sink->records[0].get());
    EXPECT_GT(record->decode_start, 0);
    EXPECT_GE(record->decode_end, record->decode_start);
    EXPECT_GE(record->play_start, record->decode_end);
    EXPECT_GE(record->play_end, record->play_start);

    // stop stops and uninits the player exactly once, then lets it go, so GetPlayer returns null.
    pipeline.stop();
    EXPECT_EQ(player->stops, 1);
    EXPECT_EQ(player->uninits, 1);
    EXPECT_EQ(pipeline.GetPlayer(), nullptr);
}

TEST(AudioPipelineTest, DecoderBufferHalvesWhenMemoryIsShort) {
    std::vector<std::size_t> asked;
    // Records every size the pipeline asks for and fails any request above 200000 samples.
    auto refuseLarge = [&](std::vector<std::int16_t>& buffer, std::size_t size) {
        asked.push_back(size);
        if (size > 200'000) {
            return false;
        }
        buffer.resize(size);
        return true;
    };
    std::string log = KestroTest::CaptureLog(
        [&] { AudioPipeline pipeline(nullptr, std::make_shared<FakePlayer>(), refuseLarge);
              EXPECT_EQ(pipeline.GetDecoderBufferSize(), 115'200u); });
    // The size halves from 921600 on each refusal: 921600, 460800, 230400, then 115200, the first
    // one under 200000.
    EXPECT_EQ(asked, (std::vector<std::size_t>{921'600, 460'800, 230'400, 115'200}));
    EXPECT_TRUE(KestroTest::Contains(log, "retrying with size 460800")) << log;
    EXPECT_TRUE(KestroTest::Contains(log, "reduced size 115200 (default 921600)")) << log;

    // No size is ever granted: the buffer ends at 0 and init still succeeds, but decode skips the
    // frame, so nothing reaches the player.
    auto refuseAll = [](std::vector<std::int16_t>&, std::size_t) { return false; };
    auto player = std::make_shared<FakePlayer>();
    log = KestroTest::CaptureLog([&] {
        AudioPipeline pipeline(std::make_unique<ScriptedDecoder>(0), player, refuseAll);
        EXPECT_EQ(pipeline.GetDecoderBufferSize(), 0u);
        ASSERT_EQ(pipeline.init(*Frame(kAudioFrameHeader, {1})), 0);
        pipeline.decode(Frame(kAudioFrameData, {10}));
    });
    EXPECT_TRUE(KestroTest::Contains(log, "even with minimum size 76800")) << log;
    EXPECT_TRUE(KestroTest::Contains(log, "decoder buffer not allocated, skipping frame")) << log;
    EXPECT_EQ(player->framesWritten, 0u);
}

}  // namespace
