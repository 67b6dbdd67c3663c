/*
 * Decodes Opus multistream packets into interleaved 16-bit PCM. Init checks the codec header,
 * reorders the header's channel mapping through kChannelOrder and creates the library decoder,
 * replacing any earlier one. Decode, GetSamplesPerPacket and GetSampleRate then use that decoder
 * together with the sample rate and channel count Init stored, and the destructor frees the
 * decoder.
 */
#include "audio/src/opus_audio_decoder.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <array>

#include "logger/logger.h"

namespace {

// Row = channels - 1; entry i: the index in the header's mapping of the byte
// used for output channel i.
constexpr std::array<std::array<std::uint8_t, 8>, 8> kChannelOrder = {{
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

}  // namespace

OpusAudioDecoder::~OpusAudioDecoder() {
    if (m_Decoder != nullptr) {
        opus_multistream_decoder_destroy(m_Decoder);
    }
}

// Returns -2 unless the header is exactly kOpusSize bytes, and -1 for a wrong version or type,
// zero or more than kMaxChannels channels, or a nonzero sample kind. It returns -3 if the library
// rejects the layout; format is already written in that case.
int OpusAudioDecoder::Init(const std::vector<std::uint8_t>& header, AudioFormat& format) {
    using namespace AudioCodecHeader;
    if (header.size() != kOpusSize) {
        KLOG_ERROR("audio: received wrong format size: {} vs {}", header.size(), kOpusSize);
        return -2;
    }
    const std::uint16_t version = U16(header.data());
    const std::uint8_t type = header[2];
    const std::uint8_t kind = header[3];
    const std::uint8_t bits = header[4];
    const std::uint16_t rate = U16(header.data() + 5);
    const std::uint8_t channels = header[7];
    const std::uint8_t streams = header[8];
    const std::uint8_t coupled = header[9];
    if (version != kVersion) {
        KLOG_ERROR("audio: wrong opus header version, version: {} != {}", version, kVersion);
        return -1;
    }
    if (type != kTypeOpus) {
        KLOG_ERROR("audio: wrong format, this is not Opus Audio ({})", type);
        return -1;
    }
    if (channels == 0) {
        KLOG_ERROR("audio: wrong format, this format has exactly 0 channels (type {})", type);
        return -1;
    }
    // The order table covers the layouts up to 7.1.
    if (channels > kMaxChannels) {
        KLOG_ERROR("audio: wrong format, {} channels is more than {}", channels, kMaxChannels);
        return -1;
    }
    if (kind != 0) {
        KLOG_ERROR("audio: wrong format, this is not a signed opus PCM format ({})", kind);
        return -1;
    }
    KLOG_INFO("audio: opus format : [v: {}, t: {}, bps: {}, sps: {}, c: {}, s: {}, cs: {}]", version, type, bits,
              rate, channels, streams, coupled);
    format.sampleKind = kind;
    format.bitsPerSample = bits;
    format.sampleRate = rate;
    format.channels = channels;
    m_SampleRate = rate;
    m_Channels = channels;
    // The longest Opus packet is 120 ms, so at 48000 Hz this is 48000 * 120 / 1000 = 5760 samples
    // per channel.
    m_MaxFrameSize = rate * 120 / 1000;

    std::array<unsigned char, kMappingSize> mapping{};
    // Output channel i takes the header mapping byte at position kChannelOrder[channels - 1][i];
    // for 3 channels, the mapping becomes header bytes 10, 12 and 11.
    for (std::uint8_t i = 0; i < channels; ++i) {
        mapping[i] = header[10 + kChannelOrder[channels - 1][i]];
    }
    // A repeated Init frees the previous decoder before creating the next, so at most one is held.
    if (m_Decoder != nullptr) {
        opus_multistream_decoder_destroy(m_Decoder);
        m_Decoder = nullptr;
    }
    int error = OPUS_OK;
    m_Decoder = opus_multistream_decoder_create(rate, channels, streams, coupled, mapping.data(), &error);
    if (m_Decoder == nullptr || error != OPUS_OK) {
        KLOG_ERROR("audio: opus_multistream_decoder_create failed: {}", opus_strerror(error));
        if (m_Decoder != nullptr) {
            opus_multistream_decoder_destroy(m_Decoder);
            m_Decoder = nullptr;
        }
        return -3;
    }
    return 0;
}

int OpusAudioDecoder::Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) {
    if (m_Decoder == nullptr || out == nullptr) {
        return -4;
    }
    // The capacity counts 16-bit samples of all channels.
    const std::size_t byCapacity = capacity / m_Channels;
    // Limits the decode to what fits both the buffer and the longest packet. For example, capacity
    // 4000 with 2 channels allows 2000 frames, which is below 5760 at 48 kHz. The result counts
    // samples per channel, not int16 values.
    const int limit = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(m_MaxFrameSize), byCapacity));
    const int result = opus_multistream_decode(m_Decoder, packet.data(), static_cast<opus_int32>(packet.size()), out,
                                               limit, 0);
    if (result < 0) {
        KLOG_ERROR("audio: opus_multistream_decode failed: {} ({})", opus_strerror(result), packet.size());
        return -4;
    }
    return result;
}

int OpusAudioDecoder::GetSamplesPerPacket(const std::vector<std::uint8_t>& packet, int& samples) {
    const int frames = opus_packet_get_nb_frames(packet.data(), static_cast<opus_int32>(packet.size()));
    if (frames < 0) {
        KLOG_ERROR("audio: opus_packet_get_nb_frames failed: {} ({})", opus_strerror(frames), packet.size());
        return -1;
    }
    // An empty packet is never handed to opus_packet_get_samples_per_frame; its -1 makes the
    // product negative, which fails the call.
    const int perFrame = packet.empty() ? -1 : opus_packet_get_samples_per_frame(packet.data(), m_SampleRate);
    // For example, 3 frames of 20 ms at 48000 Hz give 3 * 960 = 2880 samples per channel.
    const int product = frames * perFrame;
    if (product < 0) {
        KLOG_ERROR("audio: opus_packet_get_nb_samples failed: {} ({})", opus_strerror(product), packet.size());
        return -1;
    }
    samples = product;
    return 0;
}

int OpusAudioDecoder::GetSampleRate(int& rate) {
    opus_int32 value = 0;
    if (m_Decoder != nullptr) {
        opus_multistream_decoder_ctl(m_Decoder, OPUS_GET_SAMPLE_RATE(&value));
    }
    // Without a decoder the value stays 0, so the call returns -1 and leaves rate unchanged.
    if (value == 0) {
        return -1;
    }
    rate = value;
    return 0;
}
