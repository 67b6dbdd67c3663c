#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/src/audio_out_frame_dumper.h"
#include "audio/src/audio_player.h"
#include "audio/src/audio_ring_buffer.h"
#include "logger/log_throttle.h"
#include "platform/audio/audio_output.h"
#include "stats/stats_list.h"

// Plays the VM's decoded sound on the platform's output: a 120 ms ring
// buffer between the pipeline and an output stream of 512-frame blocks
// whose varispeed follows the ring buffer's playback rate. A block is played
// whole from the ring buffer or as silence; a shortfall never consumes part
// of the queued sound.
//
// Threads: init, start, stop, uninit, write and getStats on the audio-out
// pipeline's thread; enableFrameDump and disableFrameDump on any thread (the
// dump mutex orders them with init and the output's replacement, the
// output's lock with the audio thread). OnPlaybackCallback
// and the setPlaybackRate it calls run on the output's audio thread, which
// never waits, allocates or logs: what it has to report (rate changes, short
// reads, the statistics) is counted there and written by the pipeline
// thread's next write. The dump file is swapped while the output's lock
// keeps the audio thread out.
class AudioUnitAudioPlayer : public virtual AudioPlayer {
  public:
    using Clock = AudioRingBuffer::Clock;

    static constexpr int kBufferFrames = 512;
    static constexpr std::uint64_t kRingMilliseconds = 120;

    explicit AudioUnitAudioPlayer(std::shared_ptr<KestroPlatform::AudioOutputBackend> output, Clock clock = {});
    ~AudioUnitAudioPlayer() override;
    AudioUnitAudioPlayer(const AudioUnitAudioPlayer&) = delete;
    AudioUnitAudioPlayer& operator=(const AudioUnitAudioPlayer&) = delete;

    // 16-bit signed PCM only; -1 for other formats or when the output
    // cannot be opened.
    int init(const AudioFormat& format) override;
    int start() override;
    int stop() override;
    int uninit() override;
    int write(const std::uint8_t* data, std::size_t frames) override;
    int getStats(AudioPlayerStats& stats) override;
    void setPlaybackRate(float rate) override;
    bool enableFrameDump(const std::string& directory, const AudioFormat& format) override;
    bool disableFrameDump() override;

    // Audio thread: fills `frames` frames at `buffer`.
    void OnPlaybackCallback(std::uint8_t* buffer, std::size_t frames);

    // Pipeline thread: writes the log lines and statistics the audio thread
    // counted since the last call.
    void ReportAudioThreadEvents();

    std::uint64_t bytesPerFrame() const { return m_BytesPerFrame; }
    float currentRate() const { return m_CurrentRate.load(std::memory_order_relaxed); }
    AudioRingBuffer* ringBuffer() const { return m_RingBuffer.get(); }
    bool isRunning() const { return m_Running; }
    const StatsList& statsList() const { return m_StatsList; }

  private:
    void CloseOutput();
    void WriteWavHeader(const AudioFormat& format);

    std::shared_ptr<KestroPlatform::AudioOutputBackend> m_Output;
    Clock m_Clock;

    StatsList m_StatsList;
    std::uint8_t m_PresentedStat = 0;
    std::uint8_t m_SilencedStat = 0;

    std::uint64_t m_BytesPerFrame = 0;
    std::unique_ptr<KestroPlatform::AudioOutputStream> m_Stream;
    std::unique_ptr<AudioRingBuffer> m_RingBuffer;
    // Lock order: m_DumpMutex, then the output's lock. The stream pointer
    // changes and the dump state are under m_DumpMutex; the dumper is
    // swapped only while the output is locked as well.
    std::mutex m_DumpMutex;
    AudioFormat m_Format;  // of the last init; under m_DumpMutex
    std::unique_ptr<AudioOutFrameDumper> m_Dumper;
    bool m_WavHeaderPending = false;
    bool m_Running = false;
    std::atomic<float> m_CurrentRate{1.0f};

    // Counted on the audio thread, reported from the pipeline thread.
    std::atomic<std::uint64_t> m_Presented{0};
    std::atomic<std::uint64_t> m_Silenced{0};
    std::atomic<std::uint64_t> m_RateChanges{0};
    std::atomic<float> m_LastRate{1.0f};
    std::atomic<std::uint64_t> m_FailedReads{0};
    std::atomic<std::uint64_t> m_ShortReads{0};
    std::atomic<std::uint64_t> m_LastRead{0};
    std::atomic<std::uint64_t> m_LastAvailable{0};
    std::atomic<std::uint64_t> m_LastWanted{0};

    // Reported so far.
    std::uint64_t m_ReportedPresented = 0;
    std::uint64_t m_ReportedSilenced = 0;
    std::uint64_t m_ReportedRateChanges = 0;
    std::uint64_t m_ReportedFailedReads = 0;
    std::uint64_t m_ReportedShortReads = 0;
    LogThrottle m_ReadLogThrottle;
};
