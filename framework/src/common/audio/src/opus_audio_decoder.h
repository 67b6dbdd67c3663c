#pragma once

#include <cstdint>
#include <vector>

#include "audio/src/audio_decoder.h"

struct OpusMSDecoder;

// Decodes Opus multistream packets (up to 8 channels; the header's mapping is
// reordered into the output channel order of the stream's layout).
//
// Not synchronised: used only on the audio-out pipeline's thread.
class OpusAudioDecoder : public AudioDecoder {
  public:
    static constexpr std::uint8_t kMaxChannels = 8;

    OpusAudioDecoder() = default;
    ~OpusAudioDecoder() override;
    OpusAudioDecoder(const OpusAudioDecoder&) = delete;
    OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

    int Init(const std::vector<std::uint8_t>& header, AudioFormat& format) override;
    bool IsInitialized() const override { return m_Decoder != nullptr; }
    int Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) override;
    int GetSamplesPerPacket(const std::vector<std::uint8_t>& packet, int& samples) override;
    int GetSampleRate(int& rate) override;

    // Samples per channel of the longest packet (120 ms).
    int GetMaxFrameSize() const { return m_MaxFrameSize; }

  private:
    OpusMSDecoder* m_Decoder = nullptr;
    std::uint16_t m_SampleRate = 0;
    std::uint8_t m_Channels = 0;
    int m_MaxFrameSize = 0;
};
