/*
 * Builds the input channel the configuration asks for and routes each keyboard, mouse, touch and
 * scroll event either to that channel or, in a QUIC session, straight to the QUIC client as a
 * protocol message. Every event first passes Check, which needs a transport, the Started state and
 * the keyboard or mouse flag. m_Pressed remembers what was sent pressed, so a release can still
 * pass after Pause. Relative and absolute moves on a channel may be held back; ArmFlush keeps a
 * one-shot timer that drains them. Positions and notifications go out through the same static
 * helpers, whether they come from a channel or from QUIC.
 */
#include "input/input_manager.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "errors/kestro_error_codes.h"
#include "input/input_flatbuffers_channels.h"
#include "input/src/input_tcp_channels.h"
#include "input/src/input_udp_channel.h"
#include "logger/logger.h"
#include "network_protocol/protocols/input_messages.h"
#include "network_protocol/quic_channel_manager/client.h"
#include "streaming_capabilities/enable_encryption.h"
#include "utils/defines.h"

namespace QOZ {

namespace {

namespace Inputs = Kestro::Protocols::Inputs::Client;

// Used only to build log lines; a value outside the listed cases gives an empty string.
const char* TransportName(ChannelType transport) {
    switch (transport) {
        case ChannelType::UNDEFINED:
            return "UNDEFINED";
        case ChannelType::UDP:
            return "UDP";
        case ChannelType::TCP:
            return "TCP";
        case ChannelType::FILE:
            return "FILE";
        case ChannelType::QUIC:
            return "QUIC";
    }
    return "";
}

// Also used for log lines; an unlisted value gives an empty string.
const char* ProtocolName(ProtocolType type) {
    switch (type) {
        case ProtocolType::UNDEFINED:
            return "UNDEFINED";
        case ProtocolType::KUFP:
            return "KUFP";
        case ProtocolType::SKUFP:
            return "SKUFP";
        case ProtocolType::SSP:
            return "SSP";
        case ProtocolType::SCP:
            return "SCP";
        case ProtocolType::FLATBUFFERS:
            return "FLATBUFFERS";
        case ProtocolType::SFTP:
            return "SFTP";
    }
    return "";
}

// Keys of what was sent pressed: kind in the high half, code in the low.
constexpr std::uint64_t kVirtualKey = 1ULL << 32;
constexpr std::uint64_t kScancode = 2ULL << 32;
constexpr std::uint64_t kUnicode = 3ULL << 32;
constexpr std::uint64_t kButton = 4ULL << 32;
// No code is ORed in, so every finger shares this single key: a down from any finger sets it and
// an up from any finger clears it.
constexpr std::uint64_t kTouch = 5ULL << 32;

}  // namespace

// The answer depends on the input stream's capability table, the session type and whether the
// streamer supports TLS.
bool IsInputChannelEncrypted(ChannelType sessionType, bool streamerSupportsTls) {
    const auto caps = ChannelCapabilitiesOf(CapabilityStream::Input);
    return EnableEncryption(CapabilityStream::Input, caps.encryptable, caps.accepted, sessionType,
                            streamerSupportsTls);
}

// Only stores its inputs; no channel exists until Start.
InputManager::InputManager(std::shared_ptr<BaseEngine> engine, InputManagerConfig config, NotificationCallback notify,
                           std::weak_ptr<ChannelsObserver> observer,
                           std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId)
    : ChannelManager(StreamType::INPUT, std::move(observer), std::move(quicClient), clientId),
      m_ClientId(clientId),
      m_Config(std::move(config)),
      m_Notify(std::move(notify)),
      m_Engine(std::move(engine)) {}

// A m_FlushTimer of -1 means no timer is armed; a pending one is killed so its callback, which
// captures this, cannot run later.
InputManager::~InputManager() {
    if (m_FlushTimer != -1 && m_Config.loop) {
        m_Config.loop->KillTimer(m_FlushTimer);
    }
}

// Arms at most one timer, and only when there is a loop, a channel holding moves and no pending
// timer. The period is rounded up to whole milliseconds: 8'333'333 ns gives (8'333'333 + 999'999)
// / 1'000'000 = 9 ms, and a period of 0 ns gives 0, which std::max raises to 1 ms.
void InputManager::ArmFlush() {
    if (!m_Config.loop || !m_Channel || m_FlushTimer != -1 || !m_Channel->HasHeldMoves()) {
        return;
    }
    std::weak_ptr<InputChannel> weak = m_Channel;
    const auto periodMs = static_cast<std::int64_t>((m_Channel->GetPeriodNs() + 999'999) / 1'000'000);
    // The loop runs timers on the main thread, where the manager lives and
    // dies (its destructor kills the timer).
    m_FlushTimer = m_Config.loop->SetTimer(
        [this, weak] {
            // The handle is cleared first so that the ArmFlush call below sees no pending timer
            // and can arm a new one.
            m_FlushTimer = -1;
            // After Stop the channel may be gone; the weak lock then fails and the timer simply
            // ends.
            if (auto channel = weak.lock()) {
                channel->FlushHeldMoves(0);
                // Re-arms only if the channel still holds moves, so the timer stops repeating once
                // everything is sent.
                ArmFlush();
            }
            // Each timer fires once; repetition comes only from ArmFlush above.
            return TimerRet::Stop;
        },
        std::max<std::int64_t>(periodMs, 1), false);
}

// Returns nullptr for any protocol and transport pair it does not build: FLATBUFFERS only over
// TCP, KUFP over UDP or TCP, nothing else. Every channel gets protocol version 2 and may use IPv4
// or IPv6.
std::shared_ptr<InputChannel> InputManager::MakeChannel() {
    // The callbacks run on the channel's engine thread and may outlive the
    // manager: they hold what they need by value.
    auto onPosition = [notify = m_Notify, id = m_ClientId](std::uint64_t x, std::uint64_t y, std::uint8_t s) {
        PostPosition(notify, id, x, y, s);
    };
    auto onNotification = [notify = m_Notify, id = m_ClientId](InputChannelNotification n) {
        PostNotification(notify, id, static_cast<std::int32_t>(n));
    };
    const std::set<std::int32_t> families{AF_INET, AF_INET6};
    if (m_Config.channelType == ProtocolType::FLATBUFFERS) {
        // Flatbuffers input runs on a stream: TCP, or TLS when encrypted.
        if (m_Config.transport != ChannelType::TCP) {
            return nullptr;
        }
        if (m_Config.encrypted) {
            // Each encrypted channel gets its own TLS client context built from the configured
            // trust and shares ownership of it.
            auto context = std::make_shared<SslContext>(TLS_client_method(), m_Config.trust);
            return std::make_shared<InputSslTcpFlatBuffersChannel>(m_Config.host, m_Config.port, context, 2,
                                                                   m_Config.keyBytes, onPosition, onNotification,
                                                                   families);
        }
        return std::make_shared<InputTcpFlatBuffersChannel>(m_Config.host, m_Config.port, 2, m_Config.keyBytes,
                                                            onPosition, onNotification, families);
    }
    if (m_Config.channelType != ProtocolType::KUFP) {
        return nullptr;
    }
    if (m_Config.transport == ChannelType::UDP) {
        // UDP uses no TLS; encryption there comes from the cipher factory, which is passed as null
        // when the session is not encrypted.
        return std::make_shared<InputUdpChannel>(m_Config.host, m_Config.port, 2, m_Config.keyBytes, onPosition,
                                                 onNotification, families,
                                                 m_Config.encrypted ? m_Config.cipherFactory : nullptr);
    }
    // The encrypted case must come before the plain TCP test below, or an encrypted TCP session
    // would get a plain channel.
    if (m_Config.transport == ChannelType::TCP && m_Config.encrypted) {
        auto context = std::make_shared<SslContext>(TLS_client_method(), m_Config.trust);
        return std::make_shared<InputSslChannel>(m_Config.host, m_Config.port, context, 2, m_Config.keyBytes,
                                                 onPosition, onNotification, families);
    }
    if (m_Config.transport == ChannelType::TCP) {
        return std::make_shared<InputTcpChannel>(m_Config.host, m_Config.port, 2, m_Config.keyBytes, onPosition,
                                                 onNotification, families);
    }
    return nullptr;
}

// Allowed only from Stopped. The channel is built before any state change, so a refused
// configuration leaves the manager Stopped.
std::int32_t InputManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "")) {
        return NETWORK_STATE_INVALID;
    }
    const bool quic = IsQuic();
    // QUIC sessions skip this test; otherwise only UDP and TCP are accepted.
    if (!quic && m_Config.transport != ChannelType::UDP && m_Config.transport != ChannelType::TCP) {
        KLOG_ERROR("InputManager: Unsupported transport protocol: {}", TransportName(m_Config.transport));
        return CHANNEL_INVALID;
    }
    std::shared_ptr<InputChannel> channel;
    if (!quic) {
        channel = MakeChannel();
        if (!channel) {
            // Refused before the manager moves: it stays Stopped, never
            // waiting for a channel that does not exist.
            KLOG_ERROR("InputManager: no input channel for {} - {} - {}", m_Config.encrypted ? "ENCRYPTED" : "RAW",
                       TransportName(m_Config.transport), ProtocolName(m_Config.channelType));
            return CHANNEL_INVALID;
        }
    }
    Notify(NetworkState::Starting);
    KLOG_INFO("Input using {} - {} - {}", m_Config.encrypted ? "ENCRYPTED" : "RAW", TransportName(m_Config.transport),
              ProtocolName(m_Config.channelType));
    if (quic) {
        // QUIC needs no local channel: Started is posted at once, and the streamer is asked to
        // connect with an empty Connect message.
        OnChannelNotification(static_cast<std::int32_t>(InputChannelNotification::Started));
        auto client = LockQuicClient();
        if (!client) {
            KESTRO_REPORT_INVALID_POINTER();
            return MESSAGE_FAILED_TO_SEND;
        }
        client->sendMessage(Inputs::Connect{});
        return 0;
    }
    // m_Channel is set before the engine is asked to add it, so it stays set even if Add fails.
    m_Channel = std::move(channel);
    if (!m_Engine || !m_Engine->Add(m_Channel)) {
        return ENGINE_ADD_FAILED;
    }
    return 0;
}

