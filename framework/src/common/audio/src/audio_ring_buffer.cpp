/*
 * Implements the ring buffer's index arithmetic, its copies and its occupancy-driven rate tier.
 * write and read each snapshot both indices, copy with at most one wrap, then publish their own
 * index with a release store. The other side's acquire load then sees the copied bytes. write also
 * tracks gaps between writes to re-arm the warm-up, and passes the fill level after each write to
 * evaluateOccupancyRate.
 */
#include "audio/src/audio_ring_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logger/logger.h"

namespace {

// Zero would make the divisions by m_Capacity undefined, and the cap keeps the physical size
// inside 32-bit indices; a request of 0 becomes 1.
std::uint64_t LimitCapacity(std::uint64_t capacity) {
    return std::clamp<std::uint64_t>(capacity, 1, AudioRingBuffer::kMaxCapacity);
}

// The slot is then a mask instead of a modulo: capacity 6 gives 8, capacity 8 stays 8.
std::uint32_t PowerOfTwoAtLeast(std::uint64_t capacity) {
    std::uint32_t p = 1;
    while (p < capacity) {
        p <<= 1;
    }
    return p;
}

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(std::uint64_t capacity, std::uint64_t bytesPerFrame, std::string name, Clock clock)
    : m_Capacity(LimitCapacity(capacity)),
      m_PhysicalSize(PowerOfTwoAtLeast(m_Capacity)),
      m_Gap(static_cast<std::uint32_t>(m_PhysicalSize - m_Capacity)),
      m_BytesPerFrame(bytesPerFrame),
      m_Storage(new std::uint8_t[static_cast<std::size_t>(m_PhysicalSize * bytesPerFrame) + 1]()),
      m_Name(std::move(name)),
      m_Clock(std::move(clock)) {
    m_WarmUpStart = Now();
}

AudioRingBuffer::~AudioRingBuffer() = default;

std::int64_t AudioRingBuffer::Now() const { return m_Clock ? m_Clock() : SteadyNs(); }

// Adds the gap once when the move passes the last used slot: capacity 6, physical 8, slot 4 plus 3
// frames steps 3 + 2 = 5 and lands on slot 1. With n <= capacity at most one lap end is crossed.
std::uint32_t AudioRingBuffer::Advance(std::uint32_t index, std::uint32_t n) const {
    const std::uint32_t slot = index & (m_PhysicalSize - 1);
    return n + m_Gap * static_cast<std::uint32_t>((static_cast<std::uint64_t>(slot) + n) / m_Capacity);
}

// Subtracts one gap per lap boundary between the indices: with capacity 6, r = 4 and w = 9 differ
// by 5 across one lap, giving 3 unread frames (slots 4, 5, 0).
std::int64_t AudioRingBuffer::Occupancy(std::uint32_t w, std::uint32_t r) const {
    const std::uint32_t mask = ~(m_PhysicalSize - 1);
    const auto laps = static_cast<std::int32_t>((w & mask) - (r & mask)) / static_cast<std::int64_t>(m_PhysicalSize);
    return static_cast<std::int32_t>(w - r) - static_cast<std::int64_t>(m_Gap) * laps;
}

std::uint64_t AudioRingBuffer::Clamped(std::uint32_t w, std::uint32_t r) const {
    const std::int64_t occupancy = Occupancy(w, r);
    // A zero or negative difference counts as empty and anything above the capacity is cut to it,
    // so callers always get 0..capacity.
    if (occupancy <= 0) {
        return 0;
    }
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(occupancy), m_Capacity);
}

void AudioRingBuffer::CopyIn(std::uint32_t index, const std::uint8_t* src, std::uint64_t count) {
    const std::uint64_t pos = index & (m_PhysicalSize - 1);
    // Fills to the last used slot, then wraps the rest to slot 0, so gap slots are never written.
    const std::uint64_t first = std::min(m_Capacity - pos, count);
    std::memcpy(m_Storage.get() + pos * m_BytesPerFrame, src, first * m_BytesPerFrame);
    if (count > first) {
        std::memcpy(m_Storage.get(), src + first * m_BytesPerFrame, (count - first) * m_BytesPerFrame);
    }
}

void AudioRingBuffer::CopyOut(std::uint32_t index, std::uint8_t* dst, std::uint64_t count) const {
    const std::uint64_t pos = index & (m_PhysicalSize - 1);
    const std::uint64_t first = std::min(m_Capacity - pos, count);
    std::memcpy(dst, m_Storage.get() + pos * m_BytesPerFrame, first * m_BytesPerFrame);
    if (count > first) {
        std::memcpy(dst + first * m_BytesPerFrame, m_Storage.get(), (count - first) * m_BytesPerFrame);
    }
}

