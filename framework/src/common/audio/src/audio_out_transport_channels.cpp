/*
 * Implements the three audio-out transports. TCP and TLS get the same lifecycle from one macro,
 * while UDP writes it out by hand, checks its cipher first and adds packet counters to its stats.
 * In each, start brings up the transport and then AudioOutChannel, and stop takes them down in the
 * same order. Every received frame is downcast to its audio type, owned as an AudioFrame, stamped
 * through FillNetworkStats and handed to play. Connect and TLS failures are logged and reported to
 * the owner as kAudioOutChannelConnectFailure.
 */
#include "audio/src/audio_out_transport_channels.h"

#include <uv.h>

#include "logger/logger.h"

namespace {

// The name given to each transport, and the key under which the cipher is looked up.
constexpr const char* kChannelName = "AudioOut";

// No factory gives no cipher, so the UDP channel runs in the clear. A factory that has no cipher
// under this name also yields null, which the constructor records as a missing cipher.
std::shared_ptr<CryptoCipher> MakeCipher(const std::shared_ptr<CryptoFactory>& factory) {
    return factory ? factory->NewCipher(kChannelName) : nullptr;
}

// Nanoseconds since the steady clock's epoch; the UDP path passes this to FillNetworkStats as the
// receive time.
std::int64_t Nanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// libuv reports errors as negative codes, so only a negative status is decoded into a name and a
// text. Any other status logs empty strings beside its number.
void LogConnectFailure(std::int32_t status) {
    KLOG_ERROR("audio: got connection failure error: {} -> {}:{}", status, status < 0 ? uv_err_name(status) : "",
               status < 0 ? uv_strerror(status) : "");
}

}  // namespace

// start marks Starting, then starts the transport and, only if that succeeded, AudioOutChannel.
// Either failure runs stop to undo what did start, and stop proceeds because the state is
// Starting. stop returns true at once when the state is already Stopping or Stopped. Otherwise it
// stops the transport before AudioOutChannel and marks Stopped only when both succeed. isRunning
// is true while either part runs, and state changes are forwarded to AudioOutChannel only.
#define KESTRO_AUDIO_OUT_COMMON(Class, Transport, Name)                                                        \
    bool Class::start(uv_loop_s* loop) {                                                                       \
        setState(m_OwnState, State::Starting);                                                                 \
        if (!Transport::start(loop) || !AudioOutChannel::start(loop)) {                                        \
            stop();                                                                                            \
            return false;                                                                                      \
        }                                                                                                      \
        setState(m_OwnState, State::Running);                                                                  \
        return true;                                                                                           \
    }                                                                                                          \
    bool Class::stop() {                                                                                       \
        const State state = m_OwnState.load();                                                                 \
        if (state == State::Stopping) {                                                                        \
            KLOG_INFO(Name " already stopping");                                                               \
            return true;                                                                                       \
        }                                                                                                      \
        if (state == State::Stopped) {                                                                         \
            KLOG_INFO(Name " already stopped");                                                                \
            return true;                                                                                       \
        }                                                                                                      \
        setState(m_OwnState, State::Stopping);                                                                 \
        if (!Transport::stop()) {                                                                              \
            return false;                                                                                      \
        }                                                                                                      \
        if (!AudioOutChannel::stop()) {                                                                        \
            return false;                                                                                      \
        }                                                                                                      \
        setState(m_OwnState, State::Stopped);                                                                  \
        return true;                                                                                           \
    }                                                                                                          \
    bool Class::isRunning() { return Transport::isRunning() || AudioOutChannel::isRunning(); }                 \
    Channel::State Class::getChannelState() {                                                                  \
        return m_OwnState.load() | Transport::getChannelState() | AudioOutChannel::getChannelState();          \
    }                                                                                                          \
    void Class::onChannelStateChanged(State oldState, State newState) {                                        \
        AudioOutChannel::onChannelStateChanged(oldState, newState);                                            \
    }

// Expands the shared lifecycle for each TCP-based class; the macro is undefined right after, so it
// stays within this file.
KESTRO_AUDIO_OUT_COMMON(AudioOutTcpChannel, KtfpTcpIOChannel, "AudioOutTcpChannel")
KESTRO_AUDIO_OUT_COMMON(AudioOutSslTcpChannel, KtfpSslTcpIOChannel, "AudioOutSslTcpChannel")

