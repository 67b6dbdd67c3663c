#pragma once

#include <uv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/ssl_io_channel.h"
#include "network/tcp_io_channel.h"

// TLS over a TCP connection: the handshake starts when the socket connects,
// received segments go through the TLS engine, and plaintext sends are
// encrypted first. The server's certificate is checked against the context's
// trust settings and the channel's host.
//
// OnReceiveError, OnConnectFailure and OnSslError are left to the derived
// channel. Engine thread; getChannelState from any.
class SslTcpIOChannel : public TcpIOChannel, public SslIOChannel {
  public:
    static constexpr const char* kCipherList = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";

    // The process-wide TLS context.
    SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, bool framed,
                    std::set<std::int32_t> allowedFamilies);
    SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context, bool framed,
                    std::set<std::int32_t> allowedFamilies);
    // Pre-shared key (hexadecimal) and identity, with the process-wide context.
    SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, std::string pskKey,
                    std::string pskIdentity, bool framed, std::set<std::int32_t> allowedFamilies);
    // The same with the trust of `context` for a server that shows a
    // certificate; the context must outlive the channel.
    SslTcpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context, std::string pskKey,
                    std::string pskIdentity, bool framed, std::set<std::int32_t> allowedFamilies);

    // Connected and the handshake finished.
    bool IsConnected() override;
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    bool TrySendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) override;
    bool SendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) override;

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    // Starts the TLS handshake.
    void OnConnectSuccess() override;

  private:
    std::array<std::uint8_t, kRecordBufferSize> m_ReceiveBuffer{};
};
