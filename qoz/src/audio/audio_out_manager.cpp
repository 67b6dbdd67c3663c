/*
 * Owns one audio-out session from start to stop. Start checks the state and the cipher, then
 * builds a player, a decoder and a pipeline, and picks a TCP, TLS or UDP channel. It publishes the
 * channel under m_Mutex before starting the engine and handing the channel to it. Stop and the
 * destructor take the channel back out under the same lock and remove it from the engine outside
 * the lock. Pause, Resume and the stats calls work on a copied channel pointer; the frame dump
 * calls work on the pipeline.
 */
#include "audio/audio_out_manager.h"

#include <sys/socket.h>

#include <set>

#include "audio/src/audio_out_transport_channels.h"
#include "audio/src/flac_audio_decoder.h"
#include "audio/src/opus_audio_decoder.h"
#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "streaming_capabilities/enable_encryption.h"

namespace QOZ {

namespace {
// The factory is asked for a cipher of this name only to check that one exists before an encrypted
// UDP start.
constexpr const char* kAudioOutCipherName = "AudioOut";
}  // namespace

AudioOutManager::AudioOutManager(Config config, OwnerCallback owner, std::weak_ptr<ChannelsObserver> observer,
                                 std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                                 std::vector<std::uint8_t> connectPayload,
                                 std::shared_ptr<CryptoFactory> cipherFactory, PlayerFactory playerFactory,
                                 std::shared_ptr<SslContext> tlsContext)
    : ChannelManager(StreamType::AUDIO, std::move(observer), std::move(quicClient), clientId),
      m_Config(std::move(config)),
      m_Owner(std::move(owner)),
      m_Engine(std::make_shared<HighPriorityEngine>("AudioOutMngr")),
      m_ConnectPayload(std::move(connectPayload)),
      m_CipherFactory(std::move(cipherFactory)),
      m_PlayerFactory(std::move(playerFactory)),
      m_TlsContext(std::move(tlsContext)) {}

// The channel is moved out under the lock, but Remove and stop run after the lock is released, so
// the engine is never called while m_Mutex is held. m_Pipeline is left as it is.
AudioOutManager::~AudioOutManager() {
    std::shared_ptr<::Channel> channel;
    {
        std::lock_guard lock(m_Mutex);
        channel = std::move(m_EngineChannel);
        m_Channel.reset();
    }
    if (channel) {
        m_Engine->Remove(channel);
    }
    m_Engine->stop();
}

// Holding the loop weakly keeps the callback from extending the loop's life; events raised after
// the loop is destroyed are silently dropped.
AudioOutManager::OwnerCallback AudioOutManager::PostingTo(const std::shared_ptr<EventLoopAbstract>& loop) {
    std::weak_ptr<EventLoopAbstract> weak = loop;
    return [weak](KestroAudioDeviceEvents event) {
        if (auto target = weak.lock()) {
            target->PostEvent(KestroEvent(std::in_place_type<KestroAudioDeviceEvents>, std::move(event)));
        }
    };
}

// Looks up the audio-out lists of encryptable and accepted transports and passes them on with the
// caller's protocol and TLS support.
bool AudioOutManager::EnableEncryption(ChannelType protocol, bool streamerSupportsTls) {
    const StreamChannelCapabilities lists = ChannelCapabilitiesOf(CapabilityStream::AudioOut);
    return ::EnableEncryption(CapabilityStream::AudioOut, lists.encryptable, lists.accepted, protocol,
                              streamerSupportsTls);
}

// Returns a copy taken under the lock, so the caller keeps the channel alive even if Stop resets
// m_Channel at the same time. It is null before the first Start and after Stop.
std::shared_ptr<AudioOutChannel> AudioOutManager::Channel() {
    std::lock_guard lock(m_Mutex);
    return m_Channel;
}

// Stop never clears m_Pipeline, so after the first Start this stays non-null until a later Start
// replaces it.
std::shared_ptr<AudioPipeline> AudioOutManager::GetPipeline() {
    std::lock_guard lock(m_Mutex);
    return m_Pipeline;
}

// False when there is no factory, or when the factory returns no cipher for "AudioOut".
bool AudioOutManager::HasAudioOutCipher() const {
    return m_CipherFactory && m_CipherFactory->NewCipher(kAudioOutCipherName) != nullptr;
}

std::int32_t AudioOutManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    const std::int32_t clientId = GetId();
    // Every protocol other than TCP, QUIC included, takes the UDP branch below.
    const bool tcp = m_Config.protocol == ChannelType::TCP;
    // An encrypted session never falls back to sound in the clear.
    if (m_Config.encrypted && !tcp && !HasAudioOutCipher()) {
        KLOG_ERROR("({}) audio out: the session is encrypted but no {} cipher is available, not starting", clientId,
                   kAudioOutCipherName);
        return CALL_REJECTED;
    }
    // An empty factory counts the same as a factory that returns null: both end in CALL_REJECTED.
    std::shared_ptr<AudioPlayer> player = m_PlayerFactory ? m_PlayerFactory() : nullptr;
    if (!player) {
        KLOG_ERROR("Failed to create audio player");
        return CALL_REJECTED;
    }
    Notify(NetworkState::Starting);

