/*
 * Passes microphone PCM through unchanged. Init checks the sample kind and channel count and keeps
 * the frame size and format. GetHeader writes that format as an 18-byte little-endian WAVE format
 * record. Encode copies as many bytes as fit in the output. A zero frame size, as before a
 * successful Init, makes every copy empty.
 */
#include "audio/src/passthrough_audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "logger/logger.h"

int PassthroughAudioEncoder::Init(const RecorderAudioFormat& format, std::uint8_t* header,
                                  std::uint32_t* headerSize) {
    if (format.sampleKind > 2) {
        return -1;
    }
    if (format.channels == 0) {
        KLOG_ERROR("audio: passthrough: number of channels was 0... ({})", format.channels);
        return -1;
    }
    // Frame size in bytes, for example 16 bits × 2 channels = 4. IsInitialized tests this value
    // for non-zero.
    m_BytesPerFrame = static_cast<std::uint8_t>((format.bitsPerSample / 8) * format.channels);
    m_SampleKind = format.sampleKind;
    m_Format = format;
    // A header buffer that is missing or shorter than 18 bytes is skipped, and Init still returns
    // 0.
    if (header != nullptr && headerSize != nullptr && *headerSize >= kHeaderSize) {
        GetHeader(header, headerSize);
    }
    return 0;
}

int PassthroughAudioEncoder::GetHeader(std::uint8_t* header, std::uint32_t* headerSize) {
    if (header == nullptr || headerSize == nullptr || *headerSize < kHeaderSize) {
        return -2;
    }
    // Bits per frame are rounded up to whole bytes. For 16-bit stereo, (32 + 7) / 8 = 4, so 48 kHz
    // gives 192000 bytes per second.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>((m_Format.bitsPerSample * m_Format.channels + 7) / 8);
    const std::uint32_t rate = m_Format.sampleRate;
    const std::uint32_t bytesPerSecond = rate * blockAlign;
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        header[at] = static_cast<std::uint8_t>(v);
        header[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            header[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    // The fields are: format tag 1, channels, rate, byte rate, block align, bits per sample, and a
    // zero extra-size field at offset 16.
    put16(0, 1);
    put16(2, m_Format.channels);
    put32(4, rate);
    put32(8, bytesPerSecond);
    put16(12, blockAlign);
    put16(14, m_Format.bitsPerSample);
    put16(16, 0);
    *headerSize = kHeaderSize;
    return 0;
}

int PassthroughAudioEncoder::Encode(const std::int16_t* pcm, std::uint32_t samples, std::uint8_t* out,
                                    std::uint32_t capacity) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(samples) * m_BytesPerFrame;
    if (capacity < bytes) {
        KLOG_WARN("audio: could not write all the datas to the decoder output ({} > {})", bytes, capacity);
    }
    // A short buffer truncates rather than fails. For example, 480 stereo 16-bit frames need 1920
    // bytes, and a capacity of 1000 returns 1000.
    const std::uint64_t count = std::min<std::uint64_t>(capacity, bytes);
    if (count > 0 && pcm != nullptr && out != nullptr) {
        std::memcpy(out, pcm, static_cast<std::size_t>(count));
    }
    return static_cast<int>(count);
}
