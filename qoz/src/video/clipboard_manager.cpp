/*
 * Runs one session's clipboard stream. Start picks the transport: over QUIC it only posts a notify
 * event, while over TCP or TLS it builds a clipboard channel whose callbacks turn channel traffic
 * into KestroClipboardEvents, then hands that channel to the engine. Every send passes CheckSend
 * first. Over QUIC only text is actually sent, through the session's QUIC client, and flush,
 * update and request succeed without sending anything. Stop either posts a notify event or removes
 * the channel from the engine, and state changes go through the base class's Notify.
 */
#include "video/clipboard_manager.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <chrono>
#include <utility>

#include "clipboard/src/ssl_clipboard_channel.h"
#include "clipboard/src/tcp_clipboard_channel.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "network_protocol/protocols/clipboard_messages.h"
#include "network_protocol/quic_channel_manager/client.h"
#include "streaming_capabilities/enable_encryption.h"
#include "utils/defines.h"

namespace QOZ {

namespace {

// Monotonic nanoseconds from the steady clock, not wall-clock time; every event posted here is
// stamped with it.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// The client id goes both to the base class and to m_ClientId, which tags every event.
ClipboardManager::ClipboardManager(std::shared_ptr<BaseEngine> engine, EventCallback onEvent,
                                   std::weak_ptr<ChannelsObserver> observer,
                                   std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                                   StreamEndpointConfig config)
    : ChannelManager(StreamType::CLIPBOARD, std::move(observer), std::move(quicClient), clientId),
      m_Engine(std::move(engine)),
      m_OnEvent(std::move(onEvent)),
      m_ClientId(clientId),
      m_Config(std::move(config)) {}

ClipboardManager::~ClipboardManager() = default;

// Reads the clipboard stream's capability flags and passes them to the shared encryption decision
// with the session's transport and the streamer's TLS support.
bool ClipboardManager::EnableEncryption(ChannelType sessionType, bool streamerSupportsTls) {
    const auto caps = ChannelCapabilitiesOf(CapabilityStream::Clipboard);
    return ::EnableEncryption(CapabilityStream::Clipboard, caps.encryptable, caps.accepted, sessionType,
                              streamerSupportsTls);
}

// Over QUIC, a live QUIC client counts as transport even when no channel exists; otherwise only a
// channel counts.
bool ClipboardManager::HasTransport() const {
    if (IsQuic()) {
        return LockQuicClient() != nullptr || m_Channel != nullptr;
    }
    return m_Channel != nullptr;
}

// Allowed only from Stopped. The state becomes Starting before any transport is set up. Over QUIC
// no channel is built: the notify event with value 1 is posted right away on the caller's thread.
std::int32_t ClipboardManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    // Local copies, so the lambdas capture values rather than this.
    const EventCallback onEvent = m_OnEvent;
    const std::int32_t id = m_ClientId;
    if (IsQuic()) {
        if (onEvent) {
            onEvent(KestroClipboardEvents{KestroClipboardNotifyEvent{id, 1, NowNs()}});
        }
        return 0;
    }
    // The callbacks run on the engine thread and may outlive the manager:
    // they hold what they need by value.
    ClipboardChannelCallbacks callbacks;
    // Each channel callback tags its event with the client id and the time it was received;
    // nothing is posted when no event callback was given.
    callbacks.notify = [onEvent, id](ClipboardChannelNotification n) {
        if (onEvent) {
            onEvent(KestroClipboardEvents{KestroClipboardNotifyEvent{id, static_cast<std::int32_t>(n), NowNs()}});
        }
    };
    callbacks.flush = [onEvent, id] {
        if (onEvent) {
            onEvent(KestroClipboardEvents{KestroClipboardFlushEvent{id, NowNs()}});
        }
    };
    callbacks.update = [onEvent, id](std::uint16_t format) {
        if (onEvent) {
            onEvent(KestroClipboardEvents{KestroClipboardUpdateEvent{id, format, NowNs()}});
        }
    };
    callbacks.request = [onEvent, id](std::uint16_t format) {
        if (onEvent) {
            onEvent(KestroClipboardEvents{KestroClipboardRequestEvent{id, format, NowNs()}});
        }
    };
    // Copies message->length bytes out of the message, so the event does not depend on the
    // channel's buffer; a null message is dropped.
    callbacks.text = [onEvent, id](const CLIPBOARD_MESSAGE* message) {
        if (onEvent && message != nullptr) {
            KestroClipboardDataEvent event;
            event.clientId = id;
            event.format = message->format;
            event.data.assign(message->data, message->data + message->length);
            event.timestamp = NowNs();
            onEvent(KestroClipboardEvents{std::move(event)});
        }
    };
    // The channel may connect over IPv4 or IPv6.
    const std::set<std::int32_t> families{AF_INET, AF_INET6};
    // Whatever the session's transport, the clipboard runs on a stream.
    if (m_Config.encrypted) {
        // A new TLS client context is built on each Start, using the configured trust.
        auto context = std::make_shared<SslContext>(TLS_client_method(), m_Config.trust);
        m_Channel = std::make_shared<SslClipboardChannel>(m_Config.host, m_Config.port, context, std::move(callbacks),
                                                          families);
    } else {
        m_Channel =
            std::make_shared<TcpClipboardChannel>(m_Config.host, m_Config.port, std::move(callbacks), families);
    }
    // From here on the engine owns and drives the channel, and its callbacks run on the engine
    // thread.
    m_Engine->Add(m_Channel);
    return 0;
}

std::int32_t ClipboardManager::Resume() { return NOT_IMPLEMENTED; }

std::int32_t ClipboardManager::Pause() { return NOT_IMPLEMENTED; }

// The transport is checked before the state, so a manager that never built a channel returns
// CHANNEL_INVALID. Over QUIC Stop only posts the notify event with value 5.
std::int32_t ClipboardManager::Stop() {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Stopping);
    if (IsQuic()) {
        if (m_OnEvent) {
            m_OnEvent(KestroClipboardEvents{KestroClipboardNotifyEvent{m_ClientId, 5, NowNs()}});
        }
        return 0;
    }
    // Moving the channel out leaves m_Channel empty, so HasTransport fails afterwards and a second
    // Stop returns CHANNEL_INVALID; the engine removes the local copy.
    auto channel = std::move(m_Channel);
    m_Channel.reset();
    m_Engine->Remove(channel);
    return 0;
}

