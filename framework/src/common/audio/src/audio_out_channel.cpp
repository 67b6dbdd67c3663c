/*
 * Receives audio frames for playback and drives them through an AudioPipeline with a small state
 * machine. It waits for a header frame and initialises the pipeline from it, then decodes data
 * frames, pausing on a mute frame until data resumes. While waiting, it asks the sender for the
 * header with a one-byte request on every frame. After kMaxRefusedHeaders refused headers it
 * notifies once with the pipeline's failure kind. A recursive mutex serialises play, the pipeline
 * stop and the stat getters.
 */
#include "audio/src/audio_out_channel.h"

#include <uv.h>

#include "logger/logger.h"

AudioOutChannel::AudioOutChannel(NotificationCallback callback, std::shared_ptr<AudioPipeline> pipeline)
    : m_Callback(std::move(callback)), m_Pipeline(std::move(pipeline)), m_Stats(0, "AudioOutChannel") {
    m_StatReceived = m_Stats.AddStat("received audio frames");
}

AudioOutChannel::~AudioOutChannel() = default;

void AudioOutChannel::Notify(AudioOutChannelNotification notification) {
    if (m_Callback) {
        m_Callback(notification);
    }
}

bool AudioOutChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    if (!PausableIOChannel::start(loop) || !CancelableChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool AudioOutChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("AudioOutChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("AudioOutChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    {
        // Held under the mutex so that no play call is decoding while the pipeline stops.
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        if (m_Pipeline) {
            m_Pipeline->stop();
        }
    }
    // Both bases are stopped before their results are checked.
    const bool pausable = PausableIOChannel::stop();
    const bool cancelable = CancelableChannel::stop();
    if (!pausable || !cancelable) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool AudioOutChannel::isRunning() { return PausableIOChannel::isRunning() || CancelableChannel::isRunning(); }

Channel::State AudioOutChannel::getChannelState() {
    return m_State.load() | PausableIOChannel::getChannelState() | CancelableChannel::getChannelState();
}

void AudioOutChannel::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Stopped) {
        Notify(kAudioOutChannelStopped);
    } else if (newState == State::Running) {
        Notify(kAudioOutChannelStarted);
    }
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
}

void AudioOutChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("audio-out: received error ({}) -> {}:{}", status, status < 0 ? uv_err_name(status) : "",
               status < 0 ? uv_strerror(status) : "");
    Notify(kAudioOutChannelReceiveError);
}

void AudioOutChannel::FillNetworkStats(AudioFrame& frame, std::int64_t received, std::uint32_t emitted,
                                       std::uint8_t fid) {
    AudioFrameStats* stats = frame.GetAudioStats();
    // Frames without stats are left untouched.
    if (stats != nullptr) {
        stats->frame_received = received;
        stats->frame_emitted = emitted;
        stats->fid = fid;
    }
}

void AudioOutChannel::play(std::unique_ptr<AudioFrame> frame) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // Frames that arrive while paused are dropped without being counted.
    if (!frame || isPaused()) {
        return;
    }
    m_Stats.Record(m_StatReceived, 1);
    switch (m_PlayState) {
        case kWaitingForHeader:
            // An init result below zero counts as a refused header; a non-header frame only
            // triggers another request.
            if (frame->IsHeader() && m_Pipeline && m_Pipeline->init(*frame) >= 0) {
                m_PlayState = kPlaying;
                // A successful header resets the refusal count, so the limit counts refusals in a
                // row.
                m_RefusedHeaders = 0;
            } else {
                if (frame->IsHeader()) {
                    OnHeaderRefused();
                }
                SendHeaderRequest();
            }
            break;
        case kPlaying:
            if (frame->IsMute()) {
                m_PlayState = kMuted;
            } else if (frame->IsData()) {
                // m_Pipeline is non-null here, since kPlaying is reached only after its init
                // succeeded.
                m_Pipeline->decode(std::move(frame));
            } else {
                KLOG_ERROR("Expecting audio data but got '{}'", AudioFrameKindToString(*frame));
            }
            break;
        case kMuted:
            // The data frame that ends the mute switches back to playing but is not itself
            // decoded.
            if (frame->IsData()) {
                m_PlayState = kPlaying;
            }
            break;
    }
}

void AudioOutChannel::OnHeaderRefused() {
    // Without this the channel would ask for the header on every frame for
    // ever, and the session client would never learn the sound is dead.
    ++m_RefusedHeaders;
    // Notifies at most once, since m_GaveUp is never cleared here; header requests keep going out
    // after that.
    if (m_RefusedHeaders < kMaxRefusedHeaders || m_GaveUp || !m_Pipeline) {
        return;
    }
    m_GaveUp = true;
    switch (m_Pipeline->GetLastInitFailure()) {
        case AudioPipeline::InitFailure::Player:
            Notify(kAudioOutChannelPlayerInitFailed);
            break;
        case AudioPipeline::InitFailure::Start:
            Notify(kAudioOutChannelPlayerStartFailed);
            break;
        // Any other failure kind is reported as a decoder init failure.
        default:
            Notify(kAudioOutChannelDecoderInitFailed);
            break;
    }
}

void AudioOutChannel::SendHeaderRequest() {
    const std::uint8_t request = kHeaderRequest;
    TrySend(&request, 1);
}

void AudioOutChannel::PrintStats() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_Stats.Print();
}

std::int32_t AudioOutChannel::GetStats(AudioOutChannelStats& out) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // Always reports the TCP kind and returns 0.
    out.kind = AudioOutChannelStats::kKindTcp;
    out.framesReceived = m_Stats.GetStat(m_StatReceived).GetTotal();
    return 0;
}

std::uint64_t AudioOutChannel::GetReceivedFrames() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Stats.GetStat(m_StatReceived).GetTotal();
}

AudioOutChannel::PlayState AudioOutChannel::GetPlayState() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_PlayState;
}
