// The PCM ring buffer: index scheme across the unused gap, clamping, the
// catch-up on a full buffer, rate tiers on a fake clock, and a producer and
// a consumer running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "audio/src/audio_ring_buffer.h"
#include "testing/log_capture.h"

namespace {

// Clock units per millisecond: adding 251 * kMs is logged as 251ms.
constexpr std::int64_t kMs = 1'000'000;

// Get returns a clock that reads now through this, so the test moves time by changing now. The
// FakeClock must outlive the ring that uses it.
struct FakeClock {
    std::int64_t now = 1'000 * kMs;
    AudioRingBuffer::Clock Get() {
        return [this] { return now; };
    }
};

// Consecutive values starting at from, so any reordering or gap shows up on read.
std::vector<std::int32_t> Ramp(std::int32_t from, std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = from + static_cast<std::int32_t>(i);
    }
    return v;
}

TEST(AudioRingBufferTest, SizesFollowTheCapacity) {
    // Each case lists capacity, physical size and gap. 5760 rounds up to 8192, leaving a gap of
    // 8192 - 5760 = 2432. 4096 fits exactly, 0 is treated as 1, and 3 becomes 4 with a gap of 1.
    const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> cases = {
        {5760, 8192, 2432}, {4096, 4096, 0}, {1, 1, 0}, {0, 1, 0}, {3, 4, 1}};
    for (const auto& [capacity, physical, gap] : cases) {
        AudioRingBuffer ring(capacity, 4, "test");
        EXPECT_EQ(ring.physicalSize(), physical) << capacity;
        EXPECT_EQ(ring.gap(), gap) << capacity;
    }
}

TEST(AudioRingBufferTest, FramesComeBackInOrderAcrossManyLaps) {
    AudioRingBuffer ring(5760, 4, "test");
    std::int32_t next = 0;
    std::int32_t expected = 0;
    std::vector<std::int32_t> out(5760);
    // Uneven blocks cross the end of the used part of each lap many times.
    for (int round = 0; round < 200; ++round) {
        // Block sizes cycle from 1000 to 1000 + 6 * 613 = 4678. All fit within 5760, so no write
        // is cut and each read empties the ring.
        const std::size_t n = 1000 + static_cast<std::size_t>(round % 7) * 613;
        const auto in = Ramp(next, n);
        ASSERT_EQ(ring.write(in.data(), n), n);
        next += static_cast<std::int32_t>(n);
        EXPECT_EQ(ring.availableFrames(), n);
        ASSERT_EQ(ring.read(out.data(), out.size()), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], expected++);
        }
        EXPECT_TRUE(ring.isEmpty());
    }
    EXPECT_EQ(ring.getCatchUpCount(), 0u);
}

TEST(AudioRingBufferTest, FullCapacityWriteAndReadBack) {
    AudioRingBuffer ring(5760, 4, "test");
    std::vector<std::int32_t> out(5760);
    auto first = Ramp(0, 3000);
    // Writing and reading 3000 frames first moves the position, so the full 5760-frame write has
    // to wrap.
    ring.write(first.data(), first.size());
    ring.read(out.data(), 3000);
    const auto in = Ramp(5000, 5760);
    ASSERT_EQ(ring.write(in.data(), in.size()), 5760u);
    ASSERT_EQ(ring.read(out.data(), out.size()), 5760u);
    EXPECT_EQ(out, in);
}

TEST(AudioRingBufferTest, OversizedWriteIsClamped) {
    AudioRingBuffer ring(100, 4, "test");
    const auto in = Ramp(0, 150);
    std::uint64_t written = 0;
    const std::string log = KestroTest::CaptureLog([&] { written = ring.write(in.data(), in.size()); });
    // Only the first 100 of the 150 values are stored, as the read-back shows.
    EXPECT_EQ(written, 100u);
    EXPECT_TRUE(KestroTest::Contains(log, "AudioRingBuffer: write count 150 exceeds capacity 100, clamping")) << log;
    std::vector<std::int32_t> out(100);
    ASSERT_EQ(ring.read(out.data(), 100), 100u);
    EXPECT_EQ(out, Ramp(0, 100));
}

