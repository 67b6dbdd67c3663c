#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/pingable_channel.h"
#include "network/tcp_io_channel.h"
#include "network/websocket_frame.h"
#include "network/websocket_handshake.h"

// What a WebSocket channel reports to its owner. Payloads are valid only
// during the call. Engine thread.
class WebsocketClientInterface {
  public:
    virtual ~WebsocketClientInterface() = default;
    // The opening handshake completed; frames may be sent.
    virtual void OnWebsocketOpen() = 0;
    // The connection ended: a close frame arrived (and was answered), the
    // peer broke the protocol (a close with the reason's status was sent), or
    // the handshake was refused. The channel stops itself right after.
    virtual void OnWebsocketClose() = 0;
    // One whole text message (fragments joined), valid UTF-8.
    virtual void OnWebsocketTextReceived(const std::string& text) = 0;
    // One whole binary message (fragments joined).
    virtual void OnWebsocketBinaryReceived(const std::uint8_t* data, std::size_t length) = 0;
    // The channel's own implementation answers with a pong.
    virtual void OnWebsocketPingReceived(const std::uint8_t* data, std::size_t length) = 0;
    // The channel's own implementation does nothing.
    virtual void OnWebsocketPongReceived() = 0;
};

// RFC 6455 over one TCP connection, for both ends. A channel built without a
// URL is server-side: it serves a socket that a listener accepted into its
// handle (TcpIOChannel::OnAccepted), answers the upgrade request after the
// checks of its UpgradePolicy (loopback Host and port, allowed Origin) and
// then exchanges unmasked frames. A channel built with a URL connects, sends
// the upgrade request, checks the 101 answer and its accept value, and sends
// masked frames.
//
// Incoming frames are checked strictly: masking as the role demands, lengths
// in their shortest form, control frames short and unfragmented, reserved
// bits and opcodes unused, text valid UTF-8, messages (fragments joined) at
// most the constructor's cap. Any violation sends a close with its status
// (1002, 1007 or 1009), reports OnWebsocketClose and stops the channel; a
// close frame from the peer is answered the same way. Nothing resumes after
// an error.
//
// Outgoing frames are encoded into one send buffer allocated at construction;
// the transport's Send copies (or encrypts) them before it returns.
//
// The owner supplies the read buffer (AllocReadBuffer), OnConnectFailure,
// OnReceiveError and onChannelStateChanged. Engine thread; getChannelState
// from any.
class WebsocketClientChannel : public WebsocketClientInterface, public TcpIOChannel, public PingableChannel {
  public:
    static constexpr std::uint32_t kPingPeriodMs = 1800000;
    // Default cap of one incoming message.
    static constexpr std::size_t kDefaultMaxMessageSize = 65536;

    // Server side, on a socket accepted later.
    WebsocketClientChannel(std::string name, std::size_t sendBufferSize, std::set<std::int32_t> allowedFamilies,
                           std::size_t maxMessageSize = kDefaultMaxMessageSize);
    // Client side: connects to the URL's host and port (443 for wss/https, 80
    // for ws/http when the URL names none).
    WebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize,
                           std::set<std::int32_t> allowedFamilies,
                           std::size_t maxMessageSize = kDefaultMaxMessageSize);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;

    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    // One final frame. False (nothing sent) before the upgrade, after the
    // close, or when the frame does not fit the send buffer (a payload of
    // the buffer's size minus 6 or more never does).
    bool SendWebsocketFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t length);
    bool SendText(const std::string& text);
    bool SendBinary(const std::uint8_t* data, std::size_t length);
    // An empty ping; also the periodic ping.
    void SendPing() override;
    // A close frame: status (big-endian) and reason.
    bool Close(std::uint16_t status, const std::uint8_t* reason, std::size_t length);

    void OnWebsocketPingReceived(const std::uint8_t* data, std::size_t length) override;
    void OnWebsocketPongReceived() override {}

    bool IsUpgraded() const { return m_Upgraded; }
    bool IsServerSide() const { return m_Server; }
    // Server side: who may upgrade. Set before start.
    void SetUpgradePolicy(Websocket::UpgradePolicy policy) { m_Policy = std::move(policy); }
    const std::string& GetUrl() const { return m_Url; }

  protected:
    // Client side: sends the upgrade request. Nothing on the server side.
    void OnConnectSuccess() override;

  private:
    struct Target {
        std::string url;
        std::string host;
        std::uint16_t port = 0;
        std::string path;
    };
    static Target ParseTarget(std::string url);
    WebsocketClientChannel(std::string name, Target target, std::size_t sendBufferSize,
                           std::set<std::int32_t> allowedFamilies, std::size_t maxMessageSize);

    void HandleHandshake(std::uint8_t* data, std::size_t length);
    void ProcessData(std::uint8_t* data, std::size_t length);
    // Decodes whole frames from the front; returns the bytes taken.
    std::size_t DecodeFrames(std::uint8_t* data, std::size_t length);
    void Dispatch(const Websocket::WebsocketFrame& frame, const std::uint8_t* payload, std::size_t length);
    void DeliverMessage(std::uint8_t opcode, const std::uint8_t* payload, std::size_t length);
    void HandleClose(const std::uint8_t* payload, std::size_t length);
    // Ends the connection: a close with `status` when upgraded (0: none),
    // OnWebsocketClose, stop.
    void Fail(std::uint16_t status, const std::string& reason);
    bool SendFrameNow(std::uint8_t opcode, const std::uint8_t* data, std::size_t length);

    std::atomic<State> m_State{State::Stopped};
    std::string m_Url;
    bool m_Server;
    std::size_t m_MaxMessageSize;
    std::vector<std::uint8_t> m_SendBuffer;
    bool m_Upgraded = false;
    bool m_Closed = false;
    std::string m_Target;
    std::string m_Key;
    Websocket::UpgradePolicy m_Policy;
    // Handshake bytes received so far (bounded by kMaxHandshakeSize).
    std::string m_Handshake;
    // Bytes of an incomplete frame, kept between reads.
    std::vector<std::uint8_t> m_Cache;
    // A fragmented message being joined; opcode 0 when none.
    std::uint8_t m_MessageOpcode = 0;
    std::vector<std::uint8_t> m_Message;
};
