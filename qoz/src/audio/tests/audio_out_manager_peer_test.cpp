// The VM's sound end to end: the stand-in streamer sends a tone over KTFP or
// KUFP, the manager's channel decodes it into the player, and SDL's disk
// driver writes what the sound card would have played. The file must hold
// the stream, whole blocks of it between silent blocks.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "audio/audio_out_manager.h"
#include "audio/src/audio_unit_audio_player.h"
#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "platform/audio/sdl_audio_output.h"
#include "testing/await_limit.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace QOZ {
namespace {

// Frames per player block; the disk file is cut into blocks of this size, so silence is detected
// and dropped one whole block at a time.
constexpr std::size_t kBlockFrames = AudioUnitAudioPlayer::kBufferFrames;
// One stereo frame of two 16-bit samples; it is also the size of the one-frame delay skipped at
// the head of the disk file.
constexpr std::size_t kFrameBytes = 4;

// The tone the stand-in makes: stereo, right = -left.
std::vector<std::int16_t> Tone(double freq, std::size_t frames) {
    std::vector<std::int16_t> samples;
    samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes only from the frame index at 48000 Hz, so the same call always gives the
        // same samples; the sample-exact checks compare the output against this, so the amplitude,
        // rate and rounding must match what the streamer sends.
        const auto v = static_cast<std::int16_t>(std::nearbyint(12000 * std::sin(2 * M_PI * freq * i / 48000.0)));
        samples.push_back(v);
        // Negating a value within ±12000 cannot overflow int16.
        samples.push_back(static_cast<std::int16_t>(-v));
    }
    return samples;
}

// The disk file after parsing: the sound blocks joined end to end, and how many all-zero blocks
// were dropped between or around them.
struct Playback {
    std::vector<std::int16_t> sound;  // the non-silent blocks, in order
    std::size_t silentBlocks = 0;
};

// Undoes the output's one-frame delay and drops the silent blocks.
Playback ReadDiskOutput(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, so the loop below never runs and both
    // fields stay empty.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    Playback out;
    const std::size_t blockBytes = kBlockFrames * kFrameBytes;
    // Starts one frame in to undo the delay, then steps a whole block at a time; a trailing
    // partial block is ignored. For example, a file of 4 + 3 × blockBytes + 100 bytes yields three
    // blocks and drops the last 100 bytes.
    for (std::size_t at = kFrameBytes; at + blockBytes <= bytes.size(); at += blockBytes) {
        const std::uint8_t* block = bytes.data() + at;
        bool silent = true;
        // Stops at the first non-zero byte, so a sound block usually costs only a few reads.
        for (std::size_t i = 0; i < blockBytes && silent; ++i) {
            silent = block[i] == 0;
        }
        // Only an entirely zero block counts as silence; a block with any sound is kept whole,
        // zeros included.
        if (silent) {
            ++out.silentBlocks;
            continue;
        }
        const std::size_t first = out.sound.size();
        // kBlockFrames × 2 int16 samples are exactly blockBytes bytes, so the copy fills the new
        // space exactly.
        out.sound.resize(first + kBlockFrames * 2);
        std::memcpy(out.sound.data() + first, block, blockBytes);
    }
    return out;
}

