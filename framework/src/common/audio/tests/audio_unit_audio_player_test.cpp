// The player on the fake sound output: ring sizing, whole blocks or
// silence, the rate following the ring buffer's tier, the deferred dump
// header, and the life cycle's refusals.
#include "audio/src/audio_unit_audio_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/audio/fake_audio_output.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

// The second to fourth fields are bits per sample, sample rate and channel count, as the refusal
// cases and the bytesPerFrame expectations show: 16-bit, 48000 Hz, stereo.
constexpr AudioFormat kStereo48k{0, 16, 48000, 2};

// Fills frames × bytesPerFrame bytes with a sequence that shifts every byte, so a misplaced or
// dropped byte shows up; different seeds give different streams.
std::vector<std::uint8_t> Pattern(std::size_t frames, std::size_t bytesPerFrame, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(frames * bytesPerFrame);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The value wraps modulo 256; seed 3 gives 4, 11, 18 and so on.
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
    }
    return bytes;
}

class AudioUnitAudioPlayerTest : public ::testing::Test {
  protected:
    // Each test gets a fresh fake output and player; the player reads its clock from now.
    std::shared_ptr<KestroPlatform::FakeAudioOutputBackend> output =
        std::make_shared<KestroPlatform::FakeAudioOutputBackend>();
    // Tests store into now to move the player's clock, for example to 2'100'000'000 to get past
    // the warm-up.
    std::atomic<std::int64_t> now{1};
    std::shared_ptr<AudioUnitAudioPlayer> player =
        std::make_shared<AudioUnitAudioPlayer>(output, [this] { return now.load(); });
};

TEST_F(AudioUnitAudioPlayerTest, SizesTheRingForOneHundredTwentyMilliseconds) {
    struct Case {
        AudioFormat format;
        std::uint64_t bytesPerFrame;
        std::uint64_t capacity;
    };
    // Capacity is 120 ms of frames at the rate: 48000 × 0.12 = 5760, 44100 × 0.12 = 5292, 16000 ×
    // 0.12 = 1920. Six channels make bytesPerFrame 6 × 2 = 12 but leave the capacity at 5760.
    for (const Case& c : {Case{kStereo48k, 4, 5760}, Case{{0, 16, 44100, 2}, 4, 5292}, Case{{0, 16, 48000, 6}, 12, 5760},
                          Case{{0, 16, 16000, 1}, 2, 1920}}) {
        ASSERT_EQ(player->init(c.format), 0);
        EXPECT_EQ(player->bytesPerFrame(), c.bytesPerFrame);
        EXPECT_EQ(player->ringBuffer()->capacity(), c.capacity);
        EXPECT_FLOAT_EQ(player->currentRate(), 1.0f);
        ASSERT_NE(output->Current(), nullptr);
        // The output block is 512 frames for every rate and channel count.
        EXPECT_EQ(output->Current()->Spec().bufferFrames, 512);
        EXPECT_EQ(output->Current()->Spec().channels, c.format.channels);
        ASSERT_EQ(player->uninit(), 0);
        // uninit closes the stream, which lets the loop init the same player again.
        EXPECT_EQ(output->Current(), nullptr);
    }
}

TEST_F(AudioUnitAudioPlayerTest, RefusesWhatItCannotPlay) {
    // 24-bit and 8-bit samples, zero channels and a zero rate are all refused.
    for (const AudioFormat& format :
         {AudioFormat{0, 24, 48000, 2}, AudioFormat{0, 8, 48000, 2}, AudioFormat{0, 16, 48000, 0},
          AudioFormat{0, 16, 0, 2}}) {
        EXPECT_EQ(player->init(format), -1);
    }
    // After the failed open the player stays uninitialized, so start fails with its own message
    // while stop and an empty write still return 0.
    output->FailNextOpen("no output device");
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(player->init(kStereo48k), -1); });
    EXPECT_TRUE(KestroTest::Contains(log, "no output device")) << log;
    const std::string startLog = KestroTest::CaptureLog([&] { EXPECT_EQ(player->start(), -1); });
    EXPECT_TRUE(KestroTest::Contains(startLog, "AudioUnitAudioPlayer is not initialized")) << startLog;
    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(player->write(nullptr, 0), 0);
}

