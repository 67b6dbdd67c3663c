/*
 * Speaks the WebSocket protocol over a TCP channel in either role. The constructor without a URL
 * makes the server side, which waits for an upgrade request, while the URL constructors make the
 * client side, which sends one as soon as the TCP connection succeeds. Incoming bytes go to
 * HandleHandshake until the upgrade head is accepted. After that, ProcessData keeps any incomplete
 * frame in m_Cache, and DecodeFrames and Dispatch reassemble fragments and pass complete messages
 * to the OnWebsocket callbacks. Outgoing frames are encoded into the fixed-size m_SendBuffer by
 * SendFrameNow and masked only in the client role. Once Fail or HandleClose has run, m_Closed
 * blocks all further processing, and the channel is stopped.
 */
#include "network/websocket_client_channel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "logger/logger.h"
#include "utils/base64.h"
#include "utils/network_utils.h"

using Websocket::WebsocketFrame;

// Server role: no host and port 0, since this side only answers an upgrade request.
WebsocketClientChannel::WebsocketClientChannel(std::string name, std::size_t sendBufferSize,
                                               std::set<std::int32_t> allowedFamilies, std::size_t maxMessageSize)
    : TcpIOChannel(std::move(name), std::string(), 0, std::move(allowedFamilies)),
      PingableChannel(kPingPeriodMs),
      m_Server(true),
      m_MaxMessageSize(maxMessageSize),
      m_SendBuffer(sendBufferSize, 0) {}

// The URL is split by ParseTarget before delegating to the Target constructor.
WebsocketClientChannel::WebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize,
                                               std::set<std::int32_t> allowedFamilies, std::size_t maxMessageSize)
    : WebsocketClientChannel(std::move(name), ParseTarget(std::move(url)), sendBufferSize,
                             std::move(allowedFamilies), maxMessageSize) {}

WebsocketClientChannel::WebsocketClientChannel(std::string name, Target target, std::size_t sendBufferSize,
                                               std::set<std::int32_t> allowedFamilies, std::size_t maxMessageSize)
    : TcpIOChannel(std::move(name), target.host, target.port, std::move(allowedFamilies)),
      PingableChannel(kPingPeriodMs),
      m_Url(std::move(target.url)),
      m_Server(false),
      m_MaxMessageSize(maxMessageSize),
      m_SendBuffer(sendBufferSize, 0),
      m_Target(std::move(target.path)) {}

WebsocketClientChannel::Target WebsocketClientChannel::ParseTarget(std::string url) {
    Target target;
    // The URL parser knows the WebSocket schemes only when libcurl was built
    // with WebSocket support: parse them as their HTTP counterparts.
    std::string parsable = url;
    if (parsable.rfind("wss://", 0) == 0) {
        parsable.replace(0, 3, "https");
    } else if (parsable.rfind("ws://", 0) == 0) {
        parsable.replace(0, 2, "http");
    }
    KestroUtils::UrlParts parts = KestroUtils::SplitUrl(parsable);
    target.url = std::move(url);
    target.host = parts.host;
    target.port = static_cast<std::uint16_t>(parts.port);
    if (parts.port == 0) {
        // No port written: the scheme's own, never port 0.
        target.port = parts.scheme == "https" ? 443 : 80;
    }
    target.path = (parts.path.empty() ? std::string("/") : parts.path) + "?" + parts.query;
    return target;
}

// Per-connection state is reset first, so a restarted channel carries no old handshake bytes,
// cached frame or half-built message. The ping side starts only after the TCP start succeeded.
bool WebsocketClientChannel::start(uv_loop_s* loop) {
    m_Upgraded = false;
    m_Closed = false;
    m_Handshake.clear();
    m_Cache.clear();
    m_MessageOpcode = 0;
    m_Message.clear();
    setState(m_State, State::Starting);
    if (!TcpIOChannel::start(loop)) {
        return false;
    }
    return PingableChannel::start(loop);
}

