/*
 * Declares the voice-tuned Opus encoder for microphone capture, which owns at most one library
 * encoder and the channel layout the library chose for it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <set>

#include "audio/src/audio_encoder.h"

struct OpusMSEncoder;

// Encodes the microphone into Opus multistream packets tuned for voice
// (wideband, 1 % expected loss, discontinuous transmission). Frames of 5,
// 10, 20, 40 or 60 ms.
class OpusAudioEncoder : public AudioEncoder {
  public:
    explicit OpusAudioEncoder(std::uint8_t complexity);
    ~OpusAudioEncoder() override;
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    using AudioEncoder::Init;
    int Init(const RecorderAudioFormat& format, std::uint8_t* header, std::uint32_t* headerSize) override;
    bool IsInitialized() const override { return m_Encoder != nullptr; }
    int GetHeader(std::uint8_t* header, std::uint32_t* headerSize) override;
    std::uint32_t GetFrameSampleCount(std::uint32_t available) override;
    int Encode(const std::int16_t* pcm, std::uint32_t samples, std::uint8_t* out, std::uint32_t capacity) override;

  private:
    OpusMSEncoder* m_Encoder = nullptr;
    // Stream count, coupled-stream count and mapping as chosen by the surround encoder in Init,
    // and serialised by GetHeader.
    int m_Streams = 0;
    int m_CoupledStreams = 0;
    std::array<unsigned char, 256> m_Mapping{};
    // Handed to OPUS_SET_COMPLEXITY on each successful Init.
    std::uint8_t m_Complexity;
    bool m_Float = false;
    std::uint8_t m_BitsPerSample = 0;
    std::uint16_t m_SampleRate = 0;
    std::uint8_t m_BytesPerFrame = 0;
    std::uint8_t m_Channels = 0;
    // Allowed frame lengths in samples per channel, kept ordered so GetFrameSampleCount can use
    // upper_bound.
    std::set<std::uint32_t> m_FrameSizes;
};