class AudioOutRoadTest : public ::testing::Test {
  protected:
    // The SDL variables must be set before the backend is built, because the driver and its output
    // file are chosen when the output opens.
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        ::unsetenv("SDL_DISKAUDIODELAY");  // real time
        backend = std::make_shared<KestroPlatform::SdlAudioOutputBackend>();
        ASSERT_TRUE(backend->IsValid());
    }

    void Make(ChannelType protocol, std::int32_t codec, std::uint16_t port,
              std::shared_ptr<CryptoFactory> cipher = nullptr) {
        AudioOutManager::Config config;
        config.host = "127.0.0.1";
        config.port = port;
        config.codec = codec;
        config.protocol = protocol;
        config.encrypted = cipher != nullptr;
        // The player factory captures its own copy of the backend pointer rather than this.
        auto output = backend;
        manager = std::make_shared<AudioOutManager>(
            config,
            [this](KestroAudioDeviceEvents event) {
                // Any event other than an out-notify fails the test.
                const auto* notify = std::get_if<KestroAudioOutNotifyEvent>(&event);
                ASSERT_NE(notify, nullptr);
                EXPECT_EQ(notify->clientId, 3);
                // This mutex also guards notifications and is the one AwaitNotification waits on.
                // Both the manager's reaction and the record below happen under it.
                std::lock_guard lock(mutex);
                // The session client's reaction, on the engine thread here.
                if (auto self = weakManager.lock()) {
                    if (notify->notification == kAudioOutChannelStarted) {
                        self->OnChannelStarted();
                    } else if (notify->notification == kAudioOutChannelStopped) {
                        self->OnChannelStopped();
                    }
                }
                notifications.push_back(notify->notification);
                changed.notify_all();
            },
            std::weak_ptr<ChannelsObserver>{}, std::weak_ptr<Kestro::ChannelManager::Client>{}, 3,
            std::vector<std::uint8_t>{0xAA, 0xBB}, std::move(cipher),
            [output] { return std::make_shared<AudioUnitAudioPlayer>(output); });
        // Assigned only after construction, so notifications sent during the constructor get no
        // reaction.
        weakManager = manager;
    }
    // Runs even when an ASSERT ends the test early, so the manager and its output close before the
    // temporary directory goes.
    void TearDown() override { manager.reset(); }

    // True as soon as n is anywhere in the history, including notifications recorded before the
    // call; false once kAwaitLimit passes without it.
    bool AwaitNotification(std::int32_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
            return std::find(notifications.begin(), notifications.end(), n) != notifications.end();
        });
    }

    // The player's ring has been drained to less than one block.
    bool AwaitDrained() {
        // Null if the pipeline's player is not an AudioUnitAudioPlayer; the loop then never
        // succeeds and returns false at the limit.
        auto player = std::dynamic_pointer_cast<AudioUnitAudioPlayer>(manager->GetPipeline()->GetPlayer());
        const auto limit = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (std::chrono::steady_clock::now() < limit) {
            // Less than one block left means the output has taken every whole block the stream
            // delivered.
            if (player && player->ringBuffer() && player->ringBuffer()->availableFrames() < kBlockFrames) {
                return true;
            }
            // The audio thread tells nobody when it reads: look again soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Played sound must be a prefix of the tone, sample for sample, and the block counts must
    // agree with the player's own statistics.
    void CheckPcmPlayback(std::size_t sentFrames, const AudioPlayerStats& stats) {
        const Playback played = ReadDiskOutput(output);
        const std::vector<std::int16_t> tone = Tone(440, sentFrames);
        // Up to two blocks may be missing from the end. For example, 60 blocks of 960 frames give
        // 115200 samples, so at least 115200 − 4 × kBlockFrames samples must be in the file.
        ASSERT_GE(played.sound.size(), tone.size() - 2 * kBlockFrames * 2);
        ASSERT_LE(played.sound.size(), tone.size());
        // Same index in both vectors, so a lost, repeated or reordered block, or a one-frame
        // shift, fails at its first sample.
        for (std::size_t i = 0; i < played.sound.size(); ++i) {
            ASSERT_EQ(played.sound[i], tone[i]) << "sample " << i;
        }
        // Every silent block the player counted is in the file (but for the
        // last one, cut by the one-frame shift); the driver adds its own
        // while the output is paused.
        EXPECT_GE(played.silentBlocks + 1, stats.silenced);
        // Whole blocks only; sound.size() is always a multiple of kBlockFrames × 2.
        const std::size_t soundBlocks = played.sound.size() / (kBlockFrames * 2);
        // The player's non-silent blocks are at least those in the file and at most one more, the
        // one cut short at the end.
        EXPECT_GE(stats.presented - stats.silenced, soundBlocks);
        EXPECT_LE(stats.presented - stats.silenced, soundBlocks + 1);
    }

    // Declared before output, so the directory exists when output's initializer asks it for a
    // path.
    KestroTest::TempDir dir;
    std::string output = dir.File("played.raw");
    std::shared_ptr<KestroPlatform::SdlAudioOutputBackend> backend;
    std::shared_ptr<AudioOutManager> manager;
    std::weak_ptr<AudioOutManager> weakManager;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> notifications;
};

TEST_F(AudioOutRoadTest, PcmOverKtfpPlaysSampleExact) {
    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/audio_streamer.py"),
                                  "--transport", "tcp", "--codec", "pcm", "--seconds", "1.2"});
    // The streamer prints its listening port before it accepts connections.
    const int port = std::stoi(peer.WaitForLine("PORT "));
    Make(ChannelType::TCP, kAudioCodecPcm, static_cast<std::uint16_t>(port));
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStarted));
    EXPECT_EQ(manager->GetState(), NetworkState::Started);
    // Connection seen from the streamer's side; an empty result means the line never came.
    ASSERT_NE(peer.WaitForLine("CONNECT "), "");
    bool done = false;
    // done reports whether the DONE line was seen; the number after it is how many tone blocks
    // were sent.
    const int blocks = std::stoi(peer.WaitForLine("DONE ", &done));
    ASSERT_TRUE(done);
    // Wait until the output has played what arrived before looking at counts or the file.
    ASSERT_TRUE(AwaitDrained());
    AudioOutChannelStats channelStats;
    ASSERT_EQ(manager->GetStats(channelStats), 0);
    // One frame more than the tone blocks the streamer reported.
    EXPECT_EQ(channelStats.framesReceived, static_cast<std::uint64_t>(blocks) + 1);

    // Held so its statistics can still be read after Stop and after the manager is gone.
    auto player = manager->GetPipeline()->GetPlayer();
    AudioPlayerStats stats;
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStopped));
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    // Read after Stop so the counts are final when compared with the file.
    player->getStats(stats);
    player.reset();
    manager.reset();  // closes the output and its file
    // 960 frames per block reported by the streamer gives the length of tone expected.
    CheckPcmPlayback(static_cast<std::size_t>(blocks) * 960, stats);
}

