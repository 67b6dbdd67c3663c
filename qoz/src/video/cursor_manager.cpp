/*
 * Runs one session's cursor stream. Start picks the transport: for UDP, TCP or TLS it builds a
 * cursor channel, and the channel's callbacks use MakeCursorEvent to turn raw DXGI shapes into
 * packed cursor events. Over QUIC it sends a Connect message on the session's client and builds no
 * channel. Pause, resume, frame dumping and cursor requests go through the channel. Frame dumping
 * and cursor requests run as engine tasks that hold only weak references, so a channel or manager
 * destroyed in the meantime makes the task do nothing. Stop removes the channel from the engine,
 * or over QUIC posts a Stopped notify event.
 */
#include "video/cursor_manager.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <chrono>
#include <utility>

#include "cursor/src/cursor_transport_channels.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "network_protocol/protocols/cursor_messages.h"
#include "network_protocol/quic_channel_manager/client.h"
#include "streaming_capabilities/enable_encryption.h"
#include "utils/defines.h"

namespace QOZ {

namespace {

// Monotonic nanoseconds from the steady clock; every cursor event is stamped with it.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

CursorManager::CursorManager(std::shared_ptr<BaseEngine> engine, EventCallback onEvent,
                             std::weak_ptr<ChannelsObserver> observer,
                             std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                             StreamEndpointConfig config)
    : ChannelManager(StreamType::CURSOR, std::move(observer), std::move(quicClient), clientId),
      m_Engine(std::move(engine)),
      m_OnEvent(std::move(onEvent)),
      m_ClientId(clientId),
      m_Config(std::move(config)) {}

CursorManager::~CursorManager() = default;

// Reads the cursor stream's capability flags and passes them to the shared encryption decision.
bool CursorManager::EnableEncryption(ChannelType sessionType, bool streamerSupportsTls) {
    const auto caps = ChannelCapabilitiesOf(CapabilityStream::Cursor);
    return ::EnableEncryption(CapabilityStream::Cursor, caps.encryptable, caps.accepted, sessionType,
                              streamerSupportsTls);
}

// Hotspot, visibility and screen are always filled in. Width, height and image are set only when
// the pixels fit the shape. Example: width 32, height 32, pitch 160 gives a stride of 40 values;
// the last row starts at 40×31 = 1240 and needs 32 values, so pixels must hold at least 1272, and
// the image becomes 32×32×4 = 4096 bytes.
KestroCursorReceivedEvent CursorManager::MakeCursorEvent(std::int32_t clientId, bool isVisible,
                                                         std::uint8_t screenIndex,
                                                         const std::vector<std::uint32_t>& pixels,
                                                         const cursor_dxgi_pointer_shape_info_t& shapeInfo) {
    KestroCursorReceivedEvent event;
    event.clientId = clientId;
    event.mouseMode = !isVisible;
    event.outputId = screenIndex;
    event.timestamp = NowNs();
    event.values.hotspotX = static_cast<std::uint32_t>(shapeInfo.hotSpotX);
    event.values.hotspotY = static_cast<std::uint32_t>(shapeInfo.hotSpotY);
    // An empty pixel buffer yields an event with the hotspot only.
    if (pixels.empty()) {
        return event;
    }
    // Rows are pitch bytes apart in `pixels`; the event holds them packed.
    const std::size_t width = shapeInfo.width;
    const std::size_t height = shapeInfo.height;
    const std::size_t stride = shapeInfo.pitch / 4;
    // Rejects rows shorter than width, and buffers too short for the last row; the last row needs
    // only width values, not a full stride.
    if (stride < width || stride * (height - 1) + width > pixels.size()) {
        return event;
    }
    event.values.width = shapeInfo.width;
    event.values.height = shapeInfo.height;
    // Padding between rows is dropped: the image holds exactly width×height four-byte pixels.
    event.image.resize(width * height * 4);
    std::uint8_t* out = event.image.data();
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // Each 32-bit value is written lowest byte first, so byte order in memory is the same
            // on every host.
            const std::uint32_t p = pixels[y * stride + x];
            *out++ = static_cast<std::uint8_t>(p);
            *out++ = static_cast<std::uint8_t>(p >> 8);
            *out++ = static_cast<std::uint8_t>(p >> 16);
            *out++ = static_cast<std::uint8_t>(p >> 24);
        }
    }
    return event;
}

