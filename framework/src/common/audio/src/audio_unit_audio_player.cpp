/*
 * Plays 16-bit PCM through a platform audio output. The engine thread writes into an
 * AudioRingBuffer, and the output's callback pulls fixed blocks on the audio thread, filling
 * silence when data is short and following the ring's rate tier. The audio thread does not log; it
 * bumps atomic counters, which ReportAudioThreadEvents turns into log lines and stats on the
 * engine thread during write, stop and close. The dump mutex and the stream's own lock keep dumper
 * and stream swaps from other threads consistent with the callback. Call init before start; init
 * again replaces the output and ring.
 */
#include "audio/src/audio_unit_audio_player.h"

#include <cmath>
#include <cstring>

#include "logger/logger.h"

AudioUnitAudioPlayer::AudioUnitAudioPlayer(std::shared_ptr<KestroPlatform::AudioOutputBackend> output, Clock clock)
    : m_Output(std::move(output)), m_Clock(std::move(clock)), m_StatsList(0, "audio_player") {
    m_PresentedStat = m_StatsList.AddStat("presented_samples");
    m_SilencedStat = m_StatsList.AddStat("presented_silenced_samples");
}

// Closes the output before freeing the ring buffer, so the callback cannot read a deleted one.
AudioUnitAudioPlayer::~AudioUnitAudioPlayer() {
    uninit();
    m_Dumper.reset();
    m_RingBuffer.reset();
}

void AudioUnitAudioPlayer::WriteWavHeader(const AudioFormat& format) {
    const auto header = AudioOutFrameDumper::WavHeader(format.channels, format.sampleRate, format.bitsPerSample);
    m_Dumper->write(header.data(), header.size());
}

int AudioUnitAudioPlayer::init(const AudioFormat& format) {
    if (format.bitsPerSample != 16 || format.channels == 0 || format.sampleRate == 0) {
        KLOG_ERROR("AudioUnitAudioPlayer: unsupported format ({} Hz, {} bits, {} channels)", format.sampleRate,
                   format.bitsPerSample, format.channels);
        return -1;
    }
    // A player is initialised once per stream; a second init replaces the
    // output (and its ring buffer) instead of leaving an audio thread
    // reading a deleted one.
    CloseOutput();

    // Bytes per interleaved frame, rounded up: 16-bit stereo gives (32 + 7) / 8 = 4.
    m_BytesPerFrame = (static_cast<std::uint64_t>(format.bitsPerSample) * format.channels + 7) / 8;
    {
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        m_Format = format;
        // A dump enabled before the format was known gets its header now.
        if (m_Dumper && m_WavHeaderPending) {
            WriteWavHeader(format);
            m_WavHeaderPending = false;
        }
    }
    // kRingMilliseconds of audio in frames; at 48000 Hz each millisecond is 48 frames.
    const std::uint64_t capacity = static_cast<std::uint64_t>(format.sampleRate) * kRingMilliseconds / 1000;
    m_RingBuffer = std::make_unique<AudioRingBuffer>(capacity, m_BytesPerFrame, "audio-out:macos", m_Clock);
    // Matches the new ring's initial rate, so the first callback does not push a rate change.
    m_CurrentRate.store(1.0f, std::memory_order_relaxed);

    KestroPlatform::AudioOutputSpec spec;
    spec.sampleRate = format.sampleRate;
    spec.channels = format.channels;
    spec.bufferFrames = kBufferFrames;
    std::string error;
    // A missing output yields no stream and the "no audio output" error.
    auto stream = m_Output ? m_Output->Open(
                                 spec,
                                 [this](std::uint8_t* buffer, std::size_t frames) { OnPlaybackCallback(buffer, frames); },
                                 error)
                           : nullptr;
    {
        // Assigned under the dump mutex because enableFrameDump and disableFrameDump read m_Stream
        // from other threads.
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        m_Stream = std::move(stream);
    }
    if (!m_Stream) {
        KLOG_ERROR("Unable to initialize AUGraph: {}", m_Output ? error : std::string("no audio output"));
        return -1;
    }
    return 0;
}

