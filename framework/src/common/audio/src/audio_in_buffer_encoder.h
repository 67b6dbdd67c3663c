#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/src/audio_encoder.h"
#include "audio/src/audio_format.h"
#include "audio/src/audio_ring_buffer.h"

// Between the microphone capture and the audio-in channel: queues captured
// frames, cuts blocks the encoder accepts (at least 10 ms), encodes one block
// per capture buffer and hands it on; on each new capture format it
// re-initialises the encoder and hands on the format record with the codec
// header (in a 1350-byte field) to send before any frame.
//
// onAudioReady runs on the capture thread, updateFormat on the audio-in
// engine thread; one mutex serialises them, every encoder call and both
// callbacks (lock order: this, then the channel's).
class AudioInBufferEncoder {
  public:
    using OnEncoded = std::function<void(const std::vector<std::uint8_t>&)>;
    using OnFormatChanged = std::function<void(const RecorderAudioFormat&)>;

    static constexpr std::size_t kFormatHeaderSize = 1350;
    // Capture buffers the queue holds.
    static constexpr std::uint64_t kRingBuffers = 8;

    AudioInBufferEncoder(std::unique_ptr<AudioEncoder> encoder, OnEncoded onEncoded, OnFormatChanged onFormatChanged);

    // 0, or negative (-3 without an encoder, else the encoder's Init result).
    int updateFormat(const RecorderAudioFormat& format);
    void onAudioReady(const std::uint8_t* data, std::size_t bytes);

  private:
    std::int32_t GetAudioEncoderCodec() const;

    std::unique_ptr<AudioEncoder> m_Encoder;
    std::uint64_t m_BytesPerFrame = 0;
    std::uint64_t m_MinBlock = 0;
    std::mutex m_Mutex;
    std::unique_ptr<AudioRingBuffer> m_Ring;
    OnEncoded m_OnEncoded;
    OnFormatChanged m_OnFormatChanged;
    std::vector<std::uint8_t> m_Block;
};
