#pragma once

#include <cstdint>

#include "audio/src/audio_encoder.h"

// The PCM "codec" of the microphone: copies the samples through and
// describes them with an 18-byte WAVE format record.
class PassthroughAudioEncoder : public AudioEncoder {
  public:
    static constexpr std::uint32_t kHeaderSize = 18;

    using AudioEncoder::Init;
    int Init(const RecorderAudioFormat& format, std::uint8_t* header, std::uint32_t* headerSize) override;
    bool IsInitialized() const override { return m_BytesPerFrame != 0; }
    int GetHeader(std::uint8_t* header, std::uint32_t* headerSize) override;
    std::uint32_t GetFrameSampleCount(std::uint32_t available) override { return available; }
    int Encode(const std::int16_t* pcm, std::uint32_t samples, std::uint8_t* out, std::uint32_t capacity) override;

  private:
    std::uint8_t m_BytesPerFrame = 0;
    std::uint8_t m_SampleKind = 0;
    RecorderAudioFormat m_Format;
};
