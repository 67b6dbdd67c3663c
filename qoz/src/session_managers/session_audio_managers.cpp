// The sound and microphone managers of a granted session, made from the
// streamer's grant, the session's trust and the front end's audio devices.
#include <openssl/ssl.h>

#include "audio/audio_out_manager.h"
#include "logger/logger.h"
#include "sdl2/audio_device_port_adapter.h"
#include "sdl2/sdl_audio_player_factory.h"
#include "session_managers/session_audio_managers.h"
#include "session_managers/session_manager_factory.h"

namespace QOZ {

namespace {

// Without a CA file or a pin, null is returned and the manager falls back to the process-wide
// context. Otherwise a per-session client context is built from the session's trust.
std::shared_ptr<SslContext> SessionTls(const ManagerRequest& request) {
    if (request.trust.caFile.empty() && request.trust.pinnedSha256.empty()) {
        return nullptr;  // the process-wide context (system store)
    }
    return std::make_shared<SslContext>(TLS_client_method(), request.trust);
}

}  // namespace

// The granted port is shifted by the session's offset. When the result is out of range, the error
// is logged and no manager is made.
std::shared_ptr<ChannelManager> SessionManagerFactory::MakeAudioOut(const ManagerRequest& request) {
    const auto& audio = request.session.audio;
    const auto port = SessionPort(audio.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : audio port {} + {} out of range", request.clientId, audio.port, request.portOffset);
        return nullptr;
    }
    AudioOutManager::Config config;
    config.host = request.host;
    config.port = *port;
    config.encrypted = audio.encrypted;
    config.codec = static_cast<std::int32_t>(audio.codec);
    config.protocol = audio.channelType;
    // The player factory is called by the manager itself, and each call makes a new player on the
    // process's shared SDL output backend.
    return std::make_shared<AudioOutManager>(config, AudioOutManager::PostingTo(request.eventLoop), request.observer,
                                             request.quicClient, request.clientId,
                                             request.streamingToken.Reveal(),
                                             request.cipherFactory, [] { return CreateSdlAudioPlayer(); },
                                             SessionTls(request));
}

std::shared_ptr<ChannelManager> SessionManagerFactory::MakeAudioIn(const ManagerRequest& request) {
    const auto& micro = request.session.micro;
    const auto port = SessionPort(micro.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : microphone port {} + {} out of range", request.clientId, micro.port,
                   request.portOffset);
        return nullptr;
    }
    // The microphone can use only the adapter's device manager. A device service of any other type
    // leaves the session without a microphone manager.
    auto devices = std::dynamic_pointer_cast<AudioDevicePortAdapter>(request.audioDevices);
    if (!devices) {
        KLOG_ERROR("Client {} : no audio device service for the microphone", request.clientId);
        return nullptr;
    }
    AudioInManager::Config config;
    config.host = request.host;
    config.port = *port;
    config.encrypted = micro.encrypted;
    config.transport = micro.channelType;
    // Any codec other than Pcm selects Opus.
    config.useOpus = micro.codec != AudioCodecEnum::Pcm;
    return std::make_shared<SessionAudioInManager>(config, devices->Manager(),
                                                   AudioOutManager::PostingTo(request.eventLoop), request.observer,
                                                   request.quicClient, request.clientId, request.cipherFactory,
                                                   nullptr);
}

}  // namespace QOZ