#undef KESTRO_AUDIO_OUT_COMMON

AudioOutTcpChannel::AudioOutTcpChannel(std::string host, std::uint16_t port,
                                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                       std::shared_ptr<AudioPipeline> pipeline,
                                       std::shared_ptr<AudioTcpFrame::StatsBuilder> statsBuilder,
                                       std::set<std::int32_t> families)
    : KtfpTcpIOChannel(kChannelName, std::move(host), port, std::move(families), kAudioOutConnectConfig,
                       std::move(connectPayload)),
      AudioOutChannel(std::move(callback), std::move(pipeline)),
      m_StatsBuilder(std::move(statsBuilder)) {}

// A failed TCP connect is logged and the owner is told kAudioOutChannelConnectFailure; nothing
// here stops the channel.
void AudioOutTcpChannel::OnConnectFailure(std::int32_t status) {
    LogConnectFailure(status);
    Notify(kAudioOutChannelConnectFailure);
}

// A frame that is not an AudioTcpFrame is dropped: frame still owns it and destroys it on return.
// Otherwise ownership moves from the TcpFrame pointer to an AudioFrame pointer. It is released
// first so that exactly one smart pointer ever owns the object. The receive time is multiplied by
// 1000 before it goes into the stats record.
void AudioOutTcpChannel::OnFrameReceived(std::unique_ptr<TcpFrame> frame) {
    auto* audio = dynamic_cast<AudioTcpFrame*>(frame.get());
    if (audio == nullptr) {
        return;
    }
    frame.release();
    std::unique_ptr<AudioFrame> owned(audio);
    FillNetworkStats(*audio, audio->GetReceiveTime() * 1000, audio->GetCaptureTimestamp(), audio->GetFrameNumber());
    play(std::move(owned));
}

AudioOutSslTcpChannel::AudioOutSslTcpChannel(std::string host, std::uint16_t port, SslContext& context,
                                             std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                             std::shared_ptr<AudioPipeline> pipeline,
                                             std::shared_ptr<AudioTcpFrame::StatsBuilder> statsBuilder,
                                             std::set<std::int32_t> families)
    : KtfpSslTcpIOChannel(kChannelName, std::move(host), port, context, std::move(families), kAudioOutConnectConfig,
                          std::move(connectPayload)),
      AudioOutChannel(std::move(callback), std::move(pipeline)),
      m_StatsBuilder(std::move(statsBuilder)) {}

// Handles TLS errors and, through OnConnectFailure, plain connect failures alike: both are logged
// and reported as kAudioOutChannelConnectFailure.
void AudioOutSslTcpChannel::OnSslError(std::int32_t code) {
    LogConnectFailure(code);
    Notify(kAudioOutChannelConnectFailure);
}

// The same handoff as the TCP channel: non-audio frames are destroyed, and audio frames are
// stamped and played in arrival order.
void AudioOutSslTcpChannel::OnFrameReceived(std::unique_ptr<TcpFrame> frame) {
    auto* audio = dynamic_cast<AudioTcpFrame*>(frame.get());
    if (audio == nullptr) {
        return;
    }
    frame.release();
    std::unique_ptr<AudioFrame> owned(audio);
    FillNetworkStats(*audio, audio->GetReceiveTime() * 1000, audio->GetCaptureTimestamp(), audio->GetFrameNumber());
    play(std::move(owned));
}

// Encryption counts as requested whenever a factory is given. A factory with no "AudioOut" cipher
// gives encrypted true and a null cipher, so m_CipherMissing is set and start fails. With no
// factory, encrypted is false and the cipher null, and the channel runs unencrypted.
AudioOutUdpChannel::AudioOutUdpChannel(std::string host, std::uint16_t port,
                                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                       std::shared_ptr<AudioPipeline> pipeline,
                                       std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder,
                                       std::set<std::int32_t> families,
                                       const std::shared_ptr<CryptoFactory>& cipherFactory,
                                       AudioPacketReceiver::Clock clock)
    : AudioOutUdpChannel(std::move(host), port, std::move(connectPayload), std::move(callback), std::move(pipeline),
                         std::move(statsBuilder), std::move(families), cipherFactory != nullptr,
                         MakeCipher(cipherFactory), std::move(clock)) {}

