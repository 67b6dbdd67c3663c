/*
 * Implements Varispeed. Render splits each request into blocks of at most m_MaxBlock frames.
 * RenderBlock pulls floor(fraction + frames × rate) source frames into the scratch buffer, after
 * the frame carried from the last block. It then interpolates each output frame between neighbours
 * and keeps the leftover fraction for the next block.
 */
#include "platform/audio/varispeed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KestroPlatform {

Varispeed::Varispeed(int channels, std::size_t maxBlockFrames, AudioOutputStream::PullCallback pull)
    : m_Channels(channels), m_MaxBlock(std::max<std::size_t>(maxBlockFrames, 1)), m_Pull(std::move(pull)) {
    // One carried frame, then at most ceil(block × max rate) + 1 pulled ones.
    const auto pulled = static_cast<std::size_t>(std::ceil(static_cast<double>(m_MaxBlock) * kMaxRate)) + 2;
    // With a 512-frame block, ceil(512 × 2) + 2 = 1026 pulled frames plus the carried one. That
    // covers the largest possible pull, floor(fraction < 1 + 1024) = 1024.
    m_Scratch.assign((1 + pulled) * static_cast<std::size_t>(m_Channels), 0);
}

void Varispeed::SetRate(float rate) {
    // A NaN is the only value unequal to itself.
    if (!(rate == rate)) {  // NaN keeps the rate
        return;
    }
    m_Rate.store(std::clamp(rate, kMinRate, kMaxRate), std::memory_order_relaxed);
}

void Varispeed::Render(std::uint8_t* out, std::size_t frames) {
    const std::size_t frameBytes = static_cast<std::size_t>(m_Channels) * sizeof(std::int16_t);
    while (frames > 0) {
        // For example, 1200 frames with a 512-frame maximum render as 512, 512 and 176, so a pull
        // never overruns the scratch buffer.
        const std::size_t n = std::min(frames, m_MaxBlock);
        // Output buffers come from the allocator or the audio driver:
        // aligned for 16-bit samples.
        RenderBlock(reinterpret_cast<std::int16_t*>(out), n);
        out += n * frameBytes;
        frames -= n;
    }
}

void Varispeed::RenderBlock(std::int16_t* out, std::size_t frames) {
    const double rate = m_Rate.load(std::memory_order_relaxed);
    const std::size_t ch = static_cast<std::size_t>(m_Channels);
    // For example, a fraction of 0.6 and 512 frames at 1.005 give end = 515.16. That pulls 515
    // frames and leaves 0.16.
    const double end = m_Fraction + static_cast<double>(frames) * rate;
    const auto pull = static_cast<std::size_t>(std::floor(end));
    std::int16_t* source = m_Scratch.data();
    if (pull > 0) {
        // Pulled frames go after the carried frame at index 0, so valid indices run from 0 to
        // pull.
        m_Pull(reinterpret_cast<std::uint8_t*>(source + ch), pull);
    }
    m_Pulled += pull;
    // With t = i and w = 0, interpolation would give source frame i, so a plain copy gives the
    // same output.
    if (rate == 1.0 && m_Fraction == 0.0) {
        std::memcpy(out, source, frames * ch * sizeof(std::int16_t));
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = m_Fraction + static_cast<double>(i) * rate;
            std::size_t k = static_cast<std::size_t>(t);
            double w = t - static_cast<double>(k);
            // At k == pull there is no later frame to blend toward, so the last pulled frame is
            // used as it is.
            if (k >= pull) {
                k = pull;
                w = 0.0;
            }
            const std::int16_t* a = source + k * ch;
            const std::int16_t* b = source + std::min(k + 1, pull) * ch;
            for (std::size_t c = 0; c < ch; ++c) {
                const double v = a[c] + (b[c] - a[c]) * w;
                // The value lies between two int16 samples, so rounding cannot leave the range.
                out[i * ch + c] = static_cast<std::int16_t>(std::lround(v));
            }
        }
    }
    // The last source frame leads the next block.
    std::memmove(source, source + pull * ch, ch * sizeof(std::int16_t));
    // Stays in [0, 1).
    m_Fraction = end - static_cast<double>(pull);
}

}  // namespace KestroPlatform