// Outside QUIC a channel must exist, and a manager already stopping or stopped is refused.
std::int32_t InputManager::Stop() {
    if (!IsQuic() && !m_Channel) {
        return CHANNEL_INVALID;
    }
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Stopping);
    if (IsQuic()) {
        OnChannelNotification(static_cast<std::int32_t>(InputChannelNotification::Stopped));
        return 0;
    }
    // m_Channel is emptied before the engine removes the channel. Any flush timer still armed
    // holds only a weak pointer, so it does nothing once the channel is destroyed.
    auto channel = std::move(m_Channel);
    m_Channel.reset();
    m_Engine->Remove(channel);
    return 0;
}

// Resume and Pause switch both flags together. The flags block new presses and moves, but Check
// still lets through the release of a remembered key.
std::int32_t InputManager::Resume() {
    m_KeyboardEnabled = true;
    m_MouseEnabled = true;
    return 0;
}

std::int32_t InputManager::Pause() {
    m_KeyboardEnabled = false;
    m_MouseEnabled = false;
    return 0;
}

std::int32_t InputManager::EnableKeyboard() {
    m_KeyboardEnabled = true;
    return 0;
}
std::int32_t InputManager::DisableKeyboard() {
    m_KeyboardEnabled = false;
    return 0;
}
std::int32_t InputManager::EnableMouse() {
    m_MouseEnabled = true;
    return 0;
}
std::int32_t InputManager::DisableMouse() {
    m_MouseEnabled = false;
    return 0;
}

