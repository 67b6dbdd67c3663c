// The engine-side owner of the VM's sound for one streaming session: on each
// start it makes the player, the decoder of the session's codec and the
// pipeline, picks the transport (KTFP over TCP or TLS, KUFP over UDP,
// sealed when the session is encrypted) and runs the channel on its own
// "AudioOutMngr" engine; every channel notification goes to the owner as a
// KestroAudioOutNotifyEvent.
//
// Threads: the life-cycle and query operations on the session client's
// thread; the channel and the pipeline on the engine thread, which raises
// the notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/src/audio_format.h"
#include "audio/src/audio_out_channel.h"
#include "audio/src/audio_pipeline.h"
#include "audio/src/audio_player.h"
#include "channel_manager/channel_manager.h"
#include "core/high_priority_engine.h"
#include "ctrlchanv2/channel_type.h"
#include "events/event_loop_abstract.h"
#include "events/session_events.h"
#include "network/ssl_context.h"

class CryptoFactory;

namespace QOZ {

class AudioOutManager : public ChannelManager {
  public:
    // The granted session, as the session client reads it from the grant.
    struct Config {
        std::string host;
        std::uint16_t port = 0;
        bool encrypted = false;
        std::int32_t codec = kAudioCodecUndefined;  // 2 Opus, 3 PCM, 4 FLAC
        ChannelType protocol = ChannelType::UDP;    // TCP (TLS when encrypted); anything else UDP
    };
    // Receives the manager's events (the audio-device group); engine thread.
    using OwnerCallback = std::function<void(KestroAudioDeviceEvents)>;
    // Makes the player of one start; null when the platform has none.
    using PlayerFactory = std::function<std::shared_ptr<AudioPlayer>()>;

    // `tlsContext` holds the session's trust for media TLS (the process-wide
    // client context when empty). The connect payload is the streaming
    // token: never logged.
    AudioOutManager(Config config, OwnerCallback owner, std::weak_ptr<ChannelsObserver> observer,
                    std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                    std::vector<std::uint8_t> connectPayload, std::shared_ptr<CryptoFactory> cipherFactory,
                    PlayerFactory playerFactory, std::shared_ptr<SslContext> tlsContext = nullptr);
    ~AudioOutManager() override;

    // An owner callback that posts each event to `loop` (the session
    // client's main loop), dropped once the loop is gone.
    static OwnerCallback PostingTo(const std::shared_ptr<EventLoopAbstract>& loop);

    // Whether the audio-out session is to be encrypted (see
    // EnableEncryption of the streaming capabilities).
    static bool EnableEncryption(ChannelType protocol, bool streamerSupportsTls);

    // 0; NETWORK_STATE_INVALID unless stopped; CALL_REJECTED without a
    // player, for a codec other than Opus, PCM or FLAC, or for an encrypted
    // UDP session whose factory has no "AudioOut" cipher.
    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;
    std::int32_t EnableFrameDump(const std::string& path) override;
    std::int32_t DisableFrameDump() override;

    void PrintStats();
    std::int32_t GetStats(AudioOutChannelStats& out);
    std::shared_ptr<AudioPipeline> GetPipeline();
    const Config& GetConfig() const { return m_Config; }

  private:
    std::shared_ptr<AudioOutChannel> Channel();
    bool HasAudioOutCipher() const;

    const Config m_Config;
    OwnerCallback m_Owner;
    std::shared_ptr<HighPriorityEngine> m_Engine;
    std::vector<std::uint8_t> m_ConnectPayload;
    std::shared_ptr<CryptoFactory> m_CipherFactory;
    PlayerFactory m_PlayerFactory;
    std::shared_ptr<SslContext> m_TlsContext;

    std::mutex m_Mutex;  // guards the channel and the pipeline
    std::shared_ptr<AudioOutChannel> m_Channel;
    std::shared_ptr<::Channel> m_EngineChannel;  // the same object, as the engine holds it
    std::shared_ptr<AudioPipeline> m_Pipeline;
};

}  // namespace QOZ