AudioOutUdpChannel::AudioOutUdpChannel(std::string host, std::uint16_t port,
                                       std::vector<std::uint8_t> connectPayload, NotificationCallback callback,
                                       std::shared_ptr<AudioPipeline> pipeline,
                                       std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder,
                                       std::set<std::int32_t> families, bool encrypted,
                                       std::shared_ptr<CryptoCipher> cipher, AudioPacketReceiver::Clock clock)
    : KufpUdpIOChannel(kChannelName, std::move(host), port, std::move(families), kAudioOutConnectConfig,
                       std::move(connectPayload), cipher),
      AudioOutChannel(std::move(callback), std::move(pipeline)),
      m_Receiver(std::move(statsBuilder), std::move(clock)),
      m_CipherMissing(encrypted && !cipher) {}

bool AudioOutUdpChannel::start(uv_loop_s* loop) {
    // A missing cipher fails start before any state change, so m_OwnState stays as it was and
    // neither base starts.
    if (m_CipherMissing) {
        // Encryption was asked for: receiving the sound in the clear instead
        // would defeat it.
        KLOG_ERROR("audio-out: no \"AudioOut\" cipher for an encrypted session, not starting");
        return false;
    }
    setState(m_OwnState, State::Starting);
    // The same order as the TCP classes: the transport first, AudioOutChannel only if that
    // started, and stop to undo a partial start.
    if (!KufpUdpIOChannel::start(loop) || !AudioOutChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_OwnState, State::Running);
    return true;
}

// The macro's stop rules apply here too: a repeat call returns true, the transport stops before
// AudioOutChannel, and Stopped is set only when both succeed.
bool AudioOutUdpChannel::stop() {
    const State state = m_OwnState.load();
    if (state == State::Stopping) {
        KLOG_INFO("AudioOutUdpChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("AudioOutUdpChannel already stopped");
        return true;
    }
    setState(m_OwnState, State::Stopping);
    if (!KufpUdpIOChannel::stop()) {
        return false;
    }
    if (!AudioOutChannel::stop()) {
        return false;
    }
    setState(m_OwnState, State::Stopped);
    return true;
}

bool AudioOutUdpChannel::isRunning() { return KufpUdpIOChannel::isRunning() || AudioOutChannel::isRunning(); }

Channel::State AudioOutUdpChannel::getChannelState() {
    // The class's own state ORed with the states of both bases.
    return m_OwnState.load() | KufpUdpIOChannel::getChannelState() | AudioOutChannel::getChannelState();
}

void AudioOutUdpChannel::onChannelStateChanged(State oldState, State newState) {
    AudioOutChannel::onChannelStateChanged(oldState, newState);
}

// Prints the channel's frame stats first, then the receiver's packet stats.
void AudioOutUdpChannel::PrintStats() {
    AudioOutChannel::PrintStats();
    m_Receiver.PrintStats();
}

// The base fills the frame count, then kind is set to UDP. The two packet fields come from the
// receiver's counter pair: first the packets received, second those dropped as old. The base's
// return value is not passed on; this always returns 0.
std::int32_t AudioOutUdpChannel::GetStats(AudioOutChannelStats& out) {
    AudioOutChannel::GetStats(out);
    out.kind = AudioOutChannelStats::kKindUdp;
    const auto counters = m_Receiver.GetPacketCounters();
    out.packetsReceived = counters.first;
    out.droppedOldPackets = counters.second;
    return 0;
}

// Only completed frames play; the lost list is left untouched. Each audio frame is released from
// its slot into an AudioFrame pointer. It is stamped with its creation time in nanoseconds and the
// UdpFrame base's timestamp, then played in list order. Non-audio entries are skipped, and clear
// destroys them along with the emptied slots.
void AudioOutUdpChannel::OnFrameReceived(UdpFrameList& completed, UdpFrameList& /*lost*/) {
    for (auto& frame : completed) {
        auto* audio = dynamic_cast<AudioUdpFrame*>(frame.get());
        if (audio == nullptr) {
            continue;
        }
        frame.release();
        std::unique_ptr<AudioFrame> owned(audio);
        FillNetworkStats(*audio, Nanoseconds(audio->GetCreationTime()), audio->UdpFrame::GetTimestamp(),
                         audio->GetFrameNumber());
        play(std::move(owned));
    }
    completed.clear();
}