bool WebsocketClientChannel::stop() {
    // Only Stopping short-circuits, so a stop called again from a callback during this stop
    // returns at once.
    if (m_State.load() == State::Stopping) {
        return true;
    }
    setState(m_State, State::Stopping);
    // The ping side is stopped first and TCP only if that worked; the state ends Stopped either
    // way, and the return value reports the first failure.
    bool stopped = PingableChannel::stop();
    if (stopped) {
        stopped = TcpIOChannel::stop();
    }
    setState(m_State, State::Stopped);
    return stopped;
}

bool WebsocketClientChannel::isRunning() {
    return TcpIOChannel::isRunning() || PingableChannel::isRunning();
}

Channel::State WebsocketClientChannel::getChannelState() {
    // Combines this class's state with the ping and TCP states through State's | operator.
    return m_State.load() | PingableChannel::getChannelState() | TcpIOChannel::getChannelState();
}

// The server role has nothing to send here; it answers the request in HandleHandshake.
void WebsocketClientChannel::OnConnectSuccess() {
    if (m_Server) {
        return;
    }
    m_Key = Websocket::GenerateWebsocketKey();
    // The key must exist before the request is built, because the answer is later checked against
    // m_Key. Status 0 means Fail sends no close frame.
    if (m_Key.empty()) {
        Fail(0, "could not draw a key");
        return;
    }
    const std::string request = Websocket::BuildUpgradeRequest(m_Target, GetHost(), GetPort(), m_Key);
    if (!Send(reinterpret_cast<const std::uint8_t*>(request.data()), static_cast<std::uint32_t>(request.size()))) {
        KLOG_ERROR("[WEBSOCKET] Could not send upgrade request");
    }
}

// After a close or failure, m_Closed drops every further read.
void WebsocketClientChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    if (m_Closed || length == 0) {
        return;
    }
    if (!m_Upgraded) {
        HandleHandshake(data, length);
        return;
    }
    ProcessData(data, length);
}

void WebsocketClientChannel::HandleHandshake(std::uint8_t* data, std::size_t length) {
    // Requests and answers may arrive in pieces: keep them, up to the bound.
    const std::size_t prior = m_Handshake.size();
    // room is what is left under kMaxHandshakeSize (0 once it is reached); taking at most room + 1
    // bytes keeps m_Handshake at no more than one byte over the bound.
    const std::size_t room = Websocket::kMaxHandshakeSize - std::min(prior, Websocket::kMaxHandshakeSize);
    m_Handshake.append(reinterpret_cast<const char*>(data), std::min(length, room + 1));
    std::size_t consumed = 0;
    if (m_Server) {
        const Websocket::UpgradeRequest request = Websocket::ParseUpgradeRequest(m_Handshake, m_Policy);
        // An incomplete head waits for the next read, and the buffered text is kept.
        if (request.verdict == Websocket::UpgradeVerdict::Incomplete) {
            return;
        }
        if (request.verdict != Websocket::UpgradeVerdict::Accepted) {
            KLOG_ERROR("[WEBSOCKET] Upgrade refused: {}", request.reason);
            const std::string refusal = Websocket::BuildRefusal(request.verdict);
            // The refusal is sent before Fail; no close frame follows, since the connection was
            // never upgraded.
            Send(reinterpret_cast<const std::uint8_t*>(refusal.data()), static_cast<std::uint32_t>(refusal.size()));
            Fail(0, "upgrade refused");
            return;
        }
        const std::string answer = Websocket::BuildUpgradeAnswer(request.key);
        if (!Send(reinterpret_cast<const std::uint8_t*>(answer.data()), static_cast<std::uint32_t>(answer.size()))) {
            Fail(0, "could not send the upgrade answer");
            return;
        }
        consumed = request.consumed;
    } else {
        const Websocket::UpgradeAnswer answer = Websocket::ParseUpgradeAnswer(m_Handshake, m_Key);
        if (answer.verdict == Websocket::AnswerVerdict::Incomplete) {
            return;
        }
        if (answer.verdict != Websocket::AnswerVerdict::Accepted) {
            KLOG_ERROR("[WEBSOCKET] Upgrade answer refused: {}", answer.reason);
            Fail(0, "upgrade answer refused");
            return;
        }
        consumed = answer.consumed;
    }
    // What followed the head in this read belongs to the frames.
    // The head ends in this read (an earlier one would have completed it).
    const std::size_t rest = consumed > prior ? consumed - prior : 0;
    m_Handshake.clear();
    m_Upgraded = true;
    setState(m_State, State::Running);
    // Running is set before OnWebsocketOpen, so the callback can already send. Because the
    // callback may also fail the channel, m_Closed is checked again before any leftover bytes are
    // decoded. Example: with 100 bytes buffered earlier and a head ending at 130, rest is 30, and
    // the read's remaining length − 30 bytes go to ProcessData.
    OnWebsocketOpen();
    if (!m_Closed && rest < length) {
        ProcessData(data + rest, length - rest);
    }
}

