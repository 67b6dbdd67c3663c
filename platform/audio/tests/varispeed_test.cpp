// The varispeed and the fake output: rate 1 is the source one frame late, a
// faster rate consumes proportionally more source frames, and a ramp stays a
// ramp across blocks.
#include "platform/audio/varispeed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/audio/fake_audio_output.h"

namespace KestroPlatform {
namespace {

// A mono source counting up from 1.
struct Ramp {
    // Drives Varispeed with counting sources and checks what comes out and how many source frames
    // it pulls. Ramp writes consecutive 16-bit values and keeps counting across calls, so any lost
    // or repeated frame shows up in the output. Other tests check the one-frame delay at rate 1,
    // the pulled count at faster and slower rates, stereo separation, and that a NaN rate is
    // ignored. The last test checks that the fake backend renders only after Start and can fail an
    // Open on request.
    std::int16_t next = 1;
    // Writes each sample with memcpy, so the destination needs no 16-bit alignment.
    void operator()(std::uint8_t* out, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i, ++next) {
            std::memcpy(out + i * 2, &next, 2);
        }
    }
};

// Mono, so one int16 per frame.
std::vector<std::int16_t> RenderMono(Varispeed& v, std::size_t frames) {
    std::vector<std::int16_t> out(frames);
    v.Render(reinterpret_cast<std::uint8_t*>(out.data()), frames);
    return out;
}

TEST(VarispeedTest, UnitRateIsTheSourceOneFrameLate) {
    Ramp ramp;
    Varispeed v(1, 512, std::ref(ramp));
    const auto first = RenderMono(v, 4);
    // The first frame is the carried zero frame, so the ramp's 4 is held back to the next block.
    EXPECT_EQ(first, (std::vector<std::int16_t>{0, 1, 2, 3}));
    const auto second = RenderMono(v, 4);
    EXPECT_EQ(second, (std::vector<std::int16_t>{4, 5, 6, 7}));
    // At rate 1, each block pulls exactly as many frames as it renders: 4 + 4.
    EXPECT_EQ(v.SourceFramesPulled(), 8u);
}

TEST(VarispeedTest, RatesConsumeProportionallyAndStayContinuous) {
    struct Case {
        float rate;
        std::uint64_t expectedPulled;  // after 60 blocks of 512 (the ramp stays below 32767)
    };
    // The expected counts are about 60 × 512 × rate. For example, 30720 × 1.005 ≈ 30873.6, which
    // is within one frame of 30874.
    for (const Case c : {Case{1.005f, 30874}, Case{0.995f, 30566}, Case{1.0f, 30720}}) {
        Ramp ramp;
        Varispeed v(1, 512, std::ref(ramp));
        v.SetRate(c.rate);
        // Below the carried zero that comes first.
        std::int16_t last = -1;
        for (int block = 0; block < 60; ++block) {
            for (std::int16_t s : RenderMono(v, 512)) {
                // Linear interpolation of a ramp never goes back.
                ASSERT_GE(s, last) << "rate " << c.rate;
                last = s;
            }
        }
        EXPECT_NEAR(static_cast<double>(v.SourceFramesPulled()), static_cast<double>(c.expectedPulled), 1.0)
            << "rate " << c.rate;
    }
}

TEST(VarispeedTest, StereoChannelsStaySeparateAndNanKeepsTheRate) {
    std::vector<std::int16_t> out(2 * 256);
    Varispeed v(2, 256, [](std::uint8_t* dst, std::size_t frames) {
        auto* s = reinterpret_cast<std::int16_t*>(dst);
        for (std::size_t i = 0; i < frames; ++i) {
            s[2 * i] = 1000;
            s[2 * i + 1] = -1000;
        }
    });
    v.SetRate(1.005f);
    v.SetRate(std::numeric_limits<float>::quiet_NaN());
    // The NaN is ignored, so the last rate in range stands.
    EXPECT_FLOAT_EQ(v.GetRate(), 1.005f);
    // The first block blends from the carried zero toward 1000 and comes out wrong. The second
    // overwrites it, and its carried frame is already 1000 / -1000, so every sample is exact.
    v.Render(reinterpret_cast<std::uint8_t*>(out.data()), 256);
    v.Render(reinterpret_cast<std::uint8_t*>(out.data()), 256);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(out[2 * i], 1000);
        ASSERT_EQ(out[2 * i + 1], -1000);
    }
}

TEST(FakeAudioOutputTest, RendersOnlyWhileStartedAndScriptsOpenFailures) {
    FakeAudioOutputBackend backend;
    std::string error;
    backend.FailNextOpen("no device");
    // The scripted failure applies to this Open, whatever the spec, and its message becomes the
    // error.
    EXPECT_EQ(backend.Open({}, [](std::uint8_t*, std::size_t) {}, error), nullptr);
    EXPECT_EQ(error, "no device");

    Ramp ramp;
    auto stream = backend.Open({48000, 1, 512}, std::ref(ramp), error);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(backend.Current(), stream.get());
    // Before Start, rendering gives silence, 8 mono frames × 2 bytes, and pulls nothing from the
    // source.
    EXPECT_EQ(backend.Current()->Render(8), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(backend.Current()->SourceFramesPulled(), 0u);
    ASSERT_TRUE(stream->Start());
    backend.Current()->Render(8);
    EXPECT_EQ(backend.Current()->SourceFramesPulled(), 8u);
    stream.reset();
    // Current clears itself when the stream it points to is destroyed.
    EXPECT_EQ(backend.Current(), nullptr);
}

}  // namespace
}  // namespace KestroPlatform
