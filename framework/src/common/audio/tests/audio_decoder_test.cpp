// The Opus and FLAC decoders against streams made by the codec libraries
// themselves: FLAC must come back sample-exact, Opus close to the input.
#include <gtest/gtest.h>

#include <FLAC++/encoder.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <vector>

#include "audio/src/flac_audio_decoder.h"
#include "audio/src/opus_audio_decoder.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kPi = 3.14159265358979323846;

// Interleaved tone per channel: channel k plays 300 + 150 k Hz.
std::vector<std::int16_t> Tones(int channels, int frames, int rate = 48000) {
    // An amplitude of 8000 keeps every sample well inside int16. Sample i of channel k sits at i *
    // channels + k.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        for (int k = 0; k < channels; ++k) {
            const double f = 300.0 + 150.0 * k;
            pcm[static_cast<std::size_t>(i * channels + k)] =
                static_cast<std::int16_t>(8000.0 * std::sin(2.0 * kPi * f * i / rate));
        }
    }
    return pcm;
}

// Builds the codec header the decoders parse: version little-endian at 0, codec type at 2 (1 for
// Opus and 2 for FLAC, as the refusal messages show), sample kind at 3, 16 bits at 4, 48000
// little-endian at 5 and 6, and the channel count at 7. The rest stays zero, and a buffer under 8
// bytes is all zero.
Bytes CodecHeader(std::uint8_t type, std::uint8_t channels, std::size_t size, std::uint16_t version = 1,
                  std::uint8_t kind = 0) {
    Bytes header(size, 0);
    if (size >= 8) {
        header[0] = static_cast<std::uint8_t>(version);
        header[1] = static_cast<std::uint8_t>(version >> 8);
        header[2] = type;
        header[3] = kind;
        header[4] = 16;
        header[5] = static_cast<std::uint8_t>(48000 & 0xFF);
        header[6] = static_cast<std::uint8_t>(48000 >> 8);
        header[7] = channels;
    }
    return header;
}

// An Opus stream made by the library's surround encoder: the 266-byte header
// and 20 ms packets.
struct OpusStream {
    Bytes header;
    std::vector<Bytes> packets;
};

OpusStream EncodeOpus(const std::vector<std::int16_t>& pcm, int channels) {
    int streams = 0;
    int coupled = 0;
    unsigned char mapping[256] = {};
    int error = 0;
    // Mapping family 1 is used only above two channels. The bitrate below scales as 96 kbit/s per
    // channel.
    OpusMSEncoder* encoder = opus_multistream_surround_encoder_create(
        48000, channels, channels > 2 ? 1 : 0, &streams, &coupled, mapping, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(96000 * channels));
    OpusStream stream;
    stream.header = CodecHeader(1, static_cast<std::uint8_t>(channels), 266);
    // The stream and coupled-stream counts go at bytes 8 and 9, and the per-channel mapping starts
    // at byte 10.
    stream.header[8] = static_cast<std::uint8_t>(streams);
    stream.header[9] = static_cast<std::uint8_t>(coupled);
    // The header carries the mapping in the streamer's channel order: the
    // byte the decoder uses for output channel i sits at order[i].
    static const int kOrder[8][8] = {{0},
                                     {0, 1},
                                     {0, 2, 1},
                                     {0, 1, 2, 3},
                                     {0, 2, 1, 3, 4},
                                     {0, 2, 1, 5, 3, 4},
                                     {0, 2, 1, 6, 5, 3, 4},
                                     {0, 2, 1, 7, 5, 6, 3, 4}};
    // For 6 channels the order row is {0, 2, 1, 5, 3, 4}, so mapping[1] lands at byte 12 and
    // mapping[3] at byte 15.
    for (int i = 0; i < channels; ++i) {
        stream.header[10 + static_cast<std::size_t>(kOrder[channels - 1][i])] = mapping[i];
    }
    const std::size_t frame = 960;
    // Only whole 960-frame (20 ms) blocks are encoded. For example, 48000 stereo frames give 50
    // packets, and any tail shorter than a block is dropped.
    for (std::size_t offset = 0; offset + frame * channels <= pcm.size(); offset += frame * channels) {
        // 4000 bytes bounds one packet. The packet is then shrunk to the length the encoder
        // returns.
        Bytes packet(4000);
        const int n = opus_multistream_encode(encoder, pcm.data() + offset, static_cast<int>(frame), packet.data(),
                                              static_cast<opus_int32>(packet.size()));
        EXPECT_GT(n, 0);
        packet.resize(static_cast<std::size_t>(n));
        stream.packets.push_back(packet);
    }
    opus_multistream_encoder_destroy(encoder);
    return stream;
}