TEST_F(AudioUnitAudioPlayerTest, PlaysWholeBlocksOrSilenceWithoutConsumingPartOfTheQueue) {
    ASSERT_EQ(player->init(kStereo48k), 0);
    ASSERT_EQ(player->start(), 0);
    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(player->stop(), 0);  // not running: nothing to do
    ASSERT_EQ(player->start(), 0);

    // 300 frames is less than one 512-frame block.
    const auto queued = Pattern(300, 4, 3);
    ASSERT_EQ(player->write(queued.data(), 300), 300);
    std::vector<std::uint8_t> block(512 * 4, 0xEE);
    player->OnPlaybackCallback(block.data(), 512);
    // With fewer than 512 frames queued, the callback overwrites the whole 0xEE block with silence
    // and leaves all 300 frames in the ring.
    EXPECT_EQ(block, std::vector<std::uint8_t>(512 * 4, 0));
    EXPECT_EQ(player->ringBuffer()->availableFrames(), 300u);

    const auto more = Pattern(212, 4, 9);
    // 300 + 212 = 512 frames, so the next callback takes exactly one block.
    ASSERT_EQ(player->write(more.data(), 212), 212);
    player->OnPlaybackCallback(block.data(), 512);
    // The first 300 × 4 = 1200 bytes are the earlier write, and the rest is the newer one, in
    // order.
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 1200), queued);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 1200, block.end()), more);
    EXPECT_EQ(player->ringBuffer()->availableFrames(), 0u);

    AudioPlayerStats stats;
    ASSERT_EQ(player->getStats(stats), 0);
    // Both callbacks count as presented, and one of them as silenced.
    EXPECT_EQ(stats.presented, 2u);
    EXPECT_EQ(stats.silenced, 1u);
    EXPECT_EQ(stats.catchUps, 0u);
    // The statistics list catches up on the pipeline thread.
    player->write(nullptr, 0);
    EXPECT_EQ(player->statsList().GetStat(0).GetName(), "presented_samples");
    EXPECT_EQ(player->statsList().GetStat(0).GetTotal(), 2u);
    EXPECT_EQ(player->statsList().GetStat(1).GetName(), "presented_silenced_samples");
    EXPECT_EQ(player->statsList().GetStat(1).GetTotal(), 1u);
}

TEST_F(AudioUnitAudioPlayerTest, RendersTheQueueThroughTheOutputAndCountsCatchUps) {
    ASSERT_EQ(player->init(kStereo48k), 0);
    ASSERT_EQ(player->start(), 0);
    const auto sound = Pattern(5760, 4, 1);
    // 5760 frames fill the ring exactly to its capacity.
    ASSERT_EQ(player->write(sound.data(), 5760), 5760);
    ASSERT_EQ(player->write(sound.data(), 100), 0);  // full: counted, nothing torn
    auto* stream = output->Current();
    ASSERT_NE(stream, nullptr);
    // Render goes through the fake output's own callback path instead of calling
    // OnPlaybackCallback directly.
    const auto first = stream->Render(512);
    // The output's varispeed plays one carried frame first.
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 4), std::vector<std::uint8_t>(4, 0));
    // After the carried zero frame, 511 queued frames follow, so 512 frames fill the block.
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 4, first.end()),
              std::vector<std::uint8_t>(sound.begin(), sound.begin() + 511 * 4));
    AudioPlayerStats stats;
    player->getStats(stats);
    // The render with a full ring shows up as one catch-up, and the block still counts as
    // presented, not silenced.
    EXPECT_EQ(stats.catchUps, 1u);
    EXPECT_EQ(stats.presented, 1u);
    EXPECT_EQ(stats.silenced, 0u);
}