int AudioUnitAudioPlayer::start() {
    if (!m_Stream) {
        KLOG_ERROR("AudioUnitAudioPlayer is not initialized");
        return -1;
    }
    if (!m_Stream->Start()) {
        KLOG_ERROR("Unable to start AUGraph: {}", "the output did not start");
        return -1;
    }
    // Set only once the output has really started; stop and CloseOutput stop it only when set.
    m_Running = true;
    return 0;
}

int AudioUnitAudioPlayer::stop() {
    if (!m_Stream || !m_Running) {
        return 0;
    }
    // Cleared before Stop, so a failed stop is not retried; pending events are reported only after
    // a successful stop.
    m_Running = false;
    if (!m_Stream->Stop()) {
        KLOG_ERROR("Unable to stop AUGraph: {}", "the output did not stop");
        return -1;
    }
    ReportAudioThreadEvents();
    return 0;
}

void AudioUnitAudioPlayer::CloseOutput() {
    if (!m_Stream) {
        return;
    }
    if (m_Running) {
        m_Running = false;
        m_Stream->Stop();
    }
    // A stopped output calls back no more; the lock orders its last call
    // before the close.
    m_Stream->Lock();
    m_Stream->Unlock();
    std::unique_ptr<KestroPlatform::AudioOutputStream> closing;
    {
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        // Taken out under the dump mutex and destroyed after releasing it, so dump switches see
        // either the live stream or none.
        closing = std::move(m_Stream);
    }
    closing.reset();
    ReportAudioThreadEvents();
}

int AudioUnitAudioPlayer::uninit() {
    CloseOutput();
    disableFrameDump();
    return 0;
}

int AudioUnitAudioPlayer::write(const std::uint8_t* data, std::size_t frames) {
    // Writes from the engine thread are where audio-thread counters become log lines and stats.
    ReportAudioThreadEvents();
    if (frames == 0 || !m_RingBuffer) {
        return 0;
    }
    // Frames a full ring drops are not an error here; they only count as a catch-up in the ring.
    return static_cast<int>(m_RingBuffer->write(data, frames));
}

int AudioUnitAudioPlayer::getStats(AudioPlayerStats& stats) {
    stats.presented = m_Presented.load(std::memory_order_relaxed);
    stats.silenced = m_Silenced.load(std::memory_order_relaxed);
    if (m_RingBuffer) {
        stats.catchUps = m_RingBuffer->getCatchUpCount();
    }
    return 0;
}

// Reached from the audio callback, so it only records the rate and bumps a counter that
// ReportAudioThreadEvents logs later.
void AudioUnitAudioPlayer::setPlaybackRate(float rate) {
    if (!m_Stream) {
        return;
    }
    m_LastRate.store(rate, std::memory_order_relaxed);
    m_RateChanges.fetch_add(1, std::memory_order_release);
    m_Stream->SetPlaybackRate(rate);
}

bool AudioUnitAudioPlayer::enableFrameDump(const std::string& directory, const AudioFormat& format) {
    // Created and initialised before any lock is taken, so file setup never blocks the audio
    // thread.
    auto dumper = std::make_unique<AudioOutFrameDumper>(directory, ".wav", "audio_out_ring_buffer");
    dumper->init();
    std::unique_ptr<AudioOutFrameDumper> previous;
    std::lock_guard<std::mutex> dumpLock(m_DumpMutex);
    if (m_Stream) {
        // Keeps the callback out while the dumper pointer is swapped.
        m_Stream->Lock();
    }
    previous = std::move(m_Dumper);
    m_Dumper = std::move(dumper);
    // A caller that does not know the format yet may come after init: the
    // player's own format then makes the header.
    const AudioFormat& known = format.sampleRate != 0 ? format : m_Format;
    if (known.sampleRate != 0) {
        WriteWavHeader(known);
        m_WavHeaderPending = false;
    } else {
        m_WavHeaderPending = true;
    }
    if (m_Stream) {
        m_Stream->Unlock();
    }
    // Closed after the stream is unlocked, so the audio thread does not wait for the file close.
    if (previous) {
        previous->close();
    }
    return true;
}

bool AudioUnitAudioPlayer::disableFrameDump() {
    std::unique_ptr<AudioOutFrameDumper> previous;
    std::lock_guard<std::mutex> dumpLock(m_DumpMutex);
    if (m_Stream) {
        m_Stream->Lock();
    }
    previous = std::move(m_Dumper);
    if (m_Stream) {
        m_Stream->Unlock();
    }
    if (previous) {
        previous->close();
    }
    return true;
}

