#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/src/audio_frame_stats.h"
#include "protocols/src/ktfp/network_frame.h"

// Kinds of an audio frame (header version 2; version 1 carries none).
enum AudioFrameKind : std::int16_t {
    kAudioFrameNoKind = -1,
    kAudioFrameHeader = 0,
    kAudioFrameData = 1,
    kAudioFrameMute = 2,
};

// One audio frame of the VM's sound seen from the audio side: the five-byte
// audio header in front of the payload (a codec header, an encoded packet or
// PCM samples).
//
// Audio header, little-endian:
//   byte 0: low nibble the header version (1 or 2), high nibble the frame
//           kind (version 2 only: 0 Header, 1 Data, 2 Mute; 0-15 accepted)
//   bytes 1-4: timestamp
//
// Built on the channel's engine thread and used there.
class AudioFrame : public virtual NetworkFrame {
  public:
    static constexpr std::size_t kHeaderSize = 5;
    using Stats = AudioFrameStats;

    ~AudioFrame() override = default;

    // The header length (5), or -1 when the header is refused. The version
    // is stored before it is checked.
    std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) override;
    bool NeedsHeaderContinuation() const override { return false; }

    // " version: <v> timestamp: <t>".
    std::string ToString() const;

    // The frame's audio record, or null.
    virtual AudioFrameStats* GetAudioStats() = 0;

    bool HasNoKind() const { return m_Kind == kAudioFrameNoKind; }
    bool IsHeader() const { return m_Kind == kAudioFrameHeader; }
    bool IsData() const { return m_Kind == kAudioFrameData; }
    bool IsMute() const { return m_Kind == kAudioFrameMute; }
    std::int16_t GetKind() const { return m_Kind; }
    std::uint8_t GetVersion() const { return m_Version; }
    std::uint32_t GetAudioTimestamp() const { return m_AudioTimestamp; }

  protected:
    AudioFrame() = default;

  private:
    std::uint32_t m_AudioTimestamp = 0;
    std::uint8_t m_Version = 0;
    std::int16_t m_Kind = kAudioFrameNoKind;
};

// "Unknown", "Header", "Data", "Mute", or "???".
const char* AudioFrameKindToString(const AudioFrame& frame);
