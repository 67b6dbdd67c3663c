// Playback-rate conversion of interleaved signed 16-bit PCM: each output
// block of N frames pulls about N × rate source frames and interpolates
// linearly between them, carrying the fractional position and the last
// source frame over to the next block. At rate 1 the output is the source
// delayed by one frame.
//
// Threads: Render on the audio thread (no lock, no allocation: the scratch
// buffer is sized at construction); SetRate from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_output.h"

namespace KestroPlatform {

class Varispeed {
  public:
    // Rates are clamped to [kMinRate, kMaxRate].
    static constexpr float kMinRate = 0.5f;
    static constexpr float kMaxRate = 2.0f;

    Varispeed(int channels, std::size_t maxBlockFrames, AudioOutputStream::PullCallback pull);

    void SetRate(float rate);
    float GetRate() const { return m_Rate.load(std::memory_order_relaxed); }
    // Fills `frames` output frames (at most maxBlockFrames; a larger block is
    // rendered in pieces).
    void Render(std::uint8_t* out, std::size_t frames);
    // Source frames pulled so far.
    std::uint64_t SourceFramesPulled() const { return m_Pulled; }

  private:
    void RenderBlock(std::int16_t* out, std::size_t frames);

    const int m_Channels;
    const std::size_t m_MaxBlock;
    AudioOutputStream::PullCallback m_Pull;
    std::atomic<float> m_Rate{1.0f};
    std::vector<std::int16_t> m_Scratch;  // (1 + pulled) frames: the carried frame first
    double m_Fraction = 0.0;
    std::uint64_t m_Pulled = 0;
};

}  // namespace KestroPlatform