// Returns CHANNEL_INVALID with no transport, NETWORK_STATE_INVALID unless the state is Started,
// and 0 otherwise.
std::int32_t ClipboardManager::CheckSend() const {
    if (!HasTransport()) {
        return CHANNEL_INVALID;
    }
    if (!IsState(NetworkState::Started, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    return 0;
}

std::int32_t ClipboardManager::ClipboardFlush() {
    // Over QUIC, rc is 0 once the checks pass, so flush returns success without sending anything;
    // the same holds for update and request below.
    if (const std::int32_t rc = CheckSend(); rc != 0 || IsQuic()) {
        return rc;
    }
    return m_Channel->SendFlush() ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t ClipboardManager::ClipboardUpdate(std::uint16_t format) {
    if (const std::int32_t rc = CheckSend(); rc != 0 || IsQuic()) {
        return rc;
    }
    return m_Channel->SendUpdate(format) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t ClipboardManager::ClipboardRequest(std::uint16_t format) {
    if (const std::int32_t rc = CheckSend(); rc != 0 || IsQuic()) {
        return rc;
    }
    return m_Channel->SendRequest(format) ? 0 : MESSAGE_FAILED_TO_SEND;
}

// Text is the only clipboard message with a QUIC path.
std::int32_t ClipboardManager::ClipboardSendText(std::string text) {
    if (const std::int32_t rc = CheckSend(); rc != 0) {
        return rc;
    }
    if (IsQuic()) {
        auto client = LockQuicClient();
        if (!client) {
            KESTRO_REPORT_INVALID_POINTER();
            return MESSAGE_FAILED_TO_SEND;
        }
        // The update points into text's buffer; that buffer stays valid because text lives until
        // this call returns.
        Kestro::Protocols::Clipboard::Client::Update update;
        update.size = static_cast<std::uint32_t>(text.size());
        update.data = reinterpret_cast<const std::uint8_t*>(text.data());
        client->sendMessage(update);
        return 0;
    }
    // On TCP or TLS the string is moved into the channel, and a false result from SendText becomes
    // MESSAGE_FAILED_TO_SEND.
    return m_Channel->SendText(std::move(text)) ? 0 : MESSAGE_FAILED_TO_SEND;
}

}  // namespace QOZ
