/*
 * Buffers captured PCM and feeds it to an AudioEncoder in blocks of at least about 10 ms, passing
 * each encoded block to a callback. updateFormat must succeed first: it sizes the ring,
 * initialises the encoder and reports the format with codec and header. Both entry points hold one
 * non-recursive mutex and run their callbacks under it, so callbacks must not call back in.
 */
#include "audio/src/audio_in_buffer_encoder.h"

#include "audio/src/opus_audio_encoder.h"
#include "audio/src/passthrough_audio_encoder.h"
#include "logger/logger.h"

AudioInBufferEncoder::AudioInBufferEncoder(std::unique_ptr<AudioEncoder> encoder, OnEncoded onEncoded,
                                           OnFormatChanged onFormatChanged)
    : m_Encoder(std::move(encoder)),
      m_OnEncoded(std::move(onEncoded)),
      m_OnFormatChanged(std::move(onFormatChanged)) {
    if (!m_Encoder) {
        KLOG_FATAL("AudioEncoder is null");
    }
}

std::int32_t AudioInBufferEncoder::GetAudioEncoderCodec() const {
    // The codec is read from the encoder's dynamic type; any other encoder type reports
    // kAudioCodecUndefined.
    if (dynamic_cast<const OpusAudioEncoder*>(m_Encoder.get()) != nullptr) {
        return kAudioCodecOpus;
    }
    if (dynamic_cast<const PassthroughAudioEncoder*>(m_Encoder.get()) != nullptr) {
        return kAudioCodecPcm;
    }
    KLOG_WARN("Unknown AudioEncoder type");
    return kAudioCodecUndefined;
}

int AudioInBufferEncoder::updateFormat(const RecorderAudioFormat& format) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Encoder) {
        KLOG_ERROR("AudioEncoder is null");
        return -3;
    }
    KLOG_INFO("Update format: {} Hz, {} bits, {} channels (recoder sample count: {})", format.sampleRate,
              format.bitsPerSample, format.channels, format.sampleCount);
    // Bytes per frame round up: 2 channels of 16 bits give (32 + 7) / 8 = 4.
    m_BytesPerFrame = (static_cast<std::uint64_t>(format.channels) * format.bitsPerSample + 7) / 8;
    // Integer division: 48000 Hz gives 480 frames (10 ms), 44100 Hz gives 440.
    m_MinBlock = format.sampleRate / 1000 * 10;
    KLOG_INFO("Frame size: {} bytes, min nb frames to encode at once: {}", m_BytesPerFrame, m_MinBlock);
    m_Ring = std::make_unique<AudioRingBuffer>(static_cast<std::uint64_t>(format.sampleCount) * kRingBuffers,
                                               m_BytesPerFrame, "audio-in");
    m_Ring->setRateControlEnabled(false);
    const int result = m_Encoder->Init(format);
    if (result < 0) {
        KLOG_ERROR("Failed to init AudioEncoder with error: {}", result);
        // Dropping the ring on failure makes onAudioReady discard input until a later updateFormat
        // succeeds.
        m_Ring.reset();
        return result;
    }
    RecorderAudioFormat record;
    record.sampleKind = format.sampleKind;
    record.bitsPerSample = format.bitsPerSample;
    record.sampleRate = format.sampleRate;
    record.channels = format.channels;
    record.sampleCount = format.sampleCount;
    record.codec = GetAudioEncoderCodec();
    record.header = format.header;
    // The caller's header is padded or cut to kFormatHeaderSize before the encoder writes its own
    // header into it.
    record.header.resize(kFormatHeaderSize, 0);
    std::uint32_t size = kFormatHeaderSize;
    m_Encoder->GetHeader(record.header.data(), &size);
    record.header.resize(kFormatHeaderSize, 0);
    if (m_OnFormatChanged) {
        m_OnFormatChanged(record);
    }
    return 0;
}

void AudioInBufferEncoder::onAudioReady(const std::uint8_t* data, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Ring || m_BytesPerFrame == 0) {
        KLOG_WARN("audio-in: Drop sample, format is unknown");
        return;
    }
    // A trailing partial frame is dropped: 1922 bytes at 4 bytes per frame write 480 frames.
    const std::uint64_t frames = bytes / m_BytesPerFrame;
    const std::uint64_t written = m_Ring->write(data, frames);
    if (written != frames) {
        KLOG_ERROR("Failed to write samples {} vs {}", written, frames);
        return;
    }
    const std::uint64_t queued = m_Ring->availableFrames();
    // Nothing is encoded until at least one minimum block is queued.
    if (queued < m_MinBlock) {
        return;
    }
    const std::uint32_t n = m_Encoder->GetFrameSampleCount(static_cast<std::uint32_t>(queued));
    if (n == 0) {
        return;
    }
    m_Block.resize(n * m_BytesPerFrame);
    const std::uint64_t read = m_Ring->read(m_Block.data(), n);
    if (read < n) {
        // A read of zero frames returns silently; a partial read is logged, and its frames are not
        // encoded.
        if (read != 0) {
            KLOG_ERROR("failed to read from audio buffer...  ({} != {})", read, n);
        }
        return;
    }
    // The output buffer is as large as the raw block, which bounds what Encode may write.
    std::vector<std::uint8_t> out(n * m_BytesPerFrame);
    const int result = m_Encoder->Encode(reinterpret_cast<const std::int16_t*>(m_Block.data()), n, out.data(),
                                         static_cast<std::uint32_t>(out.size()));
    if (result < 0) {
        KLOG_ERROR("audio-in: failed to encode audio ... error: {}", result);
        return;
    }
    out.resize(static_cast<std::size_t>(result));
    if (m_OnEncoded) {
        m_OnEncoded(out);
    }
}