// Recording the stream: both dumps are private WAV files; the decoder's
// holds the stream as it came, the player's what the output took (silent
// blocks included).
TEST_F(AudioOutRoadTest, RecordingDumpsWhatWasDecodedAndPlayed) {
    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/audio_streamer.py"),
                                  "--transport", "tcp", "--codec", "pcm", "--seconds", "1.2"});
    const int port = std::stoi(peer.WaitForLine("PORT "));
    Make(ChannelType::TCP, kAudioCodecPcm, static_cast<std::uint16_t>(port));
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStarted));
    // Dumping is switched on only once the streamer has printed HEADER.
    ASSERT_NE(peer.WaitForLine("HEADER"), "x");
    const std::string dumps = dir.File("recording");
    // Both dump files are written into this directory.
    EXPECT_EQ(manager->EnableFrameDump(dumps), 1);
    bool done = false;
    const int blocks = std::stoi(peer.WaitForLine("DONE ", &done));
    ASSERT_TRUE(done);
    ASSERT_TRUE(AwaitDrained());
    // Dumping is switched off before Stop, while the manager is still running.
    EXPECT_EQ(manager->DisableFrameDump(), 1);
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStopped));
    manager.reset();

    const std::vector<std::int16_t> tone = Tone(440, static_cast<std::size_t>(blocks) * 960);
    auto readWav = [](const std::string& path, std::vector<std::int16_t>& samples) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // Shorter than the 44-byte canonical WAV header: no samples to read.
        if (bytes.size() < 44) {
            return false;
        }
        // Everything after the header is taken as 16-bit samples; an odd trailing byte is dropped.
        samples.resize((bytes.size() - 44) / 2);
        std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
        // The RIFF magic is checked only after the samples are copied.
        return std::string(bytes.begin(), bytes.begin() + 4) == "RIFF";
    };
    // A contiguous part of the tone, found by its first stereo frame.
    auto isPartOfTone = [&tone](const std::vector<std::int16_t>& part) {
        // Steps of two samples keep each candidate start on a frame boundary, so left and right
        // channels cannot be swapped by a one-sample offset.
        for (std::size_t start = 0; start + part.size() <= tone.size(); start += 2) {
            if (std::equal(part.begin(), part.end(), tone.begin() + static_cast<long>(start))) {
                return true;
            }
        }
        return false;
    };
    // The decoder dump must match the tone directly; the ring-buffer dump has silent blocks
    // removed first.
    for (const char* name : {"audio_out_decoder.wav", "audio_out_ring_buffer.wav"}) {
        const std::string path = dumps + "/" + name;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
        // Only the owner may read or write each dump.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        std::vector<std::int16_t> samples;
        ASSERT_TRUE(readWav(path, samples)) << name;
        // Each dump must hold more than 960 frames of stereo samples.
        ASSERT_GT(samples.size(), 2u * 960) << name;
        if (std::string(name) == "audio_out_decoder.wav") {
            EXPECT_TRUE(isPartOfTone(samples)) << name;
        } else {
            // Drop the silent blocks; the rest is the tone, in order.
            std::vector<std::int16_t> sound;
            // Assumes the dump starts on a block boundary; a trailing partial block is dropped.
            for (std::size_t at = 0; at + kBlockFrames * 2 <= samples.size(); at += kBlockFrames * 2) {
                const auto begin = samples.begin() + static_cast<long>(at);
                const auto end = begin + static_cast<long>(kBlockFrames * 2);
                if (std::any_of(begin, end, [](std::int16_t v) { return v != 0; })) {
                    sound.insert(sound.end(), begin, end);
                }
            }
            ASSERT_FALSE(sound.empty());

            EXPECT_TRUE(isPartOfTone(sound)) << name;
        }
    }
    struct stat folder {};
    ASSERT_EQ(::stat(dumps.c_str(), &folder), 0);
    // The dump directory is likewise owner-only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