std::uint64_t AudioRingBuffer::write(const void* frames, std::uint64_t count) {
    // Keeps Advance's one-lap rule and the single wrap in CopyIn valid.
    if (count > m_Capacity) {
        KLOG_WARN("AudioRingBuffer: write count {} exceeds capacity {}, clamping", count, m_Capacity);
        count = m_Capacity;
    }
    const std::int64_t now = Now();
    // A pause longer than kResumeGapNs restarts the warm-up, so the refill after a stall does not
    // move the tier; the very first write (previous 0) does not.
    const std::int64_t previous = m_LastWrite.exchange(now);
    if (previous != 0 && now - previous > kResumeGapNs) {
        m_WarmUpStart = now;
        KLOG_INFO("AudioRingBuffer[{}]: producer resumed after {}ms silence, re-arming warm-up window", m_Name,
                  (now - previous) / 1'000'000);
    }
    const std::uint32_t w = m_WriteIndex.load(std::memory_order_relaxed);
    // Acquire pairs with read's release, so slots the consumer freed have been fully copied out
    // before they are overwritten.
    const std::uint32_t r = m_ReadIndex.load(std::memory_order_acquire);
    const std::uint64_t free = m_Capacity - Clamped(w, r);
    std::uint64_t kept = count;
    // The head of the block is kept and its tail dropped, while unread frames stay: capacity 100
    // with 90 unread and 30 offered stores 10, drops 20 and counts one catch-up.
    if (count > free) {
        // The consumer owns the unread slots: keep what fits, drop the rest.
        const std::uint64_t evict = count - free;
        m_CatchUpCount.fetch_add(1, std::memory_order_relaxed);
        m_DroppedFrames.fetch_add(evict, std::memory_order_relaxed);
        KLOG_WARN("AudioRingBuffer: CATCH-UP! Evicting {} frames (requested: {}, avail: {})", evict, count, free);
        kept = free;
    }
    // A full buffer returns here, before the rate check.
    if (kept == 0) {
        return 0;
    }
    CopyIn(w, static_cast<const std::uint8_t*>(frames), kept);
    const std::uint32_t next = w + Advance(w, static_cast<std::uint32_t>(kept));
    // Release makes the copied bytes visible before the consumer sees the new index.
    m_WriteIndex.store(next, std::memory_order_release);
    evaluateOccupancyRate(Clamped(next, m_ReadIndex.load(std::memory_order_acquire)));
    return kept;
}

std::uint64_t AudioRingBuffer::read(void* out, std::uint64_t maxCount) {
    const std::uint32_t w = m_WriteIndex.load(std::memory_order_acquire);
    const std::uint32_t r = m_ReadIndex.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min(Clamped(w, r), maxCount);
    if (n == 0) {
        return 0;
    }
    CopyOut(r, static_cast<std::uint8_t*>(out), n);
    // Release frees these slots for the producer only after the copy out.
    m_ReadIndex.store(r + Advance(r, static_cast<std::uint32_t>(n)), std::memory_order_release);
    return n;
}

std::uint64_t AudioRingBuffer::availableFrames() const {
    return Clamped(m_WriteIndex.load(std::memory_order_acquire), m_ReadIndex.load(std::memory_order_acquire));
}

bool AudioRingBuffer::isEmpty() const {
    return Occupancy(m_WriteIndex.load(std::memory_order_acquire), m_ReadIndex.load(std::memory_order_acquire)) <= 0;
}

// Makes every unread frame unreachable; it stores the producer's index, so it must not run
// alongside write.
void AudioRingBuffer::reset() { m_WriteIndex.store(m_ReadIndex.load(std::memory_order_acquire), std::memory_order_release); }

float AudioRingBuffer::getPlaybackRate() const {
    return m_RateControlEnabled.load(std::memory_order_relaxed) ? m_Rate.load(std::memory_order_relaxed) : 1.0f;
}

float AudioRingBuffer::rateForTier(std::int32_t tier) {
    switch (tier) {
        case kLow:
            return 0.995f;
        case kHigh:
            return 1.005f;
        default:
            return 1.0f;
    }
}

const char* AudioRingBuffer::tierName(std::int32_t tier) {
    switch (tier) {
        case kLow:
            return "Low";
        case kNormal:
            return "Normal";
        case kHigh:
            return "High";
        default:
            return "?";
    }
}

// Normal goes High above 55 % and Low below 10 %; High returns below 35 %, Low above 25 %. For
// example, capacity 1000 holding 600 frames (60 %) moves Normal to High and publishes 1.005.
void AudioRingBuffer::evaluateOccupancyRate(std::uint64_t occupancy) {
    if (!m_RateControlEnabled.load()) {
        return;
    }
    const std::int64_t now = Now();
    if (now - m_WarmUpStart < kWarmUpNs) {
        return;
    }
    const float x = static_cast<float>(occupancy) / static_cast<float>(m_Capacity);
    const std::int32_t tier = m_Tier.load(std::memory_order_relaxed);
    std::int32_t next = tier;
    switch (tier) {
        case kHigh:
            next = x < 0.35f ? kNormal : kHigh;
            break;
        case kNormal:
            next = x < 0.1f ? kLow : (x > 0.55f ? kHigh : kNormal);
            break;
        case kLow:
            next = x > 0.25f ? kNormal : kLow;
            break;
        default:
            return;
    }
    if (next == tier) {
        return;
    }
    std::int64_t last = m_LastTierChange.load();
    // A zero timestamp means no change has happened yet, so the first change skips the hold.
    if (last != 0 && now - last < kTierHoldNs) {
        return;
    }
    // If another caller moved the timestamp since the load, this one gives up rather than changing
    // the tier twice.
    if (!m_LastTierChange.compare_exchange_strong(last, now)) {
        return;
    }
    const float oldRate = rateForTier(tier);
    const float newRate = rateForTier(next);
    m_Tier.store(next, std::memory_order_relaxed);
    m_Rate.store(newRate, std::memory_order_relaxed);
    KLOG_INFO("AudioRingBuffer[{}]: rate tier {} -> {} (rate {} -> {}, occupancy {:.0f}%)", m_Name, tierName(tier),
              tierName(next), oldRate, newRate, x * 100.0f);
}
