#pragma once

#include <FLAC++/decoder.h>

#include <cstdint>
#include <vector>

#include "audio/src/audio_decoder.h"

// Decodes FLAC frames, one per packet, of a 16-bit stereo stream. The packet
// is read in place and the samples interleaved straight into the caller's
// buffer.
//
// Not synchronised: used only on the audio-out pipeline's thread.
class FlacAudioDecoder : public AudioDecoder, public FLAC::Decoder::Stream {
  public:
    FlacAudioDecoder() = default;
    ~FlacAudioDecoder() override = default;

    int Init(const std::vector<std::uint8_t>& header, AudioFormat& format) override;
    bool IsInitialized() const override;
    int Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) override;
    int GetSamplesPerPacket(const std::vector<std::uint8_t>& packet, int& samples) override;
    int GetSampleRate(int& rate) override;

  protected:
    ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override;
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[]) override;
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override;

  private:
    const std::vector<std::uint8_t>* m_Packet = nullptr;
    std::size_t m_ReadPosition = 0;
    std::int16_t* m_Out = nullptr;
    std::size_t m_Capacity = 0;  // 16-bit samples
    std::size_t m_Written = 0;   // 16-bit samples
    bool m_Error = false;
    std::uint8_t m_BitsPerSample = 0;
};