class AudioOutKufpRoadTest : public AudioOutRoadTest, public ::testing::WithParamInterface<bool> {};

// Plain, and sealed with the session's "AudioOut" cipher.
TEST_P(AudioOutKufpRoadTest, PcmOverKufpPlaysSampleExact) {
    // false runs the stream plain; true seals it and gives both sides the key.
    const bool sealed = GetParam();
    std::vector<std::string> argv = {KestroTest::kPython3, KestroTest::PeerScript("streamer/audio_streamer.py"),
                                     "--transport", "udp", "--codec", "pcm", "--seconds", "1.2"};
    std::shared_ptr<CryptoFactory> cipher;
    if (sealed) {
        // The streamer seals with its own key, which the session learnt.
        std::vector<std::uint8_t> streamerKey(32);
        std::string hex;
        for (std::size_t i = 0; i < streamerKey.size(); ++i) {
            streamerKey[i] = static_cast<std::uint8_t>(i * 37 + 11);
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", streamerKey[i]);
            hex += two;
        }
        cipher = std::make_shared<CryptoFactory>(CryptoCipherType::ChaCha20Poly1305);
        ASSERT_TRUE(cipher->GenerateKey());
        // The receive side uses the streamer's key, so the manager can open what the streamer
        // seals.
        ASSERT_TRUE(cipher->SetRxConfig({streamerKey, 12, 16}));
        argv.push_back("--key");
        argv.push_back(hex);
    }
    KestroTest::PeerProcess peer(argv);
    const int port = std::stoi(peer.WaitForLine("PORT "));
    // A non-null cipher also sets config.encrypted in Make.
    Make(ChannelType::UDP, kAudioCodecPcm, static_cast<std::uint16_t>(port), cipher);
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStarted));
    bool done = false;
    const int blocks = std::stoi(peer.WaitForLine("DONE ", &done));
    ASSERT_TRUE(done);
    ASSERT_TRUE(AwaitDrained());
    auto player = manager->GetPipeline()->GetPlayer();
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStopped));
    AudioPlayerStats stats;
    player->getStats(stats);
    player.reset();
    manager.reset();
    CheckPcmPlayback(static_cast<std::size_t>(blocks) * 960, stats);
}

