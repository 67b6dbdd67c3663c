#pragma once

#include <cstdint>
#include <vector>

#include "audio/src/audio_format.h"

// Decodes one stream of the VM's sound: the codec header first (Init), then
// one packet at a time into interleaved signed 16-bit samples.
//
// Results: -1 bad header or format, -2 wrong header size, -3 the library
// object could not be made, -4 a decode failure.
//
// Not synchronised: used only on the audio-out pipeline's thread.
class AudioDecoder {
  public:
    virtual ~AudioDecoder() = default;

    // 0, or negative (above).
    virtual int Init(const std::vector<std::uint8_t>& header, AudioFormat& format) = 0;
    virtual bool IsInitialized() const = 0;
    // Samples per channel written to `out` (capacity in samples), or negative.
    virtual int Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) = 0;
    // 0 and the samples per channel `packet` decodes to, or -1.
    virtual int GetSamplesPerPacket(const std::vector<std::uint8_t>& packet, int& samples) = 0;
    // 0 and the rate, or -1 when none is known.
    virtual int GetSampleRate(int& rate) = 0;
};
