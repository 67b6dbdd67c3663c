// How the session client makes the media manager of a granted session: one
// operation per kind, so that each media module plugs in its own manager
// and tests inject fakes. Called on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_interface/ports/audio_device_port.h"
#include "channel_manager/channel_manager.h"
#include "crypto/crypto_factory.h"
#include "ctrlchanv2/control_replies.h"
#include "ctrlchanv2/control_session.h"
#include "events/event_loop_abstract.h"
#include "network/ssl_context.h"
#include "values/secret.h"
#include "video/src/video_channel.h"

namespace QOZ {

// Everything a media manager of one granted session is built from.
struct ManagerRequest {
    std::int32_t clientId = -1;
    StreamType type = StreamType::UNDEFINED;
    std::uint8_t outputId = 0;
    ControlSession session;  // the streamer's grant (only the kind's part is present)
    std::string host;
    std::uint16_t portOffset = 0;
    SecretBytes streamingToken;
    std::shared_ptr<CryptoFactory> cipherFactory;  // null when no encryption was negotiated
    TlsPeerVerification trust;                     // for TLS/DTLS media channels
    std::weak_ptr<ChannelsObserver> observer;
    std::weak_ptr<Kestro::ChannelManager::Client> quicClient;
    std::shared_ptr<EventLoopAbstract> eventLoop;
    std::shared_ptr<AudioDeviceManagerPort> audioDevices;  // for the microphone; may be null
    StreamerVersion streamerVersion;                       // the control channel's
    std::shared_ptr<VideoFrameQueue> frameQueue;           // video: the output pipeline's queue
};

class ClientManagerFactory {
  public:
    virtual ~ClientManagerFactory() = default;
    // Null when the kind cannot be served; the session then stays without
    // manager (and a mandatory one never starts).
    virtual std::shared_ptr<ChannelManager> MakeVideo(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeAudioOut(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeAudioIn(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeInput(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeCursor(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeClipboard(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeGamepad(const ManagerRequest& request) = 0;
    virtual std::shared_ptr<ChannelManager> MakeFileTransfer(const ManagerRequest& request) = 0;
};

}  // namespace QOZ
