/*
 * Decodes one FLAC frame per packet by driving the FLAC++ stream decoder through its callbacks.
 * Init checks the codec header, starts the library decoder and keeps the bit depth. Decode points
 * the members at the packet and the caller's buffer, then runs process_single, during which
 * read_callback feeds the packet's bytes and write_callback interleaves the decoded channels into
 * the buffer. m_Error carries a failure from any callback back to Decode, which clears it and
 * returns -4.
 */
#include "audio/src/flac_audio_decoder.h"

#include <algorithm>
#include <cstring>

#include "logger/logger.h"

// Returns -2 for a short header and -3 if the library decoder cannot start. It returns -1 for a
// wrong version or type, zero channels or a nonzero sample kind; by then the library decoder has
// already been started.
int FlacAudioDecoder::Init(const std::vector<std::uint8_t>& header, AudioFormat& format) {
    using namespace AudioCodecHeader;
    if (header.size() < kFlacSize) {
        KLOG_ERROR("Wrong flac header size: {} < {}", header.size(), kFlacSize);
        return -2;
    }
    if (init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        KLOG_ERROR("Failed to init flac decoder");
        return -3;
    }
    const std::uint16_t version = U16(header.data());
    const std::uint8_t type = header[2];
    const std::uint8_t kind = header[3];
    const std::uint8_t bits = header[4];
    const std::uint16_t rate = U16(header.data() + 5);
    const std::uint8_t channels = header[7];
    if (version != kVersion) {
        KLOG_ERROR("Wrong flac header version, version: {} != {}", version, kVersion);
        return -1;
    }
    if (type != kTypeFlac) {
        KLOG_ERROR("Wrong format, this is not Flac Audio ({})", type);
        return -1;
    }
    if (channels == 0) {
        KLOG_ERROR("Wrong format, this format has exactly 0 channels");
        return -1;
    }
    if (kind != 0) {
        KLOG_ERROR("Wrong format, this is not a signed opus PCM format ({})", kind);
        return -1;
    }
    KLOG_INFO("Flac format : [v: {}, t: {}, bps: {}, sps: {}, c: {}, mbs: {}, mfs: {}]", version, type, bits, rate,
              channels, U32(header.data() + 8), U32(header.data() + 12));
    format.sampleKind = kind;
    format.bitsPerSample = bits;
    format.sampleRate = rate;
    format.channels = channels;
    m_BitsPerSample = bits;
    return 0;
}

bool FlacAudioDecoder::IsInitialized() const {
    return get_state() != FLAC__STREAM_DECODER_UNINITIALIZED;
}

int FlacAudioDecoder::Decode(const std::vector<std::uint8_t>& packet, std::int16_t* out, std::size_t capacity) {
    // The callbacks that process_single triggers read these members, and they only hold for this
    // call, so the pointers are cleared afterwards.
    m_Packet = &packet;
    m_ReadPosition = 0;
    m_Out = out;
    // A null buffer gets zero capacity, so any decoded block fails the size check in
    // write_callback and the call returns -4.
    m_Capacity = out == nullptr ? 0 : capacity;
    m_Written = 0;
    process_single();
    m_Packet = nullptr;
    m_Out = nullptr;
    if (m_Error) {
        m_Error = false;
        return -4;
    }
    // The stream is stereo: two values per sample frame.
    return static_cast<int>(m_Written / 2);
}

int FlacAudioDecoder::GetSamplesPerPacket(const std::vector<std::uint8_t>& /*packet*/, int& samples) {
    // Reports the block size of the last decoded frame; the packet argument is not looked at.
    samples = static_cast<int>(get_blocksize());
    return 0;
}

int FlacAudioDecoder::GetSampleRate(int& rate) {
    rate = static_cast<int>(get_sample_rate());
    return 0;
}

::FLAC__StreamDecoderReadStatus FlacAudioDecoder::read_callback(FLAC__byte buffer[], size_t* bytes) {
    if (m_Error) {
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    // Past the end of the packet the library sees end of stream, so one Decode never reads beyond
    // its own packet.
    if (m_Packet == nullptr || m_ReadPosition >= m_Packet->size()) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    // Copies the smaller of what the library asked for and what the packet has left; for example,
    // 4096 requested with 1000 left copies 1000.
    const std::size_t count = std::min(*bytes, m_Packet->size() - m_ReadPosition);
    std::memcpy(buffer, m_Packet->data() + m_ReadPosition, count);
    m_ReadPosition += count;
    *bytes = count;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

::FLAC__StreamDecoderWriteStatus FlacAudioDecoder::write_callback(const ::FLAC__Frame* frame,
                                                                  const FLAC__int32* const buffer[]) {
    if (m_Error) {
        KLOG_ERROR("FLAC__STREAM_DECODER_WRITE_STATUS_ABORT");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Only 16-bit stereo is accepted, because the copy below narrows each 32-bit sample to int16
    // and writes exactly two values per sample frame.
    if (m_BitsPerSample != 16 || frame->header.channels != 2) {
        KLOG_ERROR("We only supports 16bit stereo streams\n");
        m_Error = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const std::size_t block = frame->header.blocksize;
    // Capacity counts int16 values, so a block of 4608 sample frames needs 9216 free. The
    // subtraction cannot wrap, because m_Written only grows by blocks that passed this check.
    if (block * 2 > m_Capacity - m_Written) {
        KLOG_ERROR("decoded audio block too big : {}", block * 4);
        m_Error = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    std::int16_t* out = m_Out + m_Written;
    for (std::size_t i = 0; i < block; ++i) {
        out[2 * i] = static_cast<std::int16_t>(buffer[0][i]);
        out[2 * i + 1] = static_cast<std::int16_t>(buffer[1][i]);
    }
    m_Written += 2 * block;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacAudioDecoder::error_callback(::FLAC__StreamDecoderErrorStatus status) {
    m_Error = true;
    KLOG_FATAL("{}", static_cast<int>(status));
}