TEST(AudioRingBufferTest, FullBufferKeepsWhatFitsAndCountsTheRest) {
    AudioRingBuffer ring(100, 4, "test");
    const auto a = Ramp(0, 70);
    ring.write(a.data(), a.size());
    const auto b = Ramp(1000, 100);
    std::uint64_t written = 0;
    const std::string log = KestroTest::CaptureLog([&] { written = ring.write(b.data(), b.size()); });
    // With 70 frames held, only 30 of the new 100 are taken. One catch-up is counted and 70 frames
    // are counted as dropped, while the read returns the first 70 values followed by the first 30
    // new ones.
    EXPECT_EQ(written, 30u);
    EXPECT_EQ(ring.getCatchUpCount(), 1u);
    EXPECT_EQ(ring.getDroppedFrames(), 70u);
    EXPECT_EQ(ring.availableFrames(), 100u);
    EXPECT_TRUE(KestroTest::Contains(log, "CATCH-UP! Evicting 70 frames (requested: 100, avail: 30)")) << log;
    std::vector<std::int32_t> out(100);
    ASSERT_EQ(ring.read(out.data(), 100), 100u);
    EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + 70), a);
    EXPECT_EQ(std::vector<std::int32_t>(out.begin() + 70, out.end()), Ramp(1000, 30));
}

TEST(AudioRingBufferTest, EmptyReadsAndReset) {
    AudioRingBuffer ring(64, 4, "test");
    std::vector<std::int32_t> out(64);
    EXPECT_EQ(ring.read(out.data(), 64), 0u);
    const auto in = Ramp(0, 40);
    ring.write(in.data(), in.size());
    ring.reset();
    EXPECT_EQ(ring.availableFrames(), 0u);
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_EQ(ring.read(out.data(), 64), 0u);
}

// A gap of exactly 250 ms does not re-arm the warm-up; 251 ms does, even when the write carries
// zero frames.
TEST(AudioRingBufferTest, SilenceLongerThan250msReArmsTheWarmUp) {
    FakeClock clock;
    AudioRingBuffer ring(1000, 4, "audio-out:test", clock.Get());
    const auto in = Ramp(0, 1);
    std::vector<std::int32_t> out(1000);
    std::string log = KestroTest::CaptureLog([&] { ring.write(in.data(), 1); });
    EXPECT_FALSE(KestroTest::Contains(log, "re-arming")) << log;
    clock.now += 250 * kMs;
    log = KestroTest::CaptureLog([&] { ring.write(in.data(), 1); });
    EXPECT_FALSE(KestroTest::Contains(log, "re-arming")) << log;
    clock.now += 251 * kMs;
    log = KestroTest::CaptureLog([&] { ring.write(in.data(), 0); });
    EXPECT_TRUE(KestroTest::Contains(
        log, "AudioRingBuffer[audio-out:test]: producer resumed after 251ms silence, re-arming warm-up window"))
        << log;
}

// Fills the ring to `percent` of 1000 frames at the clock's time.
void FillTo(AudioRingBuffer& ring, int percent) {
    // Drains the ring by reading up to 1000 frames, then writes percent * 10 frames. For example,
    // 60 writes 600 frames, which is 60% of 1000.
    std::vector<std::int32_t> sink(1000);
    ring.read(sink.data(), 1000);
    const auto in = Ramp(0, static_cast<std::size_t>(percent) * 10);
    ring.write(in.data(), in.size());
}

