#pragma once

#include <cstdint>
#include <vector>

// Codecs of a session's sound (the values travel in settings and messages).
enum AudioCodecValue : std::int32_t {
    kAudioCodecUndefined = 0,
    kAudioCodecDefault = 1,
    kAudioCodecOpus = 2,
    kAudioCodecPcm = 3,
    kAudioCodecFlac = 4,
};

// The format of decoded PCM: filled by a decoder's Init (or from a PCM
// header) and read by the player.
struct AudioFormat {
    std::uint8_t sampleKind = 0;  // 0 signed integer
    std::uint8_t bitsPerSample = 0;
    std::uint16_t sampleRate = 0;
    std::uint8_t channels = 0;
};

// The format of captured PCM and, once encoded, of the encoded stream.
struct RecorderAudioFormat {
    std::uint8_t sampleKind = 0;  // 0 signed integer, 1 unsigned, 2 floating point
    std::uint8_t bitsPerSample = 0;
    std::uint16_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::uint16_t sampleCount = 0;  // frames per capture buffer
    std::int32_t codec = kAudioCodecUndefined;
    std::vector<std::uint8_t> header;
};

// The in-band codec header in front of an Opus or FLAC stream,
// little-endian and byte-packed:
//   0 u16 version (1), 2 u8 codec type (1 Opus, 2 FLAC), 3 u8 sample kind,
//   4 u8 bits per sample, 5 u16 sample rate, 7 u8 channels;
//   Opus: 8 u8 streams, 9 u8 coupled streams, 10 the 256-byte channel
//   mapping (266 bytes in all);
//   FLAC: 8 u32 maximum block size, 12 u32 maximum frame size (16 bytes).
namespace AudioCodecHeader {
inline constexpr std::size_t kCommonSize = 8;
inline constexpr std::size_t kOpusSize = 266;
inline constexpr std::size_t kFlacSize = 16;
inline constexpr std::size_t kMappingSize = 256;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint8_t kTypeOpus = 1;
inline constexpr std::uint8_t kTypeFlac = 2;

inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace AudioCodecHeader
