#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The lock-free single-producer, single-consumer queue of PCM frames between
// the thread that makes sound and the one that plays (or encodes) it. A frame
// is all channels of one sample instant, `bytesPerFrame` bytes.
//
// Storage is a power of two P >= the capacity C; each lap of P slots uses its
// first C, so the slot of index i is i & (P - 1). Indices count in that
// virtual space and wrap at 2^32.
//
// The consumer alone moves the read index, the producer alone the write
// index: a write that does not fit stores what fits and drops the rest
// (counted as a catch-up), so the producer never touches slots the consumer
// may be copying and the latency never grows past C.
//
// Playback rate control: after each write the fill level is classified into
// Low (< 10 %), Normal or High (> 55 %), left again at 25 % and 35 %, with a
// 2 s warm-up (re-armed after 250 ms without writes) and at most one change
// every 2 s; the tier's rate (0.995, 1.0, 1.005) is published for the player.
//
// Threads: write, reset on the producer; read, availableFrames,
// getPlaybackRate on the consumer (no lock, allocation or log line there);
// the counters from any thread.
class AudioRingBuffer {
  public:
    // Steady-clock nanoseconds.
    using Clock = std::function<std::int64_t()>;

    enum Tier : std::int32_t { kLow = 0, kNormal = 1, kHigh = 2 };

    static constexpr std::int64_t kWarmUpNs = 2'000'000'000;
    static constexpr std::int64_t kResumeGapNs = 250'000'000;
    static constexpr std::int64_t kTierHoldNs = 2'000'000'000;
    static constexpr std::uint64_t kMaxCapacity = 1ull << 31;

    AudioRingBuffer(std::uint64_t capacity, std::uint64_t bytesPerFrame, std::string name, Clock clock = {});
    ~AudioRingBuffer();
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // Producer. Frames stored (at most C, and at most the free space).
    std::uint64_t write(const void* frames, std::uint64_t count);
    // Consumer. Frames copied into `out`.
    std::uint64_t read(void* out, std::uint64_t maxCount);
    std::uint64_t availableFrames() const;
    bool isEmpty() const;
    // Producer: drops every unread frame.
    void reset();

    float getPlaybackRate() const;
    void setRateControlEnabled(bool enabled) { m_RateControlEnabled.store(enabled); }
    static float rateForTier(std::int32_t tier);
    static const char* tierName(std::int32_t tier);
    std::uint32_t getCatchUpCount() const { return m_CatchUpCount.load(std::memory_order_relaxed); }
    // Frames not stored because the buffer was full.
    std::uint64_t getDroppedFrames() const { return m_DroppedFrames.load(std::memory_order_relaxed); }
    std::int32_t getTier() const { return m_Tier.load(std::memory_order_relaxed); }
    void evaluateOccupancyRate(std::uint64_t occupancy);

    std::uint64_t capacity() const { return m_Capacity; }
    std::uint32_t physicalSize() const { return m_PhysicalSize; }
    std::uint32_t gap() const { return m_Gap; }

  private:
    std::uint32_t Advance(std::uint32_t index, std::uint32_t n) const;
    std::int64_t Occupancy(std::uint32_t w, std::uint32_t r) const;
    std::uint64_t Clamped(std::uint32_t w, std::uint32_t r) const;
    void CopyIn(std::uint32_t index, const std::uint8_t* src, std::uint64_t count);
    void CopyOut(std::uint32_t index, std::uint8_t* dst, std::uint64_t count) const;
    std::int64_t Now() const;

    const std::uint64_t m_Capacity;
    const std::uint32_t m_PhysicalSize;
    const std::uint32_t m_Gap;
    const std::uint64_t m_BytesPerFrame;
    std::unique_ptr<std::uint8_t[]> m_Storage;
    const std::string m_Name;
    Clock m_Clock;

    alignas(64) std::atomic<std::uint32_t> m_ReadIndex{0};
    alignas(64) std::atomic<std::uint32_t> m_WriteIndex{0};
    std::atomic<std::uint32_t> m_CatchUpCount{0};
    std::atomic<std::uint64_t> m_DroppedFrames{0};

    alignas(64) std::atomic<float> m_Rate{1.0f};
    std::atomic<std::int32_t> m_Tier{kNormal};
    std::atomic<std::int64_t> m_LastTierChange{0};
    std::int64_t m_WarmUpStart;
    std::atomic<std::int64_t> m_LastWrite{0};
    std::atomic<bool> m_RateControlEnabled{true};
};