// Names the two runs Plain and Sealed.
INSTANTIATE_TEST_SUITE_P(Sealing, AudioOutKufpRoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

// Opus from an ffmpeg-made file, against ffmpeg's own decoding of it: the
// same sound after the encoder's pre-skip, which the stream keeps.
TEST_F(AudioOutRoadTest, OpusOverKtfpMatchesFfmpegsDecoding) {
    const std::string ogg = dir.File("tone.ogg");
    // Makes a 1.2-second, 440 Hz stereo Opus file with 20 ms frames for the streamer to send.
    ASSERT_EQ(KestroTest::RunCommand({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000:duration=1.2", "-ac", "2", "-c:a",
                                      "libopus", "-b:a", "160k", "-frame_duration", "20", "-y", ogg})
                  .status,
              0);
    // ffmpeg's own decoding of that file, as raw 16-bit little-endian stereo at 48000 Hz on
    // stdout, is the reference.
    const auto reference = KestroTest::RunCommand(
        {"/usr/bin/ffmpeg", "-v", "error", "-c:a", "libopus", "-i", ogg, "-f", "s16le", "-ac", "2", "-ar", "48000", "-"});
    ASSERT_EQ(reference.status, 0);
    std::vector<std::int16_t> expected(reference.output.size() / 2);
    std::memcpy(expected.data(), reference.output.data(), expected.size() * 2);

    KestroTest::PeerProcess peer({KestroTest::kPython3, KestroTest::PeerScript("streamer/audio_streamer.py"),
                                  "--transport", "tcp", "--codec", "opus", "--ogg", ogg});
    const int port = std::stoi(peer.WaitForLine("PORT "));
    Make(ChannelType::TCP, kAudioCodecOpus, static_cast<std::uint16_t>(port));
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStarted));
    bool done = false;
    peer.WaitForLine("DONE ", &done);
    ASSERT_TRUE(done);
    ASSERT_TRUE(AwaitDrained());
    ASSERT_EQ(manager->Stop(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStopped));
    manager.reset();

    const Playback played = ReadDiskOutput(output);
    // The output must hold more than half as many samples as the reference.
    ASSERT_GT(played.sound.size(), expected.size() / 2);
    // Find the pre-skip (in frames), then compare.
    const std::size_t window = 4800 * 2;
    std::size_t bestSkip = 0;
    double bestError = -1;
    // Tries every offset from 0 to 1999 frames and keeps the one with the least squared error. For
    // example, skip 312 compares played[624 + 9600 + i] with expected[9600 + i].
    for (std::size_t skip = 0; skip < 2000; ++skip) {
        double error = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double d = static_cast<double>(played.sound[skip * 2 + 9600 + i]) - expected[9600 + i];
            error += d * d;
        }
        // bestError below zero marks the first try; ties keep the smaller skip.
        if (bestError < 0 || error < bestError) {
            bestError = error;
            bestSkip = skip;
        }
    }
    double signal = 0;
    double noise = 0;
    // Only the overlap of the shifted output and the reference is compared.
    const std::size_t n = std::min(played.sound.size() - bestSkip * 2, expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double s = expected[i];
        const double d = static_cast<double>(played.sound[bestSkip * 2 + i]) - s;
        signal += s * s;
        noise += d * d;
    }
    // The floor keeps the log finite when the two agree exactly.
    const double snr = 10 * std::log10(signal / std::max(noise, 1e-9));
    EXPECT_GE(snr, 50.0) << "pre-skip " << bestSkip << " frames";
    // The found offset must equal this fixed pre-skip.
    EXPECT_EQ(bestSkip, 312u);
}

TEST_F(AudioOutRoadTest, StreamerGoneIsReported) {
    auto peer = std::make_unique<KestroTest::PeerProcess>(
        std::vector<std::string>{KestroTest::kPython3, KestroTest::PeerScript("streamer/audio_streamer.py"),
                                 "--transport", "tcp", "--codec", "pcm", "--seconds", "10"});
    const int port = std::stoi(peer->WaitForLine("PORT "));
    Make(ChannelType::TCP, kAudioCodecPcm, static_cast<std::uint16_t>(port));
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(AwaitNotification(kAudioOutChannelStarted));
    ASSERT_NE(peer->WaitForLine("HEADER"), "x");
    // Destroying the PeerProcess ends the streamer mid-stream.
    peer.reset();  // killed mid-stream
    std::unique_lock lock(mutex);
    // Either a receive error or a stop counts as reporting the loss.
    ASSERT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit, [&] {
        return std::find_if(notifications.begin(), notifications.end(), [](std::int32_t n) {
                   return n == kAudioOutChannelReceiveError || n == kAudioOutChannelStopped;
               }) != notifications.end();
    }));
}

}  // namespace
}  // namespace QOZ
