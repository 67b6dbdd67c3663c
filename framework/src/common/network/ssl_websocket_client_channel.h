#pragma once

#include <uv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/ssl_io_channel.h"
#include "network/websocket_client_channel.h"

// The client WebSocket channel inside TLS: TCP connects, the TLS handshake
// verifies the server (chain against the context's trust settings, name
// against the URL's host, which is also sent as SNI), then the upgrade request
// and every frame travel encrypted.
//
// OnSslError, OnWebsocket*, OnConnectFailure, OnReceiveError and
// onChannelStateChanged are left to the owner. Engine thread.
class SslWebsocketClientChannel : public SslIOChannel, public WebsocketClientChannel {
  public:
    static constexpr const char* kCipherList = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";

    // The WebSocket unit's shared client context (WebsocketTlsContext).
    SslWebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize, bool framed,
                              std::set<std::int32_t> allowedFamilies);
    SslWebsocketClientChannel(std::string name, std::string url, std::size_t sendBufferSize, SslContext& context,
                              bool framed, std::set<std::int32_t> allowedFamilies);

    bool IsConnected() override;
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    bool TrySendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) override;
    bool SendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) override;
    void OnSslHandshakeSuccess() override;

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    // Starts the TLS handshake.
    void OnConnectSuccess() override;
    void OnDecryptedData(const std::uint8_t* data, std::size_t size) override;

  private:
    std::array<std::uint8_t, 16384> m_ReceiveBuffer{};
    std::vector<std::uint8_t> m_Plain;
};

// The shared TLS client context of the WebSocket channels (system trust store
// until configured with SetVerification on the main thread at start-up).
SslContext& WebsocketTlsContext();