void WebsocketClientChannel::ProcessData(std::uint8_t* data, std::size_t length) {
    // Fast path: with nothing cached, frames are decoded straight from the read buffer.
    if (m_Cache.empty()) {
        const std::size_t consumed = DecodeFrames(data, length);
        if (!m_Closed && consumed < length) {
            // Only the unconsumed tail is copied, for example the first 3 bytes of a frame header
            // split across reads.
            m_Cache.assign(data + consumed, data + length);
        }
        return;
    }
    // New bytes are appended after the cached tail, so a frame split across reads is decoded
    // whole.
    m_Cache.insert(m_Cache.end(), data, data + length);
    // Decoding may call the owner, which may stop the channel: work on a
    // buffer of our own meanwhile.
    std::vector<std::uint8_t> pending;
    pending.swap(m_Cache);
    const std::size_t consumed = DecodeFrames(pending.data(), pending.size());
    // The leftover is kept only while the connection is open; after a close, pending is dropped
    // with everything in it.
    if (!m_Closed && consumed < pending.size()) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
        m_Cache.swap(pending);
    }
}

// Returns how many bytes were fully decoded. It stops at an incomplete header or payload, at a
// decode error, or once the connection is closed.
std::size_t WebsocketClientChannel::DecodeFrames(std::uint8_t* data, std::size_t length) {
    const Websocket::Role role = m_Server ? Websocket::Role::Server : Websocket::Role::Client;
    std::size_t offset = 0;
    while (!m_Closed && offset < length) {
        WebsocketFrame frame;
        std::size_t headerSize = 0;
        const int result =
            Websocket::DecodeHeader(data + offset, length - offset, role, m_MaxMessageSize, frame, headerSize);
        if (result == Websocket::kNeedMore) {
            break;
        }
        if (result != Websocket::kDecodeOk) {
            KLOG_ERROR("[WEBSOCKET] Type: {} received: {} (retcode: {})", data[offset] & 0x0F,
                       Websocket::DecodeResultName(result), result);
            Fail(Websocket::CloseCodeFor(result), Websocket::DecodeResultName(result));
            break;
        }
        // The header is complete but the payload is not: with a 2-byte header, frame.length 100
        // and 60 bytes left, the frame waits for more data.
        if (length - offset - headerSize < frame.length) {
            break;
        }
        std::uint8_t* payload = data + offset + headerSize;
        const auto payloadLength = static_cast<std::size_t>(frame.length);
        if (frame.masked != 0) {
            // Unmasking happens in place, in the read buffer or in the channel's own pending copy.
            Websocket::ApplyMask(payload, payloadLength, frame.maskingKey);
        }
        // The offset is advanced before Dispatch, because Dispatch may close the channel and end
        // the loop.
        offset += headerSize + payloadLength;
        Dispatch(frame, payload, payloadLength);
    }
    return offset;
}