TEST(AudioRingBufferTest, TiersMoveWithHysteresisAndHoldTime) {
    FakeClock clock;
    AudioRingBuffer ring(1000, 4, "audio-out:test", clock.Get());
    // Each step moves the clock forward by ms, then refills the ring and returns the log of that
    // refill.
    auto step = [&](std::int64_t ms, int percent) {
        clock.now += ms * kMs;
        return KestroTest::CaptureLog([&] { FillTo(ring, percent); });
    };
    step(100, 60);  // warm-up
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kNormal);
    // Writes every 200 ms keep the producer active through the warm-up.
    for (int i = 0; i < 10; ++i) {
        step(200, 30);
    }
    // About 2.3 s after the first fill, 60% occupancy moves the tier from Normal to High, and the
    // log records the change.
    std::string log = step(200, 60);
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kHigh);
    EXPECT_FLOAT_EQ(ring.getPlaybackRate(), 1.005f);
    EXPECT_TRUE(KestroTest::Contains(
        log, "AudioRingBuffer[audio-out:test]: rate tier Normal -> High (rate 1 -> 1.005, occupancy 60%)"))
        << log;
    // 40% keeps High, showing hysteresis. 34% at 200 ms after a 40% step is refused because too
    // little time has passed since the last change. After eight more 40% steps, 34% brings the
    // tier back to Normal.
    step(200, 40);
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kHigh);
    step(200, 34);  // too soon after the last change
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kHigh);
    for (int i = 0; i < 8; ++i) {
        step(200, 40);
    }
    step(200, 34);
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kNormal);
    EXPECT_FLOAT_EQ(ring.getPlaybackRate(), 1.0f);
    // Ten fills at 9% take the tier to Low, with a rate of 0.995.
    for (int i = 0; i < 10; ++i) {
        step(200, 9);
    }
    EXPECT_EQ(ring.getTier(), AudioRingBuffer::kLow);
    EXPECT_FLOAT_EQ(ring.getPlaybackRate(), 0.995f);
}

TEST(AudioRingBufferTest, DisabledRateControlStaysAtOne) {
    FakeClock clock;
    AudioRingBuffer ring(1000, 4, "audio-in", clock.Get());
    // With rate control off, 30 fills at 90% over 6 s leave the rate at 1 and log no tier change.
    ring.setRateControlEnabled(false);
    std::string log;
    for (int i = 0; i < 30; ++i) {
        clock.now += 200 * kMs;
        log += KestroTest::CaptureLog([&] { FillTo(ring, 90); });
    }
    EXPECT_FLOAT_EQ(ring.getPlaybackRate(), 1.0f);
    EXPECT_FALSE(KestroTest::Contains(log, "rate tier")) << log;
}

// A ramp written in 480-frame blocks while another thread reads random block
// sizes: every value read is larger than the one before, and values go
// missing only where a catch-up was counted.
TEST(AudioRingBufferTest, ConcurrentRampStaysOrdered) {
    AudioRingBuffer ring(5760, 4, "test");
    // Rate control is off, so the only effect the test measures is ordering and catch-up drops.
    ring.setRateControlEnabled(false);
    constexpr std::int32_t kTotal = 480 * 2000;
    std::atomic<bool> done{false};
    std::int64_t missing = 0;
    bool ordered = true;
    std::thread consumer([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> size(64, 1024);
        std::vector<std::int32_t> out(1024);
        std::int32_t last = -1;
        for (;;) {
            // done is read before the read. An empty read after done was seen means every write
            // had already finished, so nothing is left to miss.
            const bool finished = done.load();
            const auto n = ring.read(out.data(), static_cast<std::uint64_t>(size(random)));
            for (std::uint64_t i = 0; i < n; ++i) {
                if (out[i] <= last) {
                    ordered = false;
                }
                // Adds the size of the jump between neighbouring values. last starts at -1, so a
                // first value of 0 adds nothing.
                missing += out[i] - last - 1;
                last = out[i];
            }
            if (n == 0 && finished) {
                break;
            }
        }
        // Values lost after the last one read count too; kTotal - 1 is the last value written.
        missing += kTotal - 1 - last;
    });
    // CaptureLog keeps catch-up messages out of the test output.
    KestroTest::CaptureLog([&] {
        for (std::int32_t at = 0; at < kTotal; at += 480) {
            const auto block = Ramp(at, 480);
            ring.write(block.data(), block.size());
        }
    });
    done = true;
    consumer.join();
    EXPECT_TRUE(ordered);
    // missing and ordered are read only after join. Every value absent from the read stream must
    // match the dropped-frame count exactly.
    EXPECT_EQ(static_cast<std::uint64_t>(missing), ring.getDroppedFrames());
}

}  // namespace
