// The input, cursor and clipboard managers of a granted session, made from
// the streamer's grant and the session's trust; they share the session's
// input engine.
#include "session_managers/session_input_managers.h"

#include <algorithm>

#include "core/high_priority_engine.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "session_managers/session_manager_factory.h"

namespace QOZ {

namespace {

// Clamps to the 16-bit record range: -5 gives 0, 70000 gives 65535, and 1000 stays 1000.
std::uint16_t ToRecordCoordinate(std::int32_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(value, 0, 0xFFFF));
}

// Only negatives are raised to 0, with no upper bound: -3 gives 0, and 70000 stays 70000.
std::uint32_t ToButtonCoordinate(std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); }

// The returned callback wraps each event as the Group alternative of KestroEvent. A null loop
// gives an empty weak reference, so every event is dropped, as are events posted after the loop is
// destroyed.
template <class Group>
std::function<void(const Group&)> PostingTo(const std::shared_ptr<EventLoopAbstract>& loop) {
    std::weak_ptr<EventLoopAbstract> weak = loop;
    return [weak](const Group& event) {
        if (auto target = weak.lock()) {
            target->PostEvent(KestroEvent(std::in_place_type<Group>, event));
        }
    };
}

// Shared endpoint settings for the cursor and clipboard managers. Reveal() turns the streaming
// token into the plain value the config stores.
StreamEndpointConfig Endpoint(const ManagerRequest& request, const ControlSession::BaseSession& part,
                              std::uint16_t port) {
    StreamEndpointConfig config;
    config.host = request.host;
    config.port = port;
    config.encrypted = part.encrypted;
    config.transport = part.channelType;
    config.streamingToken = request.streamingToken.Reveal();
    config.cipherFactory = request.cipherFactory;
    config.trust = request.trust;
    return config;
}

}  // namespace

// The bool is passed on as 1 or 0.
std::int32_t SessionInputManager::SendScanCode(std::uint16_t scanCode, bool pressed, std::uint64_t timestamp) {
    return OnScanCodeEvent(scanCode, pressed ? 1 : 0, timestamp);
}

std::int32_t SessionInputManager::SendUnicode(std::uint32_t character, bool pressed, std::uint64_t timestamp) {
    return OnUnicodeEvent(character, pressed ? 1 : 0, timestamp);
}

// The base call takes the button before the output id. Coordinates are only floored at 0 here,
// unlike SendMouseAbsolute's clamp.
std::int32_t SessionInputManager::SendMouseButton(std::uint8_t outputId, std::uint8_t button, std::int32_t x,
                                                  std::int32_t y, bool pressed, bool positioned,
                                                  std::uint64_t timestamp) {
    return OnMouseButtonEvent(button, outputId, ToButtonCoordinate(x), ToButtonCoordinate(y), pressed ? 1 : 0,
                              positioned ? 1 : 0, timestamp);
}

// The delta is passed unchanged; vertical picks the vertical scroll event, and false picks
// horizontal.
std::int32_t SessionInputManager::SendMouseWheel(std::uint64_t timestamp, std::int32_t delta, bool vertical) {
    return vertical ? OnMouseVScrollEvent(timestamp, delta) : OnMouseHScrollEvent(timestamp, delta);
}

// The events are ignored and nothing is sent.
std::int32_t SessionInputManager::SendTouch(const KestroTouchEvent&) { return CHANNEL_INVALID; }
std::int32_t SessionInputManager::SendPen(const KestroPenEvent&) { return CHANNEL_INVALID; }

// Relative deltas are forwarded as signed values with no clamping.
std::int32_t SessionInputManager::SendMouseRelative(std::int32_t dx, std::int32_t dy, std::uint64_t timestamp) {
    return OnMouseRelativeMoveEvent(dx, dy, timestamp);
}

std::int32_t SessionInputManager::SendMouseAbsolute(std::uint8_t outputId, std::int32_t x, std::int32_t y,
                                                    std::uint64_t timestamp) {
    // The outer callers get int32 coordinates, but the records hold 16 bits, so values are clamped
    // rather than truncated: 70000 becomes 65535, not 4464.
    return OnMouseAbsoluteMoveEvent(outputId, ToRecordCoordinate(x), ToRecordCoordinate(y), timestamp);
}

// The engine is created and started on the first call only; later calls return the same engine, so
// all input-side managers share one thread.
std::shared_ptr<BaseEngine> SessionManagerFactory::InputEngine() {
    if (!m_InputEngine) {
        m_InputEngine = std::make_shared<HighPriorityEngine>("Input");
        m_InputEngine->start();
    }
    return m_InputEngine;
}

// The destructor stops the engine only when some manager caused it to be created.
SessionManagerFactory::~SessionManagerFactory() {
    if (m_InputEngine) {
        m_InputEngine->stop();
    }
}

// Returns null when the port is out of range, leaving the session without an input manager.
std::shared_ptr<ChannelManager> SessionManagerFactory::MakeInput(const ManagerRequest& request) {
    const auto& input = request.session.input;
    const auto port = SessionPort(input.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : input port {} + {} out of range", request.clientId, input.port, request.portOffset);
        return nullptr;
    }
    InputManagerConfig config;
    config.host = request.host;
    config.port = *port;
    config.encrypted = input.encrypted;
    config.transport = input.channelType;
    // An undefined protocol type keeps InputManagerConfig's default channel type.
    if (input.protocolType != ProtocolType::UNDEFINED) {
        config.channelType = input.protocolType;
    }
    // The token object itself is stored here, unlike Endpoint, which stores its revealed value.
    config.keyBytes = request.streamingToken;
    config.cipherFactory = request.cipherFactory;
    config.trust = request.trust;
    config.loop = request.eventLoop;
    return std::make_shared<SessionInputManager>(InputEngine(), std::move(config),
                                                 PostingTo<KestroInputEvents>(request.eventLoop), request.observer,
                                                 request.quicClient, request.clientId);
}

// The cursor manager takes the shared endpoint unchanged: token, cipher factory and trust all come
// from the request.
std::shared_ptr<ChannelManager> SessionManagerFactory::MakeCursor(const ManagerRequest& request) {
    const auto& cursor = request.session.cursor;
    const auto port = SessionPort(cursor.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : cursor port {} + {} out of range", request.clientId, cursor.port, request.portOffset);
        return nullptr;
    }
    return std::make_shared<SessionCursorManager>(InputEngine(), PostingTo<KestroCursorEvents>(request.eventLoop),
                                                  request.observer, request.quicClient, request.clientId,
                                                  Endpoint(request, cursor, *port));
}

// The clipboard is built like the cursor, but with connection credentials stripped below.
std::shared_ptr<ChannelManager> SessionManagerFactory::MakeClipboard(const ManagerRequest& request) {
    const auto& clipboard = request.session.clipboard;
    const auto port = SessionPort(clipboard.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : clipboard port {} + {} out of range", request.clientId, clipboard.port,
                   request.portOffset);
        return nullptr;
    }
    auto config = Endpoint(request, clipboard, *port);
    config.streamingToken.clear();  // the clipboard connects without the token
    // No cipher factory either; the encrypted flag and trust from the grant are kept.
    config.cipherFactory = nullptr;
    return std::make_shared<SessionClipboardManager>(InputEngine(),
                                                     PostingTo<KestroClipboardEvents>(request.eventLoop),
                                                     request.observer, request.quicClient, request.clientId,
                                                     std::move(config));
}

}  // namespace QOZ
