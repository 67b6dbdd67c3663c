#pragma once

#include <cstdint>

#include "audio/src/audio_format.h"

// Encodes captured PCM (interleaved signed 16-bit) for the microphone road:
// Init with the capture format (and optionally a buffer for the codec
// header), then one block at a time.
//
// Not synchronised: used under the microphone buffer encoder's lock.
class AudioEncoder {
  public:
    virtual ~AudioEncoder() = default;

    int Init(const RecorderAudioFormat& format) { return Init(format, nullptr, nullptr); }
    // Negative on failure; on success the header size (Opus) or 0 (PCM).
    virtual int Init(const RecorderAudioFormat& format, std::uint8_t* header, std::uint32_t* headerSize) = 0;
    virtual bool IsInitialized() const = 0;
    // 0, or -2 when the buffer is null or smaller than the header.
    virtual int GetHeader(std::uint8_t* header, std::uint32_t* headerSize) = 0;
    // Samples per channel to encode now out of `available`.
    virtual std::uint32_t GetFrameSampleCount(std::uint32_t available) = 0;
    // Bytes written to `out`, or negative. With a floating-point format
    // (sample kind 2) `pcm` points at interleaved 32-bit floats.
    virtual int Encode(const std::int16_t* pcm, std::uint32_t samples, std::uint8_t* out, std::uint32_t capacity) = 0;
};
