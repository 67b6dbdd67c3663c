// Sound capture: SDL's disk driver reads its input file into the capture
// callback unchanged; the fake's devices and deliveries follow the script.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/audio/fake_audio_capture.h"
#include "platform/audio/sdl_audio_capture.h"
#include "testing/await_limit.h"
#include "testing/temp_dir.h"

namespace KestroPlatform {
namespace {

TEST(SdlAudioCaptureTest, DiskDriverDeliversTheInputFile) {
    KestroTest::TempDir dir;
    const std::string file = dir.File("in.raw");
    // Four 960-frame buffers of stereo 16-bit audio: 960 × 4 bytes per frame × 4 = 15360 bytes.
    std::vector<std::uint8_t> input(960 * 4 * 4);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A pattern that differs from byte to byte, so a dropped, repeated or reordered byte
        // breaks the comparison.
        input[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                static_cast<std::streamsize>(input.size()));
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    // Constructed after the environment is set, since SDL picks its driver and input file when the
    // audio subsystem starts. A delay of 0 keeps the disk driver from pacing its reads.
    SdlAudioCaptureBackend backend;
    ASSERT_TRUE(backend.IsValid());
    const auto names = backend.CaptureDeviceNames();
    ASSERT_FALSE(names.empty());

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> got;
    AudioCaptureSpec obtained;
    std::string error;
    auto stream = backend.Open(
        names.front(), AudioCaptureSpec{},
        [&](const std::uint8_t* data, std::size_t bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            got.insert(got.end(), data, data + bytes);
            changed.notify_all();
        },
        obtained, error);
    ASSERT_NE(stream, nullptr) << error;
    EXPECT_EQ(obtained.format, kAudioS16LSB);
    EXPECT_EQ(obtained.sampleRate, 48000);
    EXPECT_EQ(obtained.channels, 2);
    // These expected values are the defaults of AudioCaptureSpec, which the device must deliver
    // unchanged.
    EXPECT_EQ(obtained.samples, 960);
    stream->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, KestroTest::kAwaitLimit, [&] { return got.size() >= input.size(); }));
    }
    // Closing the stream first ends the callback, so `got` is read while nothing is still
    // appending to it. Only the first input.size() bytes are compared because more may have
    // arrived.
    stream.reset();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<long>(input.size())), input);

    std::string unknownError;
    // A device name SDL does not list must fail with a reason.
    EXPECT_EQ(backend.Open("no such microphone", AudioCaptureSpec{}, nullptr, obtained, unknownError), nullptr);
    EXPECT_FALSE(unknownError.empty());
}

TEST(FakeAudioCaptureTest, FollowsTheScript) {
    FakeAudioCaptureBackend backend;
    backend.Plug("Mic A");
    backend.Plug("Mic B");
    EXPECT_EQ(backend.CaptureDeviceNames(), (std::vector<std::string>{"Mic A", "Mic B"}));
    EXPECT_FALSE(backend.DefaultCaptureDeviceName().has_value());
    backend.SetDefault("Mic B");
    EXPECT_EQ(backend.DefaultCaptureDeviceName(), "Mic B");

    std::size_t received = 0;
    AudioCaptureSpec obtained;
    std::string error;
    backend.FailNextOpen("Mic A");
    // The first Open consumes the failure flag, so the next one on the same name succeeds.
    EXPECT_EQ(backend.Open("Mic A", {}, nullptr, obtained, error), nullptr);
    auto stream = backend.Open(
        "Mic A", {}, [&](const std::uint8_t*, std::size_t bytes) { received += bytes; }, obtained, error);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(backend.Capture("Mic A", std::vector<std::uint8_t>(8)), 0);  // not started
    stream->Start();
    EXPECT_EQ(backend.Capture("Mic A", std::vector<std::uint8_t>(8)), 1);
    EXPECT_EQ(received, 8u);
    stream.reset();
    // Destroying the stream unregisters it from the device.
    EXPECT_EQ(backend.OpenStreams("Mic A"), 0);
    backend.Unplug("Mic B");
    // Unplugging the default device clears the default.
    EXPECT_FALSE(backend.DefaultCaptureDeviceName().has_value());
}

}  // namespace
}  // namespace KestroPlatform
