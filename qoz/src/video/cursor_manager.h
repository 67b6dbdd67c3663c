#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "channel_manager/channel_manager.h"
#include "core/base_engine.h"
#include "cursor/src/cursor_channel.h"
#include "events/session_events.h"
#include "video/stream_endpoint_config.h"

namespace QOZ {

// Owns one session's cursor stream. Over UDP, TCP or TLS it runs a cursor
// channel and posts each converted cursor as KestroCursorReceivedEvent
// (image: width × height ARGB pixels, four bytes each in memory order B, G,
// R, A, rows without padding; mouseMode: the remote cursor is hidden;
// outputId: the screen it belongs to, 255 when not given). Over QUIC shapes
// reach the session's observer directly and the manager only sends requests.
//
// Threads: operations on the session client's thread; the channel, its
// callbacks and the AskForNewCursor task on the engine thread.
class CursorManager : public ChannelManager, public std::enable_shared_from_this<CursorManager> {
  public:
    using EventCallback = std::function<void(const KestroCursorEvents&)>;

    CursorManager(std::shared_ptr<BaseEngine> engine, EventCallback onEvent, std::weak_ptr<ChannelsObserver> observer,
                  std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                  StreamEndpointConfig config);
    ~CursorManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;
    std::int32_t EnableFrameDump(const std::string& path) override;
    std::int32_t DisableFrameDump() override;
    // Asks the streamer to send the current cursor again.
    std::int32_t AskForNewCursor();

    static bool EnableEncryption(ChannelType sessionType, bool streamerSupportsTls);

    // The event posted for one converted cursor (any thread). Pure.
    static KestroCursorReceivedEvent MakeCursorEvent(std::int32_t clientId, bool isVisible, std::uint8_t screenIndex,
                                                     const std::vector<std::uint32_t>& pixels,
                                                     const cursor_dxgi_pointer_shape_info_t& shapeInfo);

    std::shared_ptr<CursorChannel> GetChannel() const { return m_Channel; }

  private:
    bool HasTransport() const;
    bool IsQuic() const { return m_Config.transport == ChannelType::QUIC; }
    std::int32_t SetPaused(bool paused);

    std::shared_ptr<BaseEngine> m_Engine;
    EventCallback m_OnEvent;
    std::int32_t m_ClientId;
    StreamEndpointConfig m_Config;
    std::shared_ptr<CursorChannel> m_Channel;
};

}  // namespace QOZ