// Signal-to-noise ratio of `got` against `want` on channel k, best over a
// small delay search (the codec's look-ahead shifts the output).
double SnrDb(const std::vector<std::int16_t>& want, const std::vector<std::int16_t>& got, int channels, int k,
             int skipFrames) {
    // Channel k of got is compared at shifts of 0 to 599 frames, the first skipFrames frames are
    // ignored, and the best ratio wins. Delays with zero noise are not scored, which leaves -1000
    // if no delay is scored.
    double best = -1000.0;
    const int frames = static_cast<int>(std::min(want.size(), got.size()) / channels);
    for (int delay = 0; delay < 600; ++delay) {
        double signal = 0.0;
        double noise = 0.0;
        for (int i = skipFrames; i + delay < frames; ++i) {
            const double w = want[static_cast<std::size_t>(i * channels + k)];
            const double g = got[static_cast<std::size_t>((i + delay) * channels + k)];
            signal += w * w;
            noise += (w - g) * (w - g);
        }
        if (noise > 0.0) {
            best = std::max(best, 10.0 * std::log10(signal / noise));
        }
    }
    return best;
}

std::vector<std::int16_t> DecodeAll(AudioDecoder& decoder, const std::vector<Bytes>& packets, int channels) {
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> buffer(921600);
    for (const auto& packet : packets) {
        // Decode returns a frame count, so n * channels samples are appended per packet. A
        // negative result fails the expectation and appends nothing.
        const int n = decoder.Decode(packet, buffer.data(), buffer.size());
        EXPECT_GE(n, 0);
        if (n > 0) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + n * channels);
        }
    }
    return out;
}

struct OpusHeaderCase {
    std::string name;
    Bytes header;
    int result;
    std::string log;
};

class OpusHeaderTest : public ::testing::TestWithParam<OpusHeaderCase> {};

TEST_P(OpusHeaderTest, RefusesBadHeaders) {
    const auto& c = GetParam();
    OpusAudioDecoder decoder;
    AudioFormat format;
    int result = 0;
    // Every refused header must also leave the decoder uninitialised and log the expected text.
    const std::string log = KestroTest::CaptureLog([&] { result = decoder.Init(c.header, format); });
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(decoder.IsInitialized());
    EXPECT_TRUE(KestroTest::Contains(log, c.log)) << log;
}

// The Opus header must be exactly 266 bytes, otherwise the result is -2. A wrong version, a wrong
// codec type, 0 or 9 channels, or sample kind 2 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Headers, OpusHeaderTest,
    ::testing::Values(
        OpusHeaderCase{"Short", CodecHeader(1, 2, 265), -2, "audio: received wrong format size: 265 vs 266"},
        OpusHeaderCase{"Long", CodecHeader(1, 2, 267), -2, "audio: received wrong format size: 267 vs 266"},
        OpusHeaderCase{"Version2", CodecHeader(1, 2, 266, 2), -1, "wrong opus header version, version: 2 != 1"},
        OpusHeaderCase{"Flac", CodecHeader(2, 2, 266), -1, "this is not Opus Audio (2)"},
        OpusHeaderCase{"NoChannels", CodecHeader(1, 0, 266), -1, "this format has exactly 0 channels"},
        OpusHeaderCase{"NineChannels", CodecHeader(1, 9, 266), -1, "9 channels"},
        OpusHeaderCase{"Float", CodecHeader(1, 2, 266, 1, 2), -1, "not a signed opus PCM format (2)"}),
    [](const auto& info) { return info.param.name; });