// Does nothing without a channel, and so does nothing in a QUIC session.
void InputManager::SetMouseRate(std::uint16_t rate) {
    if (m_Channel) {
        m_Channel->SetMouseRate(rate);
    }
}

// A second down of the same key is a no-op insert, and an up of a key never recorded is a no-op
// erase.
void InputManager::Remember(std::uint64_t key, bool down) {
    if (down) {
        m_Pressed.insert(key);
    } else {
        m_Pressed.erase(key);
    }
}

// A releaseOf of 0 marks an event that is not a release. Example: A is pressed while the keyboard
// is enabled, then Pause runs; the later A up finds kVirtualKey|A in m_Pressed and returns 0, so
// the press can still be released. A press made while paused gets CHANNEL_PAUSED.
std::int32_t InputManager::Check(Kind kind, std::uint64_t releaseOf) {
    if (IsQuic()) {
        if (!LockQuicClient()) {
            return CHANNEL_INVALID;
        }
    } else if (!m_Channel) {
        return CHANNEL_INVALID;
    }
    if (!IsState(NetworkState::Started, false, "")) {
        return NETWORK_STATE_INVALID;
    }
    const bool enabled = kind == Kind::Keyboard ? m_KeyboardEnabled : m_MouseEnabled;
    if (!enabled && (releaseOf == 0 || m_Pressed.count(releaseOf) == 0)) {
        return CHANNEL_PAUSED;
    }
    return 0;
}