// As in the clipboard manager, over QUIC a live QUIC client counts as transport even without a
// channel.
bool CursorManager::HasTransport() const {
    if (IsQuic()) {
        return LockQuicClient() != nullptr || m_Channel != nullptr;
    }
    return m_Channel != nullptr;
}

// Allowed only from Stopped; the state becomes Starting before the transport is chosen. The
// callbacks capture the event callback and client id by value, so they stay valid on the engine
// thread after the manager is gone.
std::int32_t CursorManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    // The callbacks run on the engine thread and may outlive the manager:
    // they hold what they need by value.
    auto onCursor = [onEvent = m_OnEvent, id = m_ClientId](bool visible, std::uint8_t screen,
                                                           std::vector<std::uint32_t> pixels,
                                                           cursor_dxgi_pointer_shape_info_t info) {
        if (onEvent) {
            onEvent(KestroCursorEvents{MakeCursorEvent(id, visible, screen, pixels, info)});
        }
    };
    auto onNotify = [onEvent = m_OnEvent, id = m_ClientId](CursorChannelNotification n) {
        if (onEvent) {
            onEvent(KestroCursorEvents{KestroCursorNotifyEvent{id, static_cast<std::int32_t>(n), NowNs()}});
        }
    };
    const std::set<std::int32_t> families{AF_INET, AF_INET6};
    switch (m_Config.transport) {
        case ChannelType::UDP:
            KLOG_INFO("({}) cursor: using UDP", m_ClientId);
            // UDP gets a cipher factory only when encryption is on; otherwise it gets null.
            m_Channel = std::make_shared<CursorUdpChannel>(m_Config.host, m_Config.port, m_Config.streamingToken,
                                                           m_Config.encrypted ? m_Config.cipherFactory : nullptr,
                                                           onCursor, onNotify, families);
            break;
        case ChannelType::TCP:
            KLOG_INFO("({}) cursor: using {}TCP", m_ClientId, m_Config.encrypted ? "SSL encrypted " : "");
            if (m_Config.encrypted) {
                // A new TLS client context is built on each Start, using the configured trust.
                auto context = std::make_shared<SslContext>(TLS_client_method(), m_Config.trust);
                m_Channel = std::make_shared<CursorSslTcpChannel>(m_Config.host, m_Config.port, context,
                                                                  m_Config.streamingToken, onCursor, onNotify,
                                                                  families);
            } else {
                m_Channel = std::make_shared<CursorTcpChannel>(m_Config.host, m_Config.port, m_Config.streamingToken,
                                                               onCursor, onNotify, families);
            }
            break;
        // Started is posted before the client is locked, so a QUIC client that has gone away
        // leaves Started already reported and returns MESSAGE_FAILED_TO_SEND.
        case ChannelType::QUIC: {
            onNotify(CursorChannelNotification::Started);
            auto client = LockQuicClient();
            if (!client) {
                KESTRO_REPORT_INVALID_POINTER();
                return MESSAGE_FAILED_TO_SEND;
            }
            client->sendMessage(Kestro::Protocols::Cursor::Client::Connect{});
            return 0;
        }
        // Any other transport logs a fatal error and returns 0, with no channel and the state left
        // at Starting.
        default:
            KLOG_FATAL("({}) cursor: unsupported protocol {}", m_ClientId, TransportKindName(m_Config.transport));
            return 0;
    }
    // Only the UDP and TCP branches reach this point; the engine then owns the channel.
    m_Engine->Add(m_Channel);
    return 0;
}

