/*
 * Wraps the Opus multistream surround encoder for microphone input. Init checks the capture
 * format, derives the allowed frame lengths, replaces any previous encoder, applies the voice
 * settings and can write the codec header. GetHeader serialises the stored format and the
 * library-chosen channel layout, GetFrameSampleCount picks the largest allowed frame that fits the
 * samples on hand, and Encode compresses one such frame.
 */
#include "audio/src/opus_audio_encoder.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cstring>

#include "logger/logger.h"

OpusAudioEncoder::OpusAudioEncoder(std::uint8_t complexity) : m_Complexity(complexity) {}

OpusAudioEncoder::~OpusAudioEncoder() {
    if (m_Encoder != nullptr) {
        opus_multistream_encoder_destroy(m_Encoder);
    }
}

// Sample kind 0 is taken as 16-bit integers and 2 as float. Any other kind, zero channels, a
// sample count not divisible by 120 or a rate not divisible by 8000 returns -1 and leaves any
// existing encoder in place.
int OpusAudioEncoder::Init(const RecorderAudioFormat& format, std::uint8_t* header, std::uint32_t* headerSize) {
    if (format.sampleKind == 0) {
        m_Float = false;
    } else if (format.sampleKind == 2) {
        m_Float = true;
    } else {
        return -1;
    }
    if (format.channels == 0) {
        KLOG_ERROR("audio: could not init encoder, channel count is zero ({})", format.channels);
        return -1;
    }
    if (format.sampleCount % 120 != 0) {
        KLOG_ERROR("audio: could not init encoder, sample count is not a multiple of 120 ({})", format.sampleCount);
        return -1;
    }
    if (format.sampleRate % 8000 != 0) {
        KLOG_ERROR("audio: could not init encoder, sample per seconds is not 48kHz, it is {}", format.sampleRate);
        return -1;
    }
    m_SampleRate = format.sampleRate;
    m_Channels = format.channels;
    m_BitsPerSample = format.bitsPerSample;
    m_BytesPerFrame = static_cast<std::uint8_t>((format.bitsPerSample * format.channels + 7) / 8);
    m_FrameSizes.clear();
    // Frame lengths of 5 to 60 ms in samples per channel; at 48000 Hz, k is 48, giving 240, 480,
    // 960, 1920 and 2880.
    const std::uint32_t k = format.sampleRate / 1000;
    for (std::uint32_t ms : {5u, 10u, 20u, 40u, 60u}) {
        m_FrameSizes.insert(k * ms);
    }
    if (m_Encoder != nullptr) {
        opus_multistream_encoder_destroy(m_Encoder);
        m_Encoder = nullptr;
    }
    int error = OPUS_OK;
    m_Mapping.fill(0);
    // Mapping family 1 lets the library choose the stream count, coupled-stream count and mapping
    // for the channel count; GetHeader later writes these outputs.
    m_Encoder = opus_multistream_surround_encoder_create(format.sampleRate, format.channels, 1, &m_Streams,
                                                         &m_CoupledStreams, m_Mapping.data(),
                                                         OPUS_APPLICATION_VOIP, &error);
    if (m_Encoder == nullptr || error != OPUS_OK) {
        KLOG_ERROR("audio-in: cannot initialize opus encoder: {}/{}/{}/{}/{}/{}", m_Float ? "FLOAT" : "SINT",
                   format.sampleRate, format.channels, m_Streams, m_CoupledStreams, format.bitsPerSample);
        if (m_Encoder != nullptr) {
            opus_multistream_encoder_destroy(m_Encoder);
            m_Encoder = nullptr;
        }
        return -3;
    }
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_LSB_DEPTH(16));
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_PACKET_LOSS_PERC(1));
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_DTX(1));
    opus_multistream_encoder_ctl(m_Encoder, OPUS_SET_COMPLEXITY(m_Complexity));
    KLOG_INFO("audio-in: opus audio init: {}/{}/{}/{}/{}/{}", m_Float ? "float" : "sint", format.sampleRate,
              format.channels, m_Streams, m_CoupledStreams, format.bitsPerSample);
    if (header != nullptr && headerSize != nullptr) {
        GetHeader(header, headerSize);
    }
    // Success returns the header size whether or not a header was written.
    return static_cast<int>(AudioCodecHeader::kOpusSize);
}

int OpusAudioEncoder::GetHeader(std::uint8_t* header, std::uint32_t* headerSize) {
    // Returns -2 unless the buffer holds at least kOpusSize bytes; *headerSize is read but never
    // updated.
    if (header == nullptr || headerSize == nullptr || *headerSize < AudioCodecHeader::kOpusSize) {
        return -2;
    }
    header[0] = static_cast<std::uint8_t>(AudioCodecHeader::kVersion);
    header[2] = AudioCodecHeader::kTypeOpus;
    // Byte 3 records a float capture as 1 and an integer capture as 0.
    header[3] = m_Float ? 1 : 0;
    header[4] = m_BitsPerSample;
    // The sample rate is stored low byte at offset 5, high byte at offset 6.
    header[5] = static_cast<std::uint8_t>(m_SampleRate);
    header[6] = static_cast<std::uint8_t>(m_SampleRate >> 8);
    header[7] = m_Channels;
    header[8] = static_cast<std::uint8_t>(m_Streams);
    header[9] = static_cast<std::uint8_t>(m_CoupledStreams);
    // The whole mapping field is zeroed first, so entries past the channel count read as 0.
    std::memset(header + 10, 0, AudioCodecHeader::kMappingSize);
    std::memcpy(header + 10, m_Mapping.data(), m_Channels);
    return 0;
}

std::uint32_t OpusAudioEncoder::GetFrameSampleCount(std::uint32_t available) {
    // upper_bound finds the first size above available, so its predecessor is the largest size
    // that fits. With 1000 samples at 48 kHz this gives 960; anything below 240 gives 0.
    auto it = m_FrameSizes.upper_bound(available);
    if (it == m_FrameSizes.begin()) {
        return 0;
    }
    return *std::prev(it);
}

int OpusAudioEncoder::Encode(const std::int16_t* pcm, std::uint32_t samples, std::uint8_t* out,
                             std::uint32_t capacity) {
    // Zero samples return 0 even before an encoder exists; otherwise a missing encoder returns
    // OPUS_INVALID_STATE.
    if (samples == 0) {
        return 0;
    }
    if (m_Encoder == nullptr) {
        return OPUS_INVALID_STATE;
    }
    // A float capture is encoded as float: its header says so.
    const int result =
        m_Float ? opus_multistream_encode_float(m_Encoder, reinterpret_cast<const float*>(pcm),
                                                static_cast<int>(samples), out, static_cast<opus_int32>(capacity))
                : opus_multistream_encode(m_Encoder, pcm, static_cast<int>(samples), out,
                                          static_cast<opus_int32>(capacity));
    // Negative results are Opus error codes and are passed on unchanged; other results are the
    // packet's byte count.
    if (result < 0) {
        KLOG_ERROR("audio-in: opus error: {} ({} -> {})", opus_strerror(result), result, capacity);
    }
    return result;
}