void AudioUnitAudioPlayer::OnPlaybackCallback(std::uint8_t* buffer, std::size_t frames) {
    AudioRingBuffer* ring = m_RingBuffer.get();
    if (ring == nullptr || frames == 0) {
        return;
    }
    // Applies the ring's tier rate to the stream only when it differs from the last one applied.
    const float rate = ring->getPlaybackRate();
    const float current = m_CurrentRate.load(std::memory_order_relaxed);
    if (rate != current || std::isnan(rate) || std::isnan(current)) {
        setPlaybackRate(rate);
        m_CurrentRate.store(rate, std::memory_order_relaxed);
    }

    const std::size_t n = frames;
    std::uint64_t read = 0;
    // All or nothing: with 300 frames available and 512 wanted, nothing is read, the buffer is
    // silenced and the 300 frames wait for the next callback.
    if (ring->availableFrames() >= n) {
        read = ring->read(buffer, n);
        if (read != n) {
            m_LastRead.store(read, std::memory_order_relaxed);
            m_LastWanted.store(n, std::memory_order_relaxed);
            m_FailedReads.fetch_add(1, std::memory_order_release);
        }
    }
    if (read < n) {
        // Only a partial read also counts as a short read; a plain underrun just adds to
        // m_Silenced.
        if (read > 0) {
            m_LastRead.store(read, std::memory_order_relaxed);
            m_LastAvailable.store(ring->availableFrames(), std::memory_order_relaxed);
            m_LastWanted.store(n, std::memory_order_relaxed);
            m_ShortReads.fetch_add(1, std::memory_order_release);
        }
        std::memset(buffer + read * m_BytesPerFrame, 0, (n - read) * m_BytesPerFrame);
        m_Silenced.fetch_add(1, std::memory_order_relaxed);
    }
    // The dump records exactly what was played, silence included.
    if (m_Dumper) {
        m_Dumper->write(buffer, n * m_BytesPerFrame);
    }
    // Counts output buffers, not samples.
    m_Presented.fetch_add(1, std::memory_order_relaxed);
}

void AudioUnitAudioPlayer::ReportAudioThreadEvents() {
    const std::uint64_t rateChanges = m_RateChanges.load(std::memory_order_acquire);
    if (rateChanges != m_ReportedRateChanges) {
        m_ReportedRateChanges = rateChanges;
        KLOG_INFO("AudioUnitAudioPlayer: setting playback rate to {}", m_LastRate.load(std::memory_order_relaxed));
    }
    const std::uint64_t failed = m_FailedReads.load(std::memory_order_acquire);
    const std::uint64_t shortReads = m_ShortReads.load(std::memory_order_acquire);
    if (failed != m_ReportedFailedReads || shortReads != m_ReportedShortReads) {
        std::uint64_t suppressed = 0;
        // When the throttle refuses, the reported values stay behind, so the next allowed call
        // still logs.
        if (m_ReadLogThrottle.Allow(suppressed)) {
            if (failed != m_ReportedFailedReads) {
                KLOG_ERROR("Failed to read from ring buffer, read: {} vs {}", m_LastRead.load(), m_LastWanted.load());
            }
            if (shortReads != m_ReportedShortReads) {
                KLOG_ERROR("audio: not enought data in the buffer: read {}/{} ({}) ", m_LastRead.load(),
                           m_LastAvailable.load(), m_LastWanted.load());
            }
            m_ReportedFailedReads = failed;
            m_ReportedShortReads = shortReads;
        }
    }
    const std::uint64_t presented = m_Presented.load(std::memory_order_relaxed);
    // Records one stat entry per buffer counted since the last report.
    for (; m_ReportedPresented < presented; ++m_ReportedPresented) {
        m_StatsList.Record(m_PresentedStat, 1);
    }
    const std::uint64_t silenced = m_Silenced.load(std::memory_order_relaxed);
    for (; m_ReportedSilenced < silenced; ++m_ReportedSilenced) {
        m_StatsList.Record(m_SilencedStat, 1);
    }
}
