/*
 * Parses the five-byte audio header ahead of each frame's payload into version, kind and
 * timestamp, and names the frame kinds for logs.
 */
#include "audio/src/audio_frame.h"

#include <fmt/format.h>

#include "logger/logger.h"

std::int64_t AudioFrame::parse_frame_header(const std::uint8_t* data, std::size_t size, bool /*first*/) {
    // A null buffer is treated as empty, so it fails the size check instead of being read.
    if (data == nullptr) {
        size = 0;
    }
    m_Version = static_cast<std::uint8_t>(size > 0 ? data[0] & 0x0F : 0);
    if (size == 0) {
        KLOG_ERROR("audio: wrong header format version: {}", m_Version);
        return -1;
    }
    if (m_Version != 1 && m_Version != 2) {
        KLOG_ERROR("audio: wrong header format version: {}", m_Version);
        return -1;
    }
    if (size < kHeaderSize) {
        KLOG_ERROR("audio: invalid proto V{} header size {} vs {}", m_Version, size, kHeaderSize);
        return -1;
    }
    // Bytes 1-4 are little-endian: 01 00 00 00 gives timestamp 1.
    m_AudioTimestamp = static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8) |
                       (static_cast<std::uint32_t>(data[3]) << 16) | (static_cast<std::uint32_t>(data[4]) << 24);
    // Byte 0x12 gives version 2 and kind 1 (Data); 0x01 gives version 1 and kind NoKind, since
    // version 1 carries none.
    m_Kind = m_Version == 2 ? static_cast<std::int16_t>(data[0] >> 4) : std::int16_t{kAudioFrameNoKind};
    return static_cast<std::int64_t>(kHeaderSize);
}

std::string AudioFrame::ToString() const {
    return fmt::format(" version: {} timestamp: {}", m_Version, m_AudioTimestamp);
}

const char* AudioFrameKindToString(const AudioFrame& frame) {
    switch (frame.GetKind()) {
        case kAudioFrameNoKind:
            return "Unknown";
        case kAudioFrameHeader:
            return "Header";
        case kAudioFrameData:
            return "Data";
        case kAudioFrameMute:
            return "Mute";
        default:
            return "???";
    }
}