TEST(OpusAudioDecoderTest, StereoComesBackCloseToTheInput) {
    // One second of stereo tone. The output must match the input's length, and each channel must
    // reach 20 dB once the first 4800 frames (100 ms) are skipped.
    const auto pcm = Tones(2, 48000);
    const auto stream = EncodeOpus(pcm, 2);
    OpusAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(stream.header, format), 0);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.bitsPerSample, 16);
    // 5760 frames is the Opus maximum of 120 ms at 48 kHz.
    EXPECT_EQ(decoder.GetMaxFrameSize(), 5760);
    int samples = 0;
    ASSERT_EQ(decoder.GetSamplesPerPacket(stream.packets[0], samples), 0);
    EXPECT_EQ(samples, 960);
    int rate = 0;
    ASSERT_EQ(decoder.GetSampleRate(rate), 0);
    EXPECT_EQ(rate, 48000);
    const auto out = DecodeAll(decoder, stream.packets, 2);
    ASSERT_EQ(out.size(), pcm.size());
    EXPECT_GE(SnrDb(pcm, out, 2, 0, 4800), 20.0);
    EXPECT_GE(SnrDb(pcm, out, 2, 1, 4800), 20.0);
}

TEST(OpusAudioDecoderTest, SurroundChannelsKeepTheirPlace) {
    // 24000 frames give 25 packets of six channels, so the decoder must apply the reordered
    // mapping bytes written by EncodeOpus.
    const auto pcm = Tones(6, 24000);
    const auto stream = EncodeOpus(pcm, 6);
    OpusAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(stream.header, format), 0);
    const auto out = DecodeAll(decoder, stream.packets, 6);
    // The input is in the encoder's 5.1 order, whose last channel is the
    // band-limited LFE; the others must carry their own tone.
    for (int k : {0, 1, 2, 3, 4}) {
        EXPECT_GE(SnrDb(pcm, out, 6, k, 4800), 10.0) << "channel " << k;
    }
}

TEST(OpusAudioDecoderTest, OutputIsBoundedByCapacityAndBadPacketsFail) {
    const auto stream = EncodeOpus(Tones(2, 960), 2);
    OpusAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(stream.header, format), 0);
    // This buffer has room for 480 stereo frames while the packet holds 960, so Decode must return
    // a negative value.
    std::vector<std::int16_t> small(2 * 480);
    int result = 0;
    KestroTest::CaptureLog([&] { result = decoder.Decode(stream.packets[0], small.data(), small.size()); });
    EXPECT_LT(result, 0);  // 960 frames do not fit 480
    std::vector<std::int16_t> buffer(2 * 5760);
    const std::string log =
        KestroTest::CaptureLog([&] { result = decoder.Decode(Bytes{0xFF, 0xFF, 0xFF}, buffer.data(), buffer.size()); });
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(KestroTest::Contains(log, "audio: opus_multistream_decode failed:")) << log;
}

// FLAC frames made by libFLAC's encoder, one packet per frame.
class FlacCollector : public FLAC::Encoder::Stream {
  public:
    std::vector<Bytes> frames;

  protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                                    uint32_t /*current_frame*/) override {
        // Writes with zero samples carry the stream header and metadata and are dropped, so each
        // kept write is one encoded frame.
        if (samples > 0) {
            frames.emplace_back(buffer, buffer + bytes);
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
};

std::vector<Bytes> EncodeFlac(const std::vector<std::int16_t>& pcm, int channels, int bits = 16) {
    FlacCollector encoder;
    encoder.set_channels(static_cast<uint32_t>(channels));
    encoder.set_bits_per_sample(static_cast<uint32_t>(bits));
    encoder.set_sample_rate(48000);
    // A block size of 960 gives one FLAC frame per 20 ms.
    encoder.set_blocksize(960);
    encoder.set_streamable_subset(false);
    EXPECT_EQ(encoder.init(), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    // libFLAC takes int32 samples, so the input is widened first. finish then flushes the last,
    // possibly short, block.
    std::vector<FLAC__int32> wide(pcm.begin(), pcm.end());
    encoder.process_interleaved(wide.data(), static_cast<uint32_t>(pcm.size() / channels));
    encoder.finish();
    return encoder.frames;
}

TEST(FlacAudioDecoderTest, StereoIsSampleExact) {
    // 9600 stereo frames give exactly 10 frames. The FLAC header is 16 bytes, and the output must
    // equal the input sample for sample.
    const auto pcm = Tones(2, 9600);
    const auto frames = EncodeFlac(pcm, 2);
    ASSERT_EQ(frames.size(), 10u);
    FlacAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(CodecHeader(2, 2, 16), format), 0);
    EXPECT_TRUE(decoder.IsInitialized());
    EXPECT_EQ(format.channels, 2);
    const auto out = DecodeAll(decoder, frames, 2);
    EXPECT_EQ(out, pcm);
    int samples = 0;
    decoder.GetSamplesPerPacket(frames[0], samples);
    EXPECT_EQ(samples, 960);
}

TEST(FlacAudioDecoderTest, GarbageFailsOnceAndClearsTheFlag) {
    FlacAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(CodecHeader(2, 2, 16), format), 0);
    std::vector<std::int16_t> buffer(4096);
    Bytes garbage(200);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // The filler i * 37 + 11 is fixed, so every run feeds the same bytes.
        garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    // The first two bytes form the FLAC frame sync pattern, so the decoder tries to parse what
    // follows as a frame.
    garbage[0] = 0xFF;
    garbage[1] = 0xF8;
    int result = 0;
    KestroTest::CaptureLog([&] { result = decoder.Decode(garbage, buffer.data(), buffer.size()); });
    EXPECT_EQ(result, -4);
}

TEST(FlacAudioDecoderTest, BlockLargerThanTheBufferIsRefused) {
    const auto frames = EncodeFlac(Tones(2, 960), 2);
    FlacAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(CodecHeader(2, 2, 16), format), 0);
    // 1000 samples hold 2000 bytes, while a 960-frame stereo 16-bit block needs 960 × 2 × 2 = 3840
    // bytes, the size the log reports.
    std::vector<std::int16_t> buffer(1000);
    int result = 0;
    const std::string log = KestroTest::CaptureLog([&] { result = decoder.Decode(frames[0], buffer.data(), buffer.size()); });
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(KestroTest::Contains(log, "decoded audio block too big : 3840")) << log;
}

TEST(FlacAudioDecoderTest, MonoIsRefused) {
    const auto frames = EncodeFlac(Tones(1, 960), 1);
    FlacAudioDecoder decoder;
    AudioFormat format;
    // Init accepts a mono header. The refusal comes only when a mono frame is decoded.
    ASSERT_EQ(decoder.Init(CodecHeader(2, 1, 16), format), 0);
    std::vector<std::int16_t> buffer(4096);
    int result = 0;
    const std::string log = KestroTest::CaptureLog([&] { result = decoder.Decode(frames[0], buffer.data(), buffer.size()); });
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(KestroTest::Contains(log, "We only supports 16bit stereo streams")) << log;
}

struct FlacHeaderCase {
    std::string name;
    Bytes header;
    int result;
    std::string log;
};

class FlacHeaderTest : public ::testing::TestWithParam<FlacHeaderCase> {};

TEST_P(FlacHeaderTest, RefusesBadHeaders) {
    const auto& c = GetParam();
    FlacAudioDecoder decoder;
    AudioFormat format;
    int result = 0;
    const std::string log = KestroTest::CaptureLog([&] { result = decoder.Init(c.header, format); });
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(KestroTest::Contains(log, c.log)) << log;
}

// Unlike Opus, the FLAC header only needs at least 16 bytes, with -2 below that. A wrong version,
// a wrong codec type, zero channels or sample kind 1 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Headers, FlacHeaderTest,
    ::testing::Values(FlacHeaderCase{"Short", CodecHeader(2, 2, 15), -2, "Wrong flac header size: 15 < 16"},
                      FlacHeaderCase{"Version3", CodecHeader(2, 2, 16, 3), -1, "version: 3 != 1"},
                      FlacHeaderCase{"Opus", CodecHeader(1, 2, 16), -1, "this is not Flac Audio (1)"},
                      FlacHeaderCase{"NoChannels", CodecHeader(2, 0, 16), -1, "exactly 0 channels"},
                      FlacHeaderCase{"Unsigned", CodecHeader(2, 2, 16, 1, 1), -1, "not a signed opus PCM format (1)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
