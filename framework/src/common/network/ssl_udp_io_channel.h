#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/ssl_io_channel.h"
#include "network/udp_io_channel.h"

// DTLS over a connected UDP socket. start opens the socket and begins the
// handshake at once; the channel is Running from then on, and sends succeed
// once the handshake finished. A retransmission timer on the loop resends a
// handshake flight whose answer was lost.
//
// OnReceiveError and OnSslError are left to the derived channel. Engine
// thread; getChannelState from any.
class SslUdpIOChannel : public UdpIOChannel, public SslIOChannel {
  public:
    // The process-wide DTLS context.
    SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, bool framed,
                    std::set<std::int32_t> allowedFamilies);
    SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context, bool framed,
                    std::set<std::int32_t> allowedFamilies);
    SslUdpIOChannel(std::string name, std::string host, std::uint16_t port, std::string pskKey,
                    std::string pskIdentity, bool framed, std::set<std::int32_t> allowedFamilies);
    ~SslUdpIOChannel() override;

    // Running and the handshake finished.
    bool IsConnected() override;
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    State getChannelState() override;

    bool TrySendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool TrySendEncryptedVector(const std::vector<std::vector<std::uint8_t>>& buffers) override;
    bool SendEncrypted(const std::uint8_t* data, std::size_t size) override;
    bool SendEncryptedVector(std::vector<std::vector<std::uint8_t>>&& buffers) override;

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    // Re-arms the retransmission timer with the library's pending timeout.
    void OnHandshakeProgress() override;

  private:
    static void OnRetransmitTimer(uv_timer_t* timer);

    std::atomic<State> m_State{State::Stopped};
    uv_timer_t* m_RetransmitTimer = nullptr;
    std::array<std::uint8_t, kRecordBufferSize> m_ReceiveBuffer{};
};
