// The SDL backend on SDL's disk driver: what the pull callback gives is what
// the driver writes to its file.
#include "platform/audio/sdl_audio_output.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "testing/await_limit.h"
#include "testing/temp_dir.h"

namespace KestroPlatform {
namespace {

// Runs the SDL backend on SDL's disk driver and checks that the frames the pull callback writes
// reach the driver's output file in order. The callback fills a stereo ramp, with left = n and
// right = -n, and counts frames under a mutex. The test waits until 4096 frames have been pulled,
// then closes everything and reads the file back. The output starts with one zero frame before the
// ramp.
TEST(SdlAudioOutputTest, DiskDriverWritesThePulledRampAfterOneFrame) {
    KestroTest::TempDir dir;
    const std::string file = dir.File("out.raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    // Filled only after the stream and the backend are gone, at the end of the inner block.
    std::vector<std::uint8_t> bytes;
    {
        SdlAudioOutputBackend backend;
        ASSERT_TRUE(backend.IsValid());
        std::mutex mutex;
        std::condition_variable changed;
        std::int64_t pulled = 0;
        std::int16_t next = 0;
        std::string error;
        auto stream = backend.Open(
            {48000, 2, 512},
            [&](std::uint8_t* out, std::size_t frames) {
                auto* s = reinterpret_cast<std::int16_t*>(out);
                // `next` is changed outside the mutex; only `pulled` is guarded.
                for (std::size_t i = 0; i < frames; ++i, ++next) {
                    s[2 * i] = next;
                    s[2 * i + 1] = static_cast<std::int16_t>(-next);
                }
                std::lock_guard<std::mutex> lock(mutex);
                pulled += static_cast<std::int64_t>(frames);
                changed.notify_all();
            },
            error);
        ASSERT_NE(stream, nullptr) << error;
        EXPECT_EQ(stream->Spec().bufferFrames, 512);
        ASSERT_TRUE(stream->Start());
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return pulled >= 4096; }));
        }
        // Stream Lock keeps the callback from running while `next` is read, since the mutex does
        // not cover it.
        stream->Lock();
        const std::int16_t seen = next;
        stream->Unlock();
        EXPECT_GE(seen, 4096);
        stream.reset();
    }
    std::ifstream in(file, std::ios::binary);
    // The stream is closed and the backend destroyed before the file is read back.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    // The driver writes silent blocks while the device is paused, before
    // the start: skip them.
    const std::size_t blockBytes = 512 * 4;
    // Each block is 512 frames × 2 channels × 2 bytes = 2048 bytes; the first real block is not
    // all zero because its third frame holds 1 and -1.
    while (bytes.size() >= blockBytes &&
           std::all_of(bytes.begin(), bytes.begin() + blockBytes, [](std::uint8_t b) { return b == 0; })) {
        bytes.erase(bytes.begin(), bytes.begin() + blockBytes);
    }
    // 4096 frames × 4 bytes per stereo frame.
    ASSERT_GE(bytes.size(), 4096u * 4);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    // Copied rather than cast, so the sample reads need no alignment of the byte buffer.
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    EXPECT_EQ(samples[0], 0);  // the carried frame
    for (std::size_t i = 1; i < 4096; ++i) {
        // Frame i holds ramp value i - 1, e.g. frame 2 is 1 / -1, because of the carried frame.
        ASSERT_EQ(samples[2 * i], static_cast<std::int16_t>(i - 1)) << i;
        ASSERT_EQ(samples[2 * i + 1], static_cast<std::int16_t>(-(static_cast<int>(i) - 1))) << i;
    }
}

TEST(SdlAudioOutputTest, RefusesFormatsItCannotOpen) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    SdlAudioOutputBackend backend;
    ASSERT_TRUE(backend.IsValid());
    std::string error;
    // A stream with zero channels is refused, and the reason is left in `error`.
    EXPECT_EQ(backend.Open({48000, 0, 512}, [](std::uint8_t*, std::size_t) {}, error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace KestroPlatform