    std::unique_ptr<AudioDecoder> decoder;
    // PCM (codec 3) leaves the decoder null, and the pipeline is built without one; Opus (2) and
    // FLAC (4) get their own decoders.
    switch (m_Config.codec) {
        case kAudioCodecOpus:
            decoder = std::make_unique<OpusAudioDecoder>();
            break;
        case kAudioCodecPcm:
            break;
        case kAudioCodecFlac:
            decoder = std::make_unique<FlacAudioDecoder>();
            break;
        default:
            KLOG_WARN("Invalid audio codec {}", m_Config.codec);
            return CALL_REJECTED;
    }
    auto pipeline = std::make_shared<AudioPipeline>(std::move(decoder), std::move(player));

    // The lambda captures a copy of the owner callback and the id, not `this`, so a notification
    // raised on the engine thread never touches the manager.
    OwnerCallback owner = m_Owner;
    auto notify = [owner, clientId](AudioOutChannelNotification notification) {
        if (owner) {
            owner(KestroAudioOutNotifyEvent{clientId, notification, 0});
        }
    };
    // The channel is allowed to resolve the host to either IPv4 or IPv6.
    const std::set<std::int32_t> families = {AF_INET, AF_INET6};
    std::shared_ptr<AudioOutChannel> channel;
    std::shared_ptr<::Channel> engineChannel;
    if (tcp) {
        KLOG_INFO("({}) audio out: using {}TCP", clientId, m_Config.encrypted ? "SSL encrypted " : "");
        KLOG_WARN("No stats collector available");
        if (m_Config.encrypted) {
            // Uses the session's own trust when one was given, otherwise the process-wide client
            // context.
            SslContext& context = m_TlsContext ? *m_TlsContext : TlsClientContext();
            auto ssl = std::make_shared<AudioOutSslTcpChannel>(m_Config.host, m_Config.port, context,
                                                               m_ConnectPayload, notify, pipeline, nullptr, families);
            channel = ssl;
            engineChannel = ssl;
        } else {
            auto plain = std::make_shared<AudioOutTcpChannel>(m_Config.host, m_Config.port, m_ConnectPayload, notify,
                                                              pipeline, nullptr, families);
            channel = plain;
            engineChannel = plain;
        }
    } else {
        KLOG_INFO("({}) audio out: using UDP", clientId);
        KLOG_WARN("No stats collector available");
        // The UDP channel gets the cipher factory only for an encrypted session; a plain session
        // passes null.
        auto udp = std::make_shared<AudioOutUdpChannel>(m_Config.host, m_Config.port, m_ConnectPayload, notify,
                                                        pipeline, nullptr, families,
                                                        m_Config.encrypted ? m_CipherFactory : nullptr);
        channel = udp;
        engineChannel = udp;
    }
    {
        // The channel is published before the engine starts, so that Channel() already returns it
        // when the first notification reaches the owner.
        std::lock_guard lock(m_Mutex);
        m_Pipeline = pipeline;
        m_Channel = channel;
        m_EngineChannel = engineChannel;
    }
    // The engine thread is started first and only then given the channel to run.
    m_Engine->start();
    m_Engine->Add(engineChannel);
    return 0;
}

std::int32_t AudioOutManager::Resume() {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    // Returns 0 when the channel accepts the change, otherwise MESSAGE_FAILED_TO_SEND; Pause below
    // maps its result the same way.
    return channel->setPaused(false) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t AudioOutManager::Pause() {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    return channel->setPaused(true) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t AudioOutManager::Stop() {
    // The channel is checked first, so a second Stop returns CHANNEL_INVALID, because the first
    // Stop already reset m_Channel.
    if (!Channel()) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    // Only Stopping is announced here; the engine is stopped before this returns.
    Notify(NetworkState::Stopping);
    std::shared_ptr<::Channel> channel;
    {
        std::lock_guard lock(m_Mutex);
        channel = std::move(m_EngineChannel);
        m_Channel.reset();
    }
    if (channel) {
        m_Engine->Remove(channel);
    }
    m_Engine->stop();
    return 0;
}

std::int32_t AudioOutManager::EnableFrameDump(const std::string& path) {
    auto pipeline = GetPipeline();
    if (!pipeline) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    // Unlike the life-cycle calls, success here is 1 and failure is -1.
    return pipeline->EnableFrameDump(path) ? 1 : -1;
}

std::int32_t AudioOutManager::DisableFrameDump() {
    auto pipeline = GetPipeline();
    if (!pipeline) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    return pipeline->DisableFrameDump() ? 1 : -1;
}

void AudioOutManager::PrintStats() {
    auto channel = Channel();
    if (channel && IsState(NetworkState::Started, false, "")) {
        channel->PrintStats();
    }
}

// Passes the channel's own result through unchanged once the state and the channel have both been
// checked.
std::int32_t AudioOutManager::GetStats(AudioOutChannelStats& out) {
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = Channel();
    if (!channel) {
        return CHANNEL_INVALID;
    }
    return channel->GetStats(out);
}

}  // namespace QOZ
