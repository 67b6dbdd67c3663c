// The microphone encoders: format checks, frame sizes, headers, and Opus
// packets decoded back by the Opus decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/src/opus_audio_decoder.h"
#include "audio/src/opus_audio_encoder.h"
#include "audio/src/passthrough_audio_encoder.h"
#include "testing/log_capture.h"

namespace {

RecorderAudioFormat Format(std::uint8_t kind, std::uint16_t rate, std::uint8_t channels, std::uint16_t count) {
    RecorderAudioFormat f;
    f.sampleKind = kind;
    // Sample kind 2 is given 32 bits, and every other kind 16.
    f.bitsPerSample = kind == 2 ? 32 : 16;
    f.sampleRate = rate;
    f.channels = channels;
    f.sampleCount = count;
    return f;
}

struct InitCase {
    std::string name;
    RecorderAudioFormat format;
    int result;
    std::string log;
};

class OpusEncoderInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(OpusEncoderInitTest, AcceptsOrRefuses) {
    const auto& c = GetParam();
    OpusAudioEncoder encoder(8);
    int result = 0;
    // Init returns the 266-byte header size on success and -1 on refusal. IsInitialized is
    // expected to follow that result.
    const std::string log = KestroTest::CaptureLog([&] { result = encoder.Init(c.format); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(encoder.IsInitialized(), c.result > 0);
    EXPECT_TRUE(KestroTest::Contains(log, c.log)) << log;
}

// The rate must be 48000, the sample count a multiple of 120, and the channel count non-zero. Kind
// 1 is refused, with no particular message checked.
INSTANTIATE_TEST_SUITE_P(
    Formats, OpusEncoderInitTest,
    ::testing::Values(
        InitCase{"Stereo48k", Format(0, 48000, 2, 960), 266, "audio-in: opus audio init: sint/48000/2/1/1/16"},
        InitCase{"Mono16k", Format(0, 16000, 1, 960), 266, "audio-in: opus audio init: sint/16000/1/1/0/16"},
        InitCase{"Float", Format(2, 48000, 2, 960), 266, "audio-in: opus audio init: float/48000/2"},
        InitCase{"Rate44100", Format(0, 44100, 2, 960), -1, "sample per seconds is not 48kHz, it is 44100"},
        InitCase{"Count1000", Format(0, 48000, 2, 1000), -1, "sample count is not a multiple of 120 (1000)"},
        InitCase{"NoChannels", Format(0, 48000, 0, 960), -1, "channel count is zero"},
        InitCase{"UnsignedKind", Format(1, 48000, 2, 960), -1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(OpusAudioEncoderTest, FrameSizesAreTheAllowedDurations) {
    OpusAudioEncoder encoder(8);
    ASSERT_EQ(encoder.Init(Format(0, 48000, 2, 960)), 266);
    // The available frames round down to an accepted frame size: 700 gives 480, 3000 gives 2880
    // and 1919 gives 960. 200 is below the smallest listed size, 240, and gives 0.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {700, 480}, {200, 0}, {3000, 2880}, {240, 240}, {960, 960}, {1919, 960}};
    for (const auto& [available, expected] : cases) {
        EXPECT_EQ(encoder.GetFrameSampleCount(available), expected) << available;
    }
}

TEST(OpusAudioEncoderTest, HeaderDescribesTheStream) {
    OpusAudioEncoder encoder(8);
    std::vector<std::uint8_t> header(266, 0xEE);
    std::uint32_t size = 266;
    // Init with a large enough buffer fills the header: the version's low byte at 0, codec type 1
    // at 2, the kind at 3, 16 bits at 4, 48000 at 5 and 6, and the channel count at 7.
    ASSERT_EQ(encoder.Init(Format(0, 48000, 2, 960), header.data(), &size), 266);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], 0xEE);  // left as the caller had it
    EXPECT_EQ(header[2], 1);
    EXPECT_EQ(header[3], 0);
    EXPECT_EQ(header[4], 16);
    EXPECT_EQ(header[5] | (header[6] << 8), 48000);
    EXPECT_EQ(header[7], 2);
    EXPECT_EQ(header[12], 0);
    // GetHeader needs a non-null buffer of at least 266 bytes, otherwise it returns -2.
    std::uint32_t small = 265;
    EXPECT_EQ(encoder.GetHeader(header.data(), &small), -2);
    EXPECT_EQ(encoder.GetHeader(nullptr, &size), -2);
}

double ToneSnr(const std::vector<std::int16_t>& want, const std::vector<std::int16_t>& got) {
    double best = -1000.0;
    // Works on interleaved stereo samples, so the delay steps by 2 to keep the channels aligned.
    for (std::size_t delay = 0; delay < 1200; delay += 2) {
        double signal = 0.0;
        double noise = 0.0;
        // The first 9600 samples (4800 stereo frames, 100 ms) are skipped before comparing.
        for (std::size_t i = 9600; i + delay < got.size() && i < want.size(); ++i) {
            signal += static_cast<double>(want[i]) * want[i];
            const double d = static_cast<double>(want[i]) - got[i + delay];
            noise += d * d;
        }
        if (noise > 0.0) {
            best = std::max(best, 10.0 * std::log10(signal / noise));
        }
    }
    return best;
}

TEST(OpusAudioEncoderTest, PacketsDecodeBackToTheTone) {
    for (const bool useFloat : {false, true}) {
        OpusAudioEncoder encoder(8);
        std::vector<std::uint8_t> header(266, 0);
        std::uint32_t size = 266;
        ASSERT_EQ(encoder.Init(Format(useFloat ? 2 : 0, 48000, 2, 960), header.data(), &size), 266);
        header[3] = 0;  // the decoder plays 16-bit output either way
        OpusAudioDecoder decoder;
        AudioFormat format;
        ASSERT_EQ(decoder.Init(header, format), 0);
        std::vector<std::int16_t> want;
        std::vector<std::int16_t> got;
        std::vector<std::int16_t> out(5760 * 2);
        // 100 packets of 960 frames: 2 s of 440 Hz at 0.3 of full scale.
        for (int p = 0; p < 100; ++p) {
            std::vector<std::int16_t> pcm(960 * 2);
            std::vector<float> pcmFloat(960 * 2);
            for (int i = 0; i < 960; ++i) {
                const double v = 0.3 * std::sin(2.0 * 3.14159265358979 * 440.0 * (p * 960 + i) / 48000.0);
                for (int ch = 0; ch < 2; ++ch) {
                    pcm[static_cast<std::size_t>(2 * i + ch)] = static_cast<std::int16_t>(v * 32767);
                    pcmFloat[static_cast<std::size_t>(2 * i + ch)] = static_cast<float>(v);
                }
            }
            want.insert(want.end(), pcm.begin(), pcm.end());
            std::vector<std::uint8_t> packet(1500);
            // In float mode the same tone is passed as floats through the int16 pointer, matching
            // the kind 2 given to Init.
            const int n = encoder.Encode(useFloat ? reinterpret_cast<const std::int16_t*>(pcmFloat.data()) : pcm.data(),
                                         960, packet.data(), static_cast<std::uint32_t>(packet.size()));
            ASSERT_GT(n, 0);
            packet.resize(static_cast<std::size_t>(n));
            const int frames = decoder.Decode(packet, out.data(), out.size());
            // Each packet must decode to exactly the 960 frames that were encoded.
            ASSERT_EQ(frames, 960);
            got.insert(got.end(), out.begin(), out.begin() + 2 * frames);
        }
        EXPECT_GE(ToneSnr(want, got), 20.0) << (useFloat ? "float" : "sint");
    }
}

TEST(PassthroughAudioEncoderTest, HeaderAndCopies) {
    PassthroughAudioEncoder encoder;
    std::vector<std::uint8_t> header(18, 0xEE);
    std::uint32_t size = 64;
    // A size of 64 going in is set to the 18 bytes written. The record holds 48000 as 0x80 0xBB
    // and 192000 as 00 EE 02 00.
    ASSERT_EQ(encoder.Init(Format(0, 48000, 2, 480), header.data(), &size), 0);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 2, 0, 4, 0, 16, 0, 0, 0}));
    // Passthrough takes whatever frame count is available.
    EXPECT_EQ(encoder.GetFrameSampleCount(333), 333u);

