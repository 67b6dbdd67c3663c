#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/src/audio_decoder.h"
#include "audio/src/audio_format.h"
#include "audio/src/audio_frame.h"
#include "audio/src/audio_out_frame_dumper.h"
#include "audio/src/audio_player.h"
#include "stats/stats_list.h"

// Turns the audio frames an audio-out channel accepts into samples for the
// player: the Header frame initialises the decoder (or describes the PCM
// format) and the player; each Data frame is decoded (or passed through) and
// written to the player, its record stamped with the decode and play times.
//
// init, decode and stop run on the audio-out engine thread, under the
// channel's lock. GetPlayer and GetStats may be called from any thread.
class AudioPipeline {
  public:
    // Decoder output buffer, in 16-bit samples, and the smallest size the
    // halving on allocation failure goes down to.
    static constexpr std::size_t kDecoderBufferSamples = 921'600;
    static constexpr std::size_t kMinDecoderBufferSamples = 76'800;
    // The PCM Header payload (a WAVE format record without its extra size).
    static constexpr std::size_t kPcmHeaderSize = 16;

    // Why the last init failed; the channel reports repeated failures.
    enum class InitFailure { None, Decoder, Player, Start };

    // Resizes the buffer to the given sample count; false when the memory
    // cannot be had. Tests inject a refusing one.
    using Resize = std::function<bool(std::vector<std::int16_t>&, std::size_t)>;

    // `decoder` is null for PCM.
    AudioPipeline(std::unique_ptr<AudioDecoder> decoder, std::shared_ptr<AudioPlayer> player,
                  Resize resize = {});
    ~AudioPipeline();

    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    // 0, or -1 (logged; see GetLastInitFailure).
    int init(const AudioFrame& frame);
    // Decodes and plays one Data frame; the frame is destroyed afterwards,
    // which hands its record on.
    void decode(std::unique_ptr<AudioFrame> frame);
    // Drops the decoder, stops, uninitialises and releases the player.
    void stop();

    // Any thread: writes the decoded sound to "<directory>/audio_out_decoder.wav"
    // (replacing a dump in progress) and asks the player for its own dump.
    bool EnableFrameDump(const std::string& directory);
    bool DisableFrameDump();

    std::shared_ptr<AudioPlayer> GetPlayer();
    InitFailure GetLastInitFailure() const { return m_LastFailure; }
    std::size_t GetDecoderBufferSize() const { return m_Buffer.size(); }
    bool IsFormatKnown() const { return m_FormatKnown; }
    const AudioFormat& GetFormat() const { return m_Format; }
    // "frame_decoded" and "frame_played" totals.
    std::uint64_t GetDecodedCount();
    std::uint64_t GetPlayedCount();

  private:
    void AllocateDecoderBuffer(const Resize& resize);
    int InitPcm(const std::vector<std::uint8_t>& payload, AudioFormat& out);
    void DecodeWrapper(AudioFrame& frame);
    void PlayPcm(AudioFrame& frame);
    void WriteWavHeaderLocked();
    void Dump(const std::uint8_t* data, std::size_t frames);

    std::unique_ptr<AudioDecoder> m_Decoder;
    std::shared_ptr<AudioPlayer> m_Player;
    std::mutex m_PlayerMutex;  // guards m_Player against GetPlayer from other threads
    std::mutex m_StatsMutex;
    StatsList m_Stats;
    std::uint8_t m_FrameDecoded;
    std::uint8_t m_FramePlayed;
    std::uint64_t m_BytesPerPcmFrame = 0;
    std::vector<std::int16_t> m_Buffer;
    // The dumper is switched from the owner's thread while frames are dumped
    // on the engine thread.
    std::mutex m_DumpMutex;
    std::unique_ptr<AudioOutFrameDumper> m_Dumper;
    std::atomic<bool> m_FormatKnownForDump{false};
    AudioFormat m_Format;
    bool m_FormatKnown = false;
    InitFailure m_LastFailure = InitFailure::None;
};