// Each call takes the current counter value as the sequence and advances it. The uint8_t counter
// wraps from 255 to 0. Keys use the keyboard counter, moves the pointer counter, and buttons and
// scrolls share the button counter.
template <class Message>
std::int32_t InputManager::SendQuic(Message& message, std::atomic<std::uint8_t>& counter, std::uint64_t time) {
    auto client = LockQuicClient();
    if (!client) {
        KESTRO_REPORT_INVALID_POINTER();
        return MESSAGE_FAILED_TO_SEND;
    }
    // The event time is multiplied by 1000 into the header timestamp.
    message.header.timestamp = static_cast<std::int64_t>(time * 1000);
    message.sequence = counter.fetch_add(1);
    client->sendMessage(message);
    return 0;
}

std::int32_t InputManager::OnVirtualKeyEvent(std::uint8_t keyCode, std::uint8_t down, std::uint64_t time) {
    const std::uint64_t key = kVirtualKey | keyCode;
    // A down passes 0, so a press is always checked against the keyboard flag; an up passes its
    // key so that a remembered press can still be released.
    if (const std::int32_t rc = Check(Kind::Keyboard, down ? 0 : key); rc != 0) {
        return rc;
    }
    // Remembered only after Check passed, so a press refused while paused is never recorded.
    Remember(key, down != 0);
    if (IsQuic()) {
        Inputs::VirtualKey message;
        message.pressed = down;
        message.code = keyCode;
        return SendQuic(message, m_KeyboardCounter, time);
    }
    return m_Channel->onVirtualKeyEvent(keyCode, down != 0, time) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnScanCodeEvent(std::uint32_t scancode, std::uint8_t down, std::uint64_t time) {
    const std::uint64_t key = kScancode | scancode;
    if (const std::int32_t rc = Check(Kind::Keyboard, down ? 0 : key); rc != 0) {
        return rc;
    }
    Remember(key, down != 0);
    if (IsQuic()) {
        Inputs::Scancode message;
        message.pressed = down;
        // Narrowed to 16 bits on QUIC only: 0x10002 is sent as 0x0002, while the remembered key
        // keeps the full value.
        message.code = static_cast<std::uint16_t>(scancode);
        message.flags = 0;
        return SendQuic(message, m_KeyboardCounter, time);
    }
    return m_Channel->onScanCodeEvent(static_cast<std::int32_t>(scancode), down != 0, time) ? 0
                                                                                            : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnUnicodeEvent(std::uint32_t codePoint, std::uint8_t down, std::uint64_t time) {
    const std::uint64_t key = kUnicode | codePoint;
    if (const std::int32_t rc = Check(Kind::Keyboard, down ? 0 : key); rc != 0) {
        return rc;
    }
    Remember(key, down != 0);
    if (IsQuic()) {
        Inputs::Unicode message;
        message.pressed = down;
        message.codepoint = codePoint;
        return SendQuic(message, m_KeyboardCounter, time);
    }
    return m_Channel->onUnicodeEvent(codePoint, down != 0, time) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint16_t x,
                                             std::uint16_t y, std::uint64_t time) {
    if (const std::int32_t rc = Check(Kind::Mouse, 0); rc != 0) {
        return rc;
    }
    // Over QUIC a finger move becomes an absolute MouseMove, and extra is not sent.
    if (IsQuic()) {
        Inputs::MouseMove message;
        message.streamIndex = streamIndex;
        // uint16_t to int16_t wraps the values above 32767: 40000 is sent as -25536.
        message.x = static_cast<std::int16_t>(x);
        message.y = static_cast<std::int16_t>(y);
        message.absolute = 1;
        return SendQuic(message, m_PointerCounter, time);
    }
    return m_Channel->onFingerMoveEvent(streamIndex, extra, x, y, time) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnFingerTouchEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint32_t x,
                                              std::uint32_t y, std::uint8_t down, std::uint64_t time) {
    // Every finger uses kTouch, so while paused, a lift from any finger passes if some touch down
    // was remembered.
    if (const std::int32_t rc = Check(Kind::Mouse, down ? 0 : kTouch); rc != 0) {
        return rc;
    }
    Remember(kTouch, down != 0);
    if (IsQuic()) {
        Inputs::MouseButton message;
        message.streamIndex = streamIndex;
        message.x = static_cast<std::int16_t>(x);
        message.y = static_cast<std::int16_t>(y);
        // Over QUIC a finger touch is sent as a relative button 0 press or release.
        message.absolute = 0;
        message.button = 0;
        message.pressed = down;
        return SendQuic(message, m_ButtonCounter, time);
    }
    return m_Channel->onFingerTouchEvent(streamIndex, extra, static_cast<std::int32_t>(x),
                                         static_cast<std::int32_t>(y), down != 0, time)
               ? 0
               : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnMouseHScrollEvent(std::uint64_t time, double amount) {
    if (const std::int32_t rc = Check(Kind::Mouse, 0); rc != 0) {
        return rc;
    }
    if (IsQuic()) {
        Inputs::MouseWheel message;
        // Axis 1 carries horizontal scroll here and axis 0 vertical; the double amount is narrowed
        // to float.
        message.axis = 1;
        message.delta = static_cast<float>(amount);
        return SendQuic(message, m_ButtonCounter, time);
    }
    return m_Channel->onMouseHScrollEvent(time, amount) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnMouseVScrollEvent(std::uint64_t time, double amount) {
    if (const std::int32_t rc = Check(Kind::Mouse, 0); rc != 0) {
        return rc;
    }
    if (IsQuic()) {
        Inputs::MouseWheel message;
        message.axis = 0;
        message.delta = static_cast<float>(amount);
        return SendQuic(message, m_ButtonCounter, time);
    }
    return m_Channel->onMouseVScrollEvent(time, amount) ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t time) {
    if (const std::int32_t rc = Check(Kind::Mouse, 0); rc != 0) {
        return rc;
    }
    if (IsQuic()) {
        Inputs::MouseMove message;
        message.x = static_cast<std::int16_t>(dx);
        message.y = static_cast<std::int16_t>(dy);
        message.absolute = 0;
        return SendQuic(message, m_PointerCounter, time);
    }
    // The channel may hold relative moves back instead of sending them, so a flush timer is armed
    // to drain them.
    const bool sent = m_Channel->onMouseRelativeMoveEvent(dx, dy, time);
    ArmFlush();
    return sent ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                                    std::uint64_t time) {
    if (const std::int32_t rc = Check(Kind::Mouse, 0); rc != 0) {
        return rc;
    }
    if (IsQuic()) {
        Inputs::MouseMove message;
        message.streamIndex = streamIndex;
        message.x = static_cast<std::int16_t>(x);
        message.y = static_cast<std::int16_t>(y);
        message.absolute = 1;
        return SendQuic(message, m_PointerCounter, time);
    }
    const bool sent = m_Channel->onMouseAbsoluteMoveEvent(streamIndex, x, y, time);
    // Absolute moves go through the same flush arming as relative ones.
    ArmFlush();
    return sent ? 0 : MESSAGE_FAILED_TO_SEND;
}

std::int32_t InputManager::OnMouseButtonEvent(std::uint32_t button, std::uint8_t streamIndex, std::uint32_t x,
                                              std::uint32_t y, std::uint8_t down, std::uint8_t absolute,
                                              std::uint64_t time) {
    // The remembered key holds the full 32-bit button number, even though QUIC sends it as
    // int32_t.
    const std::uint64_t key = kButton | button;
    if (const std::int32_t rc = Check(Kind::Mouse, down ? 0 : key); rc != 0) {
        return rc;
    }
    Remember(key, down != 0);
    if (IsQuic()) {
        Inputs::MouseButton message;
        message.streamIndex = streamIndex;
        message.x = static_cast<std::int16_t>(x);
        message.y = static_cast<std::int16_t>(y);
        message.absolute = absolute;
        message.button = static_cast<std::int32_t>(button);
        message.pressed = down;
        // Buttons carry no time over QUIC.
        return SendQuic(message, m_ButtonCounter, 0);
    }
    const auto sx = static_cast<std::int32_t>(x);
    const auto sy = static_cast<std::int32_t>(y);
    bool ok = false;
    // On the channel, buttons 0 to 4 map to left, right, middle, X1 and X2; any other number
    // returns CHANNEL_INVALID. Over QUIC the number is passed on unchanged.
    switch (button) {
        case 0:
            ok = m_Channel->onMouseLeftButtonEvent(streamIndex, sx, sy, down != 0, absolute, time);
            break;
        case 1:
            ok = m_Channel->onMouseRightButtonEvent(streamIndex, sx, sy, down != 0, absolute, time);
            break;
        case 2:
            ok = m_Channel->onMouseMiddleButtonEvent(streamIndex, sx, sy, down != 0, absolute, time);
            break;
        case 3:
            ok = m_Channel->onMouseX1ButtonEvent(streamIndex, sx, sy, down != 0, absolute, time);
            break;
        case 4:
            ok = m_Channel->onMouseX2ButtonEvent(streamIndex, sx, sy, down != 0, absolute, time);
            break;
        default:
            return CHANNEL_INVALID;
    }
    return ok ? 0 : MESSAGE_FAILED_TO_SEND;
}

// Positions reported by the QUIC side take the same path as the channel's position callback.
void InputManager::OnInputPosition(std::uint64_t x, std::uint64_t y, std::uint8_t streamIndex) {
    PostPosition(m_Notify, m_ClientId, x, y, streamIndex);
}

void InputManager::OnChannelNotification(std::int32_t notification) {
    PostNotification(m_Notify, m_ClientId, notification);
}

// Static, so the channel callbacks can use it with their copied callback and id after the manager
// is gone. An empty callback drops the event.
void InputManager::PostPosition(const NotificationCallback& notify, std::int32_t clientId, std::uint64_t x,
                                std::uint64_t y, std::uint8_t streamIndex) {
    if (!notify) {
        return;
    }
    KestroInputPositionEvent event;
    event.clientId = clientId;
    // The positions travel narrowed to 16 bits, as over QUIC.
    event.x = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(x)));
    event.y = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(y)));
    // The stream index travels in the event's flags field.
    event.flags = streamIndex;
    notify(KestroInputEvents{event});
}

// Static for the same reason as PostPosition; an empty callback drops the notification.
void InputManager::PostNotification(const NotificationCallback& notify, std::int32_t clientId,
                                    std::int32_t notification) {
    if (!notify) {
        return;
    }
    KestroInputNotifyEvent event;
    event.clientId = clientId;
    event.notification = notification;
    notify(KestroInputEvents{event});
}

}  // namespace QOZ