    std::vector<std::int16_t> pcm(480 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(i);
    }
    std::vector<std::uint8_t> out(1920);
    // 480 stereo 16-bit frames are 1920 bytes, copied verbatim.
    EXPECT_EQ(encoder.Encode(pcm.data(), 480, out.data(), 1920), 1920);
    EXPECT_EQ(std::memcmp(out.data(), pcm.data(), 1920), 0);
    int result = 0;
    // A 1000-byte output truncates: 1000 is returned and the shortfall is logged.
    const std::string log = KestroTest::CaptureLog([&] { result = encoder.Encode(pcm.data(), 480, out.data(), 1000); });
    EXPECT_EQ(result, 1000);
    EXPECT_TRUE(KestroTest::Contains(log, "could not write all the datas to the decoder output (1920 > 1000)")) << log;
}

TEST(PassthroughAudioEncoderTest, RefusesBadFormats) {
    PassthroughAudioEncoder encoder;
    // Kind 3 is refused by the sample-kind check, before the channel check runs.
    EXPECT_EQ(encoder.Init(Format(3, 48000, 2, 480)), -1);
    std::string log;
    int result = 0;
    log = KestroTest::CaptureLog([&] { result = encoder.Init(Format(0, 48000, 0, 480)); });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(KestroTest::Contains(log, "audio: passthrough: number of channels was 0")) << log;
    EXPECT_FALSE(encoder.IsInitialized());
    // 17 bytes is one short of the 18-byte record, so GetHeader refuses with -2.
    std::uint32_t size = 17;
    std::vector<std::uint8_t> header(18);
    EXPECT_EQ(encoder.GetHeader(header.data(), &size), -2);
}

}  // namespace