void WebsocketClientChannel::Dispatch(const WebsocketFrame& frame, const std::uint8_t* payload,
                                      std::size_t length) {
    // Control frames never touch m_MessageOpcode, so they may arrive between the fragments of a
    // message.
    switch (frame.opcode) {
        case Websocket::kClose:
            HandleClose(payload, length);
            return;
        case Websocket::kPing:
            OnWebsocketPingReceived(payload, length);
            return;
        case Websocket::kPong:
            OnWebsocketPongReceived();
            return;
        case Websocket::kText:
        case Websocket::kBinary:
            if (m_MessageOpcode != 0) {
                Fail(Websocket::kCloseProtocolError, "new message inside a fragmented one");
                return;
            }
            if (frame.fin != 0) {
                // An unfragmented message is delivered straight from the frame's payload without a
                // copy.
                DeliverMessage(frame.opcode, payload, length);
                return;
            }
            // The first fragment is copied, since the next fragments arrive in later frames.
            m_MessageOpcode = frame.opcode;
            m_Message.assign(payload, payload + length);
            return;
        case Websocket::kContinuation:
            if (m_MessageOpcode == 0) {
                Fail(Websocket::kCloseProtocolError, "continuation without a message");
                return;
            }
            // Checked before appending, so m_Message never grows past m_MaxMessageSize.
            if (m_Message.size() + length > m_MaxMessageSize) {
                Fail(Websocket::kCloseTooBig, "message too big");
                return;
            }
            m_Message.insert(m_Message.end(), payload, payload + length);
            if (frame.fin != 0) {
                const std::uint8_t opcode = m_MessageOpcode;
                std::vector<std::uint8_t> message;
                // Swapped out before delivery, so the callback can start a new message or fail the
                // channel without touching this one.
                message.swap(m_Message);
                m_MessageOpcode = 0;
                DeliverMessage(opcode, message.data(), message.size());
            }
            return;
        default:
            // An unknown opcode is logged with its payload in Base64 and skipped; the connection
            // stays open.
            KLOG_WARN("[WEBSOCKET] Unhandled type={}, data=[{}]", frame.opcode,
                      KestroUtils::Base64Encode(payload, length));
            return;
    }
}

void WebsocketClientChannel::DeliverMessage(std::uint8_t opcode, const std::uint8_t* payload, std::size_t length) {
    if (opcode == Websocket::kText) {
        // Text is validated as UTF-8 once, over the whole reassembled message.
        if (!Websocket::IsValidUtf8(payload, length)) {
            Fail(Websocket::kCloseInvalidPayload, "text is not UTF-8");
            return;
        }
        OnWebsocketTextReceived(std::string(reinterpret_cast<const char*>(payload), length));
        return;
    }
    OnWebsocketBinaryReceived(payload, length);
}

void WebsocketClientChannel::HandleClose(const std::uint8_t* payload, std::size_t length) {
    // 0 stands for a close frame that carried no status code.
    std::uint16_t status = 0;
    if (length == 1) {
        Fail(Websocket::kCloseProtocolError, "close payload of one byte");
        return;
    }
    if (length >= 2) {
        // The code is big-endian: the bytes 0x03 0xE8 give 1000.
        status = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!Websocket::IsValidUtf8(payload + 2, length - 2)) {
            Fail(Websocket::kCloseInvalidPayload, "close reason is not UTF-8");
            return;
        }
    }
    KLOG_INFO("[WEBSOCKET] Close received (status {})", status);
    // Only the status code is echoed back, never the reason text.
    if (status != 0) {
        const std::array<std::uint8_t, 2> code{static_cast<std::uint8_t>(status >> 8),
                                               static_cast<std::uint8_t>(status)};
        SendFrameNow(Websocket::kClose, code.data(), code.size());
    } else {
        SendFrameNow(Websocket::kClose, nullptr, 0);
    }
    m_Closed = true;
    m_Upgraded = false;
    OnWebsocketClose();
    // stop is called only if the channel has not reached Stopped yet.
    if (getChannelState() != State::Stopped) {
        stop();
    }
}