TEST_F(AudioUnitAudioPlayerTest, FollowsTheRingBuffersTierOnce) {
    ASSERT_EQ(player->init(kStereo48k), 0);
    ASSERT_EQ(player->start(), 0);
    auto* stream = output->Current();
    now = 2'100'000'000;  // past the warm-up
    const auto sound = Pattern(4000, 4, 5);
    ASSERT_EQ(player->write(sound.data(), 4000), 4000);  // 69 %: High
    stream->Render(512);
    EXPECT_FLOAT_EQ(player->currentRate(), 1.005f);
    EXPECT_FLOAT_EQ(stream->GetPlaybackRate(), 1.005f);
    // Measuring from after the first render covers only the two blocks played at 1.005.
    const std::uint64_t afterFirst = stream->SourceFramesPulled();
    // Two blocks give 2 × 512 × 1.005 = 1029.12 source frames, checked to within one frame.
    stream->Render(512);
    stream->Render(512);
    // 1.005 × 512 per block, give or take the carried fraction.
    EXPECT_NEAR(static_cast<double>(stream->SourceFramesPulled() - afterFirst), 1029.12, 1.0);
    // The rate change is logged on the next write, not during rendering, and only once: a second
    // write logs nothing.
    const std::string log = KestroTest::CaptureLog([&] { player->write(nullptr, 0); });
    EXPECT_TRUE(KestroTest::Contains(log, "AudioUnitAudioPlayer: setting playback rate to 1.005")) << log;
    const std::string again = KestroTest::CaptureLog([&] { player->write(nullptr, 0); });
    EXPECT_FALSE(KestroTest::Contains(again, "setting playback rate")) << again;
}

TEST_F(AudioUnitAudioPlayerTest, DumpEnabledBeforeTheFormatGetsItsHeaderAtInit) {
    KestroTest::TempDir dir;
    // An empty AudioFormat leaves the format open, so the header is written at init from
    // kStereo48k.
    ASSERT_TRUE(player->enableFrameDump(dir.path().string(), AudioFormat{}));
    ASSERT_EQ(player->init(kStereo48k), 0);
    ASSERT_EQ(player->start(), 0);
    const auto sound = Pattern(512, 4, 2);
    player->write(sound.data(), 512);
    std::vector<std::uint8_t> block(512 * 4);
    player->OnPlaybackCallback(block.data(), 512);
    player->OnPlaybackCallback(block.data(), 512);  // silence is dumped too
    ASSERT_EQ(player->uninit(), 0);

    std::ifstream in(dir.File("audio_out_ring_buffer.wav"), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    // 44 header bytes plus two blocks of 512 frames × 4 bytes: one of sound and one of silence.
    ASSERT_EQ(file.size(), 44u + 2 * 512 * 4);
    const auto header = AudioOutFrameDumper::WavHeader(2, 48000, 16);
    // Comparing bytes 20 to 39 skips the RIFF size at byte 4 and the data size at byte 40, which
    // depend on how much was dumped.
    EXPECT_TRUE(std::equal(header.begin() + 20, header.end() - 4, file.begin() + 20));  // format fields
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 44, file.begin() + 44 + 2048), sound);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 44 + 2048, file.end()), std::vector<std::uint8_t>(2048, 0));
}

// The pipeline may ask for the dump before it has noted the format it just
// gave the player: the player's own format makes the header.
TEST_F(AudioUnitAudioPlayerTest, DumpEnabledAfterInitWithoutAFormatUsesThePlayersOwn) {
    KestroTest::TempDir dir;
    // Mono at 44100 Hz, so the expected header differs from the stereo 48000 Hz one.
    ASSERT_EQ(player->init(AudioFormat{0, 16, 44100, 1}), 0);
    ASSERT_TRUE(player->enableFrameDump(dir.path().string(), AudioFormat{}));
    ASSERT_EQ(player->uninit(), 0);
    std::ifstream in(dir.File("audio_out_ring_buffer.wav"), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    // Nothing was played, so the file holds only the header.
    ASSERT_EQ(file.size(), 44u);
    const auto header = AudioOutFrameDumper::WavHeader(1, 44100, 16);
    EXPECT_TRUE(std::equal(header.begin() + 20, header.end() - 4, file.begin() + 20));
}

}  // namespace
