// SPICE channels over TLS WebSockets: the transport events become SPICE
// actions (open sends the link message, each binary message feeds the read
// loop of SpiceProtocol, a close or a TLS error stops the channel). No log
// line names the URL or the ticket; a channel is named "spice_main" or
// "spice_usbredir:<id>".
//
// Engine thread of the engine that runs the channel, unless said otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base_engine.h"
#include "logger/secret.h"
#include "network/spice_protocol.h"
#include "network/ssl_websocket_client_channel.h"

// The part both channel kinds share.
class SpiceChannel : public SslWebsocketClientChannel {
  public:
    // Send buffer of the WebSocket part: the largest message these channels send.
    static constexpr std::size_t kSendBufferSize = 65574;

    // `url` (wss://…) is a credential: it is used to connect and never logged.
    SpiceChannel(const Kestro::SecretString& url, std::string name, SslContext& context);
    ~SpiceChannel() override;

    void OnWebsocketOpen() override;
    void OnWebsocketClose() override;
    void OnWebsocketTextReceived(const std::string&) override {}
    void OnWebsocketBinaryReceived(const std::uint8_t* data, std::size_t length) override;
    void OnSslError(std::int32_t code) override;
    void OnReceiveError(std::int32_t code) override;
    void onChannelStateChanged(State oldState, State newState) override;

    const std::string& name() const { return m_Name; }

  protected:
    void OnConnectFailure(std::int32_t code) override;
    // Called by the derived constructor.
    void setProtocol(std::unique_ptr<SpiceProtocol> protocol) { m_Protocol = std::move(protocol); }
    SpiceProtocol& protocol() { return *m_Protocol; }
    // Sends one binary message; false when it does not fit or the connection is not open.
    bool sendBytes(std::string bytes);

  private:
    std::string m_Name;
    std::unique_ptr<SpiceProtocol> m_Protocol;
};

// The main channel: asks for the server's channel list after the first ping
// and keeps one slot per usbredir channel id the server announced. Each slot
// is free or holds the usbredir channel that uses the id; a repeated list
// keeps taken slots taken. Usbredir channels run on an engine of their own,
// "SpiceMain", which the main channel starts and stops.
class SpiceMainChannel : public SpiceChannel {
  public:
    // Called after each channel list (engine thread).
    using ChannelsListCallback = std::function<void(const std::shared_ptr<SpiceMainChannel>&)>;
    // Called once the channel came to rest stopped (engine thread).
    using StoppedCallback = std::function<void()>;

    SpiceMainChannel(const Kestro::SecretString& url, Kestro::SecretString ticket,
                     ChannelsListCallback onChannelsList, StoppedCallback onStopped,
                     SslContext& context = WebsocketTlsContext());
    ~SpiceMainChannel() override;

    // Starts the "SpiceMain" engine, then the connection.
    bool start(uv_loop_s* loop) override;
    // Releases every slot, stops the "SpiceMain" engine, then the connection.
    bool stop() override;
    void onChannelStateChanged(State oldState, State newState) override;

    // What a usbredir channel is built from.
    const Kestro::SecretString& url() const { return m_Url; }
    const Kestro::SecretString& ticket() const { return m_Ticket; }
    std::uint32_t connectionId() { return protocol().connectionId(); }

    // The slots: id -> whether it is taken.
    std::map<std::uint8_t, bool> slots() const;
    // Puts `channel` in the free slot with the lowest id and runs it on the
    // "SpiceMain" engine; the id, or nothing when no slot is free. The
    // channel must have been built for that id: `make` builds it.
    std::optional<std::uint8_t> addUsbRedirChannel(
        const std::function<std::shared_ptr<Channel>(std::uint8_t id)>& make);
    // Frees slot `id` when it holds `channel` (another device's channel is
    // never touched), stopping that channel.
    bool releaseUsbRedirChannel(std::uint8_t id, const Channel* channel);

  private:
    void handleChannelsList(const std::vector<std::uint8_t>& ids);

    Kestro::SecretString m_Url;
    Kestro::SecretString m_Ticket;
    ChannelsListCallback m_OnChannelsList;
    StoppedCallback m_OnStopped;
    std::shared_ptr<BaseEngine> m_Engine;
    std::map<std::uint8_t, std::shared_ptr<Channel>> m_Slots;
};

// One usbredir channel: the usbredir bytes of one device. Runs on the main
// channel's "SpiceMain" engine.
class SpiceUsbRedirChannel : public SpiceChannel {
  public:
    using DataCallback = std::function<void(const std::uint8_t* data, std::size_t length)>;

    SpiceUsbRedirChannel(const Kestro::SecretString& url, Kestro::SecretString ticket,
                         std::uint32_t connectionId, std::uint8_t channelId, DataCallback onData,
                         SslContext& context = WebsocketTlsContext());

    // Sends usbredir bytes to the VM; false when they could not be sent.
    bool sendUsbRedirData(const std::uint8_t* data, std::size_t length);
    bool isLinked() { return !protocol().inLinkPhase(); }

  protected:
    // The link is complete and the first ping was answered.
    virtual void onChannelReady() {}
};
