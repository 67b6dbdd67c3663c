/*
 * Turns received audio frames into sound. init takes the codec header frame, gets the stream
 * format from the decoder or, without one, from a PCM header, then initialises and starts the
 * shared player. decode sends each data frame either through the decoder into m_Buffer or straight
 * through as PCM. The result goes to the player and, while dumping is on, to a WAV file.
 * m_PlayerMutex guards the player pointer, m_DumpMutex the dumper and format, and m_StatsMutex the
 * decoded and played counters.
 */
#include "audio/src/audio_pipeline.h"

#include <new>

#include "logger/logger.h"

namespace {

// Reports an allocation failure as false instead of throwing, so AllocateDecoderBuffer can retry
// with a smaller size.
bool DefaultResize(std::vector<std::int16_t>& buffer, std::size_t size) {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::int64_t SteadyNow() { return AudioFrameStats::Now(); }

// The bytes in one frame across all channels: 16-bit stereo gives 2*2 = 4.
std::size_t BytesPerFrame(const AudioFormat& format) {
    return static_cast<std::size_t>(format.bitsPerSample / 8) * format.channels;
}

}  // namespace

AudioPipeline::AudioPipeline(std::unique_ptr<AudioDecoder> decoder, std::shared_ptr<AudioPlayer> player,
                             Resize resize)
    : m_Decoder(std::move(decoder)), m_Player(std::move(player)), m_Stats(0, "") {
    AllocateDecoderBuffer(resize ? resize : Resize(DefaultResize));
    m_FrameDecoded = m_Stats.AddStat("frame_decoded");
    m_FramePlayed = m_Stats.AddStat("frame_played");
}

// Closing the dumper patches the WAV sizes of any recording still open.
AudioPipeline::~AudioPipeline() {
    std::lock_guard<std::mutex> lock(m_DumpMutex);
    if (m_Dumper) {
        m_Dumper->close();
    }
}

void AudioPipeline::WriteWavHeaderLocked() {
    const auto header = AudioOutFrameDumper::WavHeader(m_Format.channels, m_Format.sampleRate, m_Format.bitsPerSample);
    m_Dumper->write(header.data(), header.size());
}

void AudioPipeline::Dump(const std::uint8_t* data, std::size_t frames) {
    std::lock_guard<std::mutex> lock(m_DumpMutex);
    if (m_Dumper) {
        // Whole frames of the stream's own size, whatever its channel count.
        m_Dumper->write(data, frames * BytesPerFrame(m_Format));
    }
}

// Any earlier dumper is closed first, which seals its file, and a new one starts in directory. If
// the format is already known, the header goes in now and the player gets that format. Otherwise
// the player gets a default AudioFormat, and init writes the header once the format arrives. The
// call returns true in every case.
bool AudioPipeline::EnableFrameDump(const std::string& directory) {
    AudioFormat format;
    {
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        if (m_Dumper) {
            m_Dumper->close();
        }
        m_Dumper = std::make_unique<AudioOutFrameDumper>(directory, ".wav", "audio_out_decoder");
        m_Dumper->init();
        if (m_FormatKnownForDump.load()) {
            WriteWavHeaderLocked();
            format = m_Format;
        }
    }
    if (auto player = GetPlayer()) {
        player->enableFrameDump(directory, format);
    }
    return true;
}

// Closes and discards the dumper, which patches its file's sizes, then turns off the player's own
// dump.
bool AudioPipeline::DisableFrameDump() {
    {
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        if (m_Dumper) {
            m_Dumper->close();
            m_Dumper.reset();
        }
    }
    if (auto player = GetPlayer()) {
        player->disableFrameDump();
    }
    return true;
}

// Halves the request after each failed resize, never going below the minimum. With a default of
// 8192 samples and a minimum of 1024, for example, it tries 8192, 4096, 2048 and 1024, then gives
// up. If the buffer is left empty, DecodeWrapper skips every frame.
void AudioPipeline::AllocateDecoderBuffer(const Resize& resize) {
    std::size_t size = kDecoderBufferSamples;
    for (;;) {
        if (resize(m_Buffer, size)) {
            if (size < kDecoderBufferSamples) {
                KLOG_WARN("audio-out: decoder buffer allocated with reduced size {} (default {})", size,
                          kDecoderBufferSamples);
            }
            return;
        }
        if (size <= kMinDecoderBufferSamples) {
            KLOG_ERROR("audio-out: failed to allocate decoder buffer even with minimum size {}",
                       kMinDecoderBufferSamples);
            return;
        }
        size = std::max(size / 2, kMinDecoderBufferSamples);
        KLOG_WARN("audio-out: bad_alloc allocating decoder buffer, retrying with size {}", size);
    }
}

int AudioPipeline::init(const AudioFrame& frame) {
    std::vector<std::uint8_t> payload(frame.GetPayloadSize());
    const std::int64_t copied = frame.write(payload.data(), payload.size());
    // A negative copy count leaves an empty payload; InitPcm refuses an empty payload as a tag
    // mismatch.
    payload.resize(copied < 0 ? 0 : static_cast<std::size_t>(copied));

    AudioFormat format;
    if (m_Decoder) {
        const int result = m_Decoder->Init(payload, format);
        // Results -1 and -2 are logged as a format that could not be read, and -3 or below as
        // another decoder error. Both count as a decoder failure, and any result of zero or above
        // is success.
        if (result == -1 || result == -2) {
            KLOG_ERROR("audio-out: failed to get audio format ({})", result);
            m_LastFailure = InitFailure::Decoder;
            return -1;
        }
        if (result <= -3) {
            KLOG_ERROR("audio-out: an error occurred while initializing the decoder: {}", result);
            m_LastFailure = InitFailure::Decoder;
            return -1;
        }
        KLOG_INFO("audio-out: decoder init [OK]");
    } else {
        if (InitPcm(payload, format) < 0) {
            m_LastFailure = InitFailure::Decoder;
            return -1;
        }
    }

    std::shared_ptr<AudioPlayer> player = GetPlayer();
    // A player already taken by stop counts as a player failure.
    if (!player) {
        KLOG_ERROR("audio-out: an error occurred while initializing the player: {}", -1);
        m_LastFailure = InitFailure::Player;
        return -1;
    }
    const int playerResult = player->init(format);
    if (playerResult < 0) {
        KLOG_ERROR("audio-out: an error occurred while initializing the player: {}", playerResult);
        m_LastFailure = InitFailure::Player;
        return -1;
    }
    KLOG_INFO("audio-out: player  init  [OK]");
    {
        // The format is published under m_DumpMutex before the player starts. A dumper that exists
        // now gets its header here, and one enabled later gets it in EnableFrameDump. The format
        // is recorded even when the start below then fails.
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        m_Format = format;
        m_FormatKnown = true;
        m_FormatKnownForDump = true;
        if (m_Dumper) {
            WriteWavHeaderLocked();
        }
    }
    // A player that cannot start plays nothing: report it like a refused
    // header so that the channel asks again and, in the end, gives up.
    const int started = player->start();
    if (started < 0) {
        KLOG_ERROR("audio-out: an error occurred while starting the player: {}", started);
        m_LastFailure = InitFailure::Start;
        return -1;
    }
    // Success clears the failure kind left by an earlier refused header.
    m_LastFailure = InitFailure::None;
    return 0;
}

// Reads the header in the WAV fmt layout: format tag at 0, channels at 2, sample rate at 4 and
// bits per sample at 14. Only tag 1, PCM, is accepted. For 2 channels of 16 bits, each PCM frame
// is 2*2 = 4 bytes, and that size is kept in m_BytesPerPcmFrame for PlayPcm.
int AudioPipeline::InitPcm(const std::vector<std::uint8_t>& payload, AudioFormat& out) {
    const std::uint16_t tag = payload.size() >= 2 ? AudioCodecHeader::U16(payload.data()) : 0;
    if (tag != 1) {
        // The payload is the streamer's: its tag and length only.
        KLOG_ERROR("mistmatch audio type, want pcm data, but received {} ({} bytes)", tag, payload.size());
        return -1;
    }
    if (payload.size() < kPcmHeaderSize) {
        KLOG_ERROR("audio-out: pcm header of {} bytes is shorter than {}", payload.size(), kPcmHeaderSize);
        return -1;
    }
    AudioFormat format;
    format.sampleKind = 0;
    format.channels = static_cast<std::uint8_t>(AudioCodecHeader::U16(payload.data() + 2));
    format.sampleRate = static_cast<std::uint16_t>(AudioCodecHeader::U32(payload.data() + 4));
    format.bitsPerSample = static_cast<std::uint8_t>(AudioCodecHeader::U16(payload.data() + 14));
    // Zero channels, a zero rate or samples under 8 bits are refused; a sample under 8 bits would
    // give a frame size of zero.
    if (format.channels == 0 || format.bitsPerSample < 8 || format.sampleRate == 0) {
        KLOG_ERROR("audio-out: pcm header with {} channels, {} bits, {} Hz is not playable", format.channels,
                   format.bitsPerSample, format.sampleRate);
        return -1;
    }
    out = format;
    m_BytesPerPcmFrame = static_cast<std::uint64_t>(format.bitsPerSample / 8) * format.channels;
    return 0;
}

void AudioPipeline::decode(std::unique_ptr<AudioFrame> frame) {
    // A null frame does nothing; otherwise the path depends on whether a decoder exists.
    if (!frame) {
        return;
    }
    if (m_Decoder) {
        DecodeWrapper(*frame);
    } else {
        PlayPcm(*frame);
    }
}

// The decoder writes into m_Buffer, and its result n is treated as a count of frames, since Dump
// multiplies it by the bytes per frame. A negative n drops the frame without stamping decode_end
// or counting it. A missing player still counts the frame as decoded but not as played.
void AudioPipeline::DecodeWrapper(AudioFrame& frame) {
    if (m_Buffer.empty()) {
        KLOG_ERROR("audio-out: decoder buffer not allocated, skipping frame");
        return;
    }
    std::vector<std::uint8_t> payload(frame.GetPayloadSize());
    const std::int64_t copied = frame.write(payload.data(), payload.size());
    payload.resize(copied < 0 ? 0 : static_cast<std::size_t>(copied));
    AudioFrameStats* stats = frame.GetAudioStats();
    if (stats != nullptr) {
        stats->decode_start = SteadyNow();
    }
    const int n = m_Decoder->Decode(payload, m_Buffer.data(), m_Buffer.size());
    if (n < 0) {
        return;
    }
    if (stats != nullptr) {
        stats->decode_end = SteadyNow();
    }
    {
        std::lock_guard<std::mutex> lock(m_StatsMutex);
        m_Stats.Record(m_FrameDecoded, 1);
    }
    std::shared_ptr<AudioPlayer> player = GetPlayer();
    if (!player) {
        return;
    }
    if (stats != nullptr) {
        stats->play_start = SteadyNow();
    }
    Dump(reinterpret_cast<const std::uint8_t*>(m_Buffer.data()), static_cast<std::size_t>(n));
    player->write(reinterpret_cast<const std::uint8_t*>(m_Buffer.data()), static_cast<std::size_t>(n));
    {
        std::lock_guard<std::mutex> lock(m_StatsMutex);
        m_Stats.Record(m_FramePlayed, 1);
    }
    if (stats != nullptr) {
        stats->play_end = SteadyNow();
    }
}

void AudioPipeline::PlayPcm(AudioFrame& frame) {
    // A zero frame size plays nothing. Trailing bytes short of a whole frame are dropped: 1026
    // bytes of 4-byte frames give 256 frames, with the last 2 bytes unused. Only the played
    // counter moves on this path.
    if (m_BytesPerPcmFrame == 0) {
        return;
    }
    std::vector<std::uint8_t> payload(frame.GetPayloadSize());
    const std::int64_t copied = frame.write(payload.data(), payload.size());
    const std::size_t bytes = copied < 0 ? 0 : static_cast<std::size_t>(copied);
    const std::size_t frames = bytes / m_BytesPerPcmFrame;
    std::shared_ptr<AudioPlayer> player = GetPlayer();
    if (!player) {
        return;
    }
    AudioFrameStats* stats = frame.GetAudioStats();
    if (stats != nullptr) {
        stats->play_start = SteadyNow();
    }
    Dump(payload.data(), frames);
    player->write(payload.data(), frames);
    {
        std::lock_guard<std::mutex> lock(m_StatsMutex);
        m_Stats.Record(m_FramePlayed, 1);
    }
    if (stats != nullptr) {
        stats->play_end = SteadyNow();
    }
}

void AudioPipeline::stop() {
    m_Decoder.reset();
    std::shared_ptr<AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_PlayerMutex);
        // The player is moved out under its lock, so GetPlayer returns null from now on and the
        // decode paths stop writing. stop and uninit then run outside the lock.
        player = std::move(m_Player);
    }
    if (player) {
        player->stop();
        player->uninit();
    }
}

// Returns a shared copy, so a caller keeps the player alive even if stop takes it meanwhile.
std::shared_ptr<AudioPlayer> AudioPipeline::GetPlayer() {
    std::lock_guard<std::mutex> lock(m_PlayerMutex);
    return m_Player;
}

std::uint64_t AudioPipeline::GetDecodedCount() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    return m_Stats.GetStat(m_FrameDecoded).GetTotal();
}

std::uint64_t AudioPipeline::GetPlayedCount() {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    return m_Stats.GetStat(m_FramePlayed).GetTotal();
}
