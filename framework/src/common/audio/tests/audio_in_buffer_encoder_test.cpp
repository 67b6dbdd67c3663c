// The microphone buffer encoder: blocks cut from uneven capture buffers,
// the format record with its 1350-byte header, and refused formats.
#include <gtest/gtest.h>

#include "audio/src/audio_in_buffer_encoder.h"
#include "audio/src/opus_audio_decoder.h"
#include "audio/src/opus_audio_encoder.h"
#include "audio/src/passthrough_audio_encoder.h"
#include "testing/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The capture format is 16-bit stereo with 960 samples per buffer; only the rate varies between
// tests.
RecorderAudioFormat Capture(std::uint16_t rate = 48000) {
    RecorderAudioFormat f;
    f.sampleKind = 0;
    f.bitsPerSample = 16;
    f.sampleRate = rate;
    f.channels = 2;
    f.sampleCount = 960;
    return f;
}

// Collects every encoded block and every format record the encoder's two callbacks deliver.
struct Collected {
    std::vector<Bytes> frames;
    std::vector<RecorderAudioFormat> formats;
};

// The lambdas capture `c` by reference, so the Collected must outlive the returned encoder.
std::unique_ptr<AudioInBufferEncoder> Make(std::unique_ptr<AudioEncoder> encoder, Collected& c) {
    return std::make_unique<AudioInBufferEncoder>(
        std::move(encoder), [&c](const Bytes& b) { c.frames.push_back(b); },
        [&c](const RecorderAudioFormat& f) { c.formats.push_back(f); });
}

// Before updateFormat succeeds there is no format, so incoming capture data is logged and
// discarded.
TEST(AudioInBufferEncoderTest, DataBeforeAFormatIsDropped) {
    Collected c;
    auto encoder = Make(std::make_unique<PassthroughAudioEncoder>(), c);
    const Bytes data(1600);
    const std::string log = KestroTest::CaptureLog([&] { encoder->onAudioReady(data.data(), data.size()); });
    EXPECT_TRUE(KestroTest::Contains(log, "audio-in: Drop sample, format is unknown")) << log;
    EXPECT_TRUE(c.frames.empty());
}

TEST(AudioInBufferEncoderTest, OpusFramesAreCutFromUnevenBuffers) {
    Collected c;
    auto encoder = Make(std::make_unique<OpusAudioEncoder>(8), c);
    // A successful updateFormat emits exactly one format record at once, before any audio arrives.
    ASSERT_EQ(encoder->updateFormat(Capture()), 0);
    ASSERT_EQ(c.formats.size(), 1u);
    const auto& record = c.formats[0];
    EXPECT_EQ(record.codec, kAudioCodecOpus);
    ASSERT_EQ(record.header.size(), 1350u);
    EXPECT_EQ(record.header[0], 1);
    EXPECT_EQ(record.header[2], 1);
    EXPECT_EQ(record.header[7], 2);
    // Only the first 266 bytes of the 1350-byte header carry content; the rest is zero padding,
    // and only those 266 bytes are handed to the decoder below.
    EXPECT_EQ(Bytes(record.header.begin() + 266, record.header.end()), Bytes(1350 - 266, 0));

    Bytes data(1600);
    // One 1600-byte buffer is too short for a whole Opus packet, so nothing is emitted. A second
    // buffer adds enough queued data for exactly one packet.
    encoder->onAudioReady(data.data(), data.size());
    EXPECT_TRUE(c.frames.empty());
    encoder->onAudioReady(data.data(), data.size());
    ASSERT_EQ(c.frames.size(), 1u);
    // The frame is one 10 ms Opus packet.
    OpusAudioDecoder decoder;
    AudioFormat format;
    ASSERT_EQ(decoder.Init(Bytes(record.header.begin(), record.header.begin() + 266), format), 0);
    int samples = 0;
    ASSERT_EQ(decoder.GetSamplesPerPacket(c.frames[0], samples), 0);
    // 480 samples per channel at 48000 Hz is the 10 ms packet the comment above names.
    EXPECT_EQ(samples, 480);
}

TEST(AudioInBufferEncoderTest, PassthroughDeliversEverythingQueuedAndLosesPartialFrames) {
    Collected c;
    auto encoder = Make(std::make_unique<PassthroughAudioEncoder>(), c);
    ASSERT_EQ(encoder->updateFormat(Capture()), 0);
    ASSERT_EQ(c.formats.size(), 1u);
    EXPECT_EQ(c.formats[0].codec, kAudioCodecPcm);
    EXPECT_EQ(Bytes(c.formats[0].header.begin(), c.formats[0].header.begin() + 6), (Bytes{1, 0, 2, 0, 0x80, 0xBB}));
    // 1602 is not a multiple of the 4-byte stereo 16-bit sample frame: 1602 = 400 × 4 + 2. The
    // counting pattern lets the output show which bytes were kept.
    Bytes data(1602);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    encoder->onAudioReady(data.data(), data.size());
    EXPECT_TRUE(c.frames.empty());
    encoder->onAudioReady(data.data(), data.size());
    ASSERT_EQ(c.frames.size(), 1u);
    // The single block joins the first 1600 bytes of each buffer; the trailing two bytes of each
    // buffer are lost.
    Bytes expected(data.begin(), data.begin() + 1600);
    expected.insert(expected.end(), data.begin(), data.begin() + 1600);
    EXPECT_EQ(c.frames[0], expected);
}

TEST(AudioInBufferEncoderTest, RefusedFormatsDeliverNothing) {
    Collected c;
    auto encoder = Make(std::make_unique<OpusAudioEncoder>(8), c);
    // The Opus encoder refuses 44100 Hz, so updateFormat returns -1 and the format stays unknown.
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(encoder->updateFormat(Capture(44100)), -1); });
    EXPECT_TRUE(KestroTest::Contains(log, "Failed to init AudioEncoder with error: -1")) << log;
    const Bytes data(4000);
    log = KestroTest::CaptureLog([&] { encoder->onAudioReady(data.data(), data.size()); });
    EXPECT_TRUE(KestroTest::Contains(log, "Drop sample, format is unknown")) << log;
    // A refused format produces no format record.
    EXPECT_TRUE(c.formats.empty());

    Collected none;
    std::unique_ptr<AudioInBufferEncoder> empty;
    // Constructing with a null encoder only logs, and a later updateFormat then returns -3.
    log = KestroTest::CaptureLog([&] { empty = Make(nullptr, none); });
    EXPECT_TRUE(KestroTest::Contains(log, "AudioEncoder is null")) << log;
    KestroTest::CaptureLog([&] { EXPECT_EQ(empty->updateFormat(Capture()), -3); });
}

}  // namespace