void WebsocketClientChannel::Fail(std::uint16_t status, const std::string& reason) {
    // m_Closed makes the failure happen once; errors raised later by the same data are ignored.
    if (m_Closed) {
        return;
    }
    KLOG_ERROR("[WEBSOCKET] Closing the connection: {}", reason);
    // A close frame goes out only after the upgrade and with a real code; handshake failures pass
    // 0 and simply drop the connection.
    if (status != 0 && m_Upgraded) {
        const std::array<std::uint8_t, 2> code{static_cast<std::uint8_t>(status >> 8),
                                               static_cast<std::uint8_t>(status)};
        SendFrameNow(Websocket::kClose, code.data(), code.size());
    }
    m_Closed = true;
    m_Upgraded = false;
    m_Cache.clear();
    m_Message.clear();
    m_MessageOpcode = 0;
    OnWebsocketClose();
    if (getChannelState() != State::Stopped) {
        stop();
    }
}

bool WebsocketClientChannel::SendFrameNow(std::uint8_t opcode, const std::uint8_t* data, std::size_t length) {
    // With a 1024-byte m_SendBuffer, a 1017-byte payload passes this check and a 1018-byte one is
    // refused.
    if (length + 6 >= m_SendBuffer.size()) {
        return false;
    }
    std::array<std::uint8_t, 4> mask{};
    const bool masking = !m_Server;
    // Only the client role masks; RAND_bytes returns 1 on success.
    if (masking && RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
        KLOG_ERROR("[WEBSOCKET] Failed to encode ws payload");
        return false;
    }
    const std::size_t size = Websocket::EncodeFrame(m_SendBuffer.data(), m_SendBuffer.size(), opcode, data, length,
                                                    masking ? &mask : nullptr);
    // A size of 0 means EncodeFrame could not build the frame in the buffer.
    if (size == 0) {
        return false;
    }
    // Send copies (or encrypts) the bytes before it returns, so the buffer
    // is free again for the next frame.
    if (!Send(m_SendBuffer.data(), static_cast<std::uint32_t>(size))) {
        KLOG_ERROR("[WEBSOCKET] Could not send response to blob");
        return false;
    }
    return true;
}

bool WebsocketClientChannel::SendWebsocketFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t length) {
    // Application sends are refused before the upgrade and after a close. SendFrameNow skips this
    // check, so close replies still go out.
    if (!m_Upgraded || m_Closed) {
        return false;
    }
    return SendFrameNow(opcode, data, length);
}

bool WebsocketClientChannel::SendText(const std::string& text) {
    return SendWebsocketFrame(Websocket::kText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool WebsocketClientChannel::SendBinary(const std::uint8_t* data, std::size_t length) {
    return SendWebsocketFrame(Websocket::kBinary, data, length);
}

// The result is ignored, so a ping that cannot be sent goes unreported.
void WebsocketClientChannel::SendPing() {
    SendWebsocketFrame(Websocket::kPing, nullptr, 0);
}

bool WebsocketClientChannel::Close(std::uint16_t status, const std::uint8_t* reason, std::size_t length) {
    // The status takes two bytes of the control payload, so the reason may use at most
    // kMaxControlPayload − 2.
    if (length > Websocket::kMaxControlPayload - 2) {
        KLOG_ERROR("[WEBSOCKET] Could not send close");
        return false;
    }
    std::array<std::uint8_t, Websocket::kMaxControlPayload> payload{};
    payload[0] = static_cast<std::uint8_t>(status >> 8);
    payload[1] = static_cast<std::uint8_t>(status);
    // The reason follows the two status bytes, so the frame carries length + 2 bytes.
    std::copy_n(reason, length, payload.data() + 2);
    if (!SendWebsocketFrame(Websocket::kClose, payload.data(), length + 2)) {
        KLOG_ERROR("[WEBSOCKET] Could not send close");
        return false;
    }
    return true;
}

void WebsocketClientChannel::OnWebsocketPingReceived(const std::uint8_t* data, std::size_t length) {
    // The pong echoes the ping's payload unchanged.
    if (!SendWebsocketFrame(Websocket::kPong, data, length)) {
        KLOG_ERROR("[WEBSOCKET] Could not send pong back");
    }
}
