#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel_manager/channel_manager.h"
#include "clipboard/src/clipboard_channel.h"
#include "core/base_engine.h"
#include "events/session_events.h"
#include "video/stream_endpoint_config.h"

namespace QOZ {

// Owns one session's clipboard stream: a TCP or TLS clipboard channel whose
// messages become clipboard events, or, over QUIC, text sent on the
// session's connection. Received text is posted as KestroClipboardDataEvent
// with a copy of its bytes (never logged).
//
// Threads: operations on the session client's thread; the channel and its
// callbacks on the engine thread.
class ClipboardManager : public ChannelManager {
  public:
    using EventCallback = std::function<void(const KestroClipboardEvents&)>;

    ClipboardManager(std::shared_ptr<BaseEngine> engine, EventCallback onEvent,
                     std::weak_ptr<ChannelsObserver> observer,
                     std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                     StreamEndpointConfig config);
    ~ClipboardManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;

    std::int32_t ClipboardFlush();
    std::int32_t ClipboardUpdate(std::uint16_t format);
    std::int32_t ClipboardRequest(std::uint16_t format);
    std::int32_t ClipboardSendText(std::string text);

    static bool EnableEncryption(ChannelType sessionType, bool streamerSupportsTls);

    std::shared_ptr<ClipboardChannel> GetChannel() const { return m_Channel; }

  private:
    bool HasTransport() const;
    bool IsQuic() const { return m_Config.transport == ChannelType::QUIC; }
    // Steps shared by the four send operations: 0 to go on.
    std::int32_t CheckSend() const;

    std::shared_ptr<BaseEngine> m_Engine;
    EventCallback m_OnEvent;
    std::int32_t m_ClientId;
    StreamEndpointConfig m_Config;
    std::shared_ptr<ClipboardChannel> m_Channel;
};

}  // namespace QOZ