// Unlike Stop, the state is checked before the transport here. Over QUIC pausing is accepted and
// nothing is sent.
std::int32_t CursorManager::SetPaused(bool paused) {
    if (!IsState(NetworkState::Started, false, "")) {
        return NETWORK_STATE_INVALID;
    }
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (IsQuic()) {
        return 0;
    }
    return m_Channel->setPaused(paused) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t CursorManager::Resume() { return SetPaused(false); }

std::int32_t CursorManager::Pause() { return SetPaused(true); }

// Same checks as the clipboard: transport first, then a stopping or stopped state is refused. Over
// QUIC only a Stopped notify event is posted.
std::int32_t CursorManager::Stop() {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Stopping);
    if (IsQuic()) {
        if (m_OnEvent) {
            m_OnEvent(KestroCursorEvents{KestroCursorNotifyEvent{
                m_ClientId, static_cast<std::int32_t>(CursorChannelNotification::Stopped), NowNs()}});
        }
        return 0;
    }
    // Moving the channel out leaves m_Channel empty, so a second Stop returns CHANNEL_INVALID.
    auto channel = std::move(m_Channel);
    m_Channel.reset();
    m_Engine->Remove(channel);
    return 0;
}

// Allowed in any state except stopping or stopped; over QUIC it succeeds with nothing to do. The
// work runs later as an engine task, so 0 means only that it was queued, and the task skips it if
// the channel is gone by then. The path is copied into the task.
std::int32_t CursorManager::EnableFrameDump(const std::string& path) {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    if (IsQuic()) {
        return 0;
    }
    std::weak_ptr<CursorChannel> weak = m_Channel;
    m_Engine->CallCb(std::weak_ptr<::Channel>(m_Channel), BaseEngine::Function([weak, path] {
                         if (auto channel = weak.lock()) {
                             channel->EnableFrameDump(path);
                         }
                     }));
    return 0;
}

// Same checks and queuing as EnableFrameDump, with no argument.
std::int32_t CursorManager::DisableFrameDump() {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    if (IsQuic()) {
        return 0;
    }
    std::weak_ptr<CursorChannel> weak = m_Channel;
    m_Engine->CallCb(std::weak_ptr<::Channel>(m_Channel), BaseEngine::Function([weak] {
                         if (auto channel = weak.lock()) {
                             channel->DisableFrameDump();
                         }
                     }));
    return 0;
}

// Over QUIC a RequestCursor message is sent right away. Otherwise an engine task holding weak
// references to the manager and the channel re-checks Started on the engine thread, because the
// state may change before the task runs. A failure there is only logged, since the caller already
// got 0.
std::int32_t CursorManager::AskForNewCursor() {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    if (IsQuic()) {
        auto client = LockQuicClient();
        if (!client) {
            KESTRO_REPORT_INVALID_POINTER();
            return MESSAGE_FAILED_TO_SEND;
        }
        client->sendMessage(Kestro::Protocols::Cursor::Client::RequestCursor{});
        return 0;
    }
    // weak_from_this is empty unless the manager is owned by a shared_ptr; in that case the task
    // reports an invalid pointer and does nothing.
    std::weak_ptr<CursorManager> self = weak_from_this();
    std::weak_ptr<CursorChannel> weakChannel = m_Channel;
    m_Engine->CallCb(std::weak_ptr<::Channel>(m_Channel), BaseEngine::Function([self, weakChannel] {
                         auto manager = self.lock();
                         auto channel = weakChannel.lock();
                         if (!manager || !channel) {
                             KESTRO_REPORT_INVALID_POINTER();
                             return;
                         }
                         if (manager->IsState(NetworkState::Started, false, "") && !channel->AskForNewCursor()) {
                             KLOG_ERROR("Failed to AskForNewCursor");
                         }
                     }));
    return 0;
}

}  // namespace QOZ
