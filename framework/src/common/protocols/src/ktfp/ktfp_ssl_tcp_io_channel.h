#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/pingable_channel.h"
#include "network/ssl_tcp_io_channel.h"
#include "protocols/src/ktfp/connect_config.h"
#include "protocols/src/ktfp/ktfp_data_block_observer.h"

// A KTFP stream over TLS: the TLS part (framed mode) feeds the decrypted
// bytes into its reassembler, answered by the KTFP rules. The connect message
// goes out encrypted once the handshake finished (and the server was
// verified); pings are encrypted the same way.
//
// A stream that breaks the framing is no longer read; the derived channel
// hears of it through OnSslError(kSslErrorFraming) and closes.
//
// Derived media channels supply CreateFrame, OnFrameReceived,
// OnKtfpConnectSuccess, OnReceiveError, OnConnectFailure, OnSslError and
// onChannelStateChanged. Engine thread; getChannelState from any.
class KtfpSslTcpIOChannel : public SslTcpIOChannel, public KtfpDataBlockObserver, public PingableChannel {
  public:
    // The process-wide TLS context.
    KtfpSslTcpIOChannel(std::string name, std::string host, std::uint16_t port,
                        std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                        std::vector<std::uint8_t> connectPayload);
    // A context with its own trust settings.
    KtfpSslTcpIOChannel(std::string name, std::string host, std::uint16_t port, SslContext& context,
                        std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                        std::vector<std::uint8_t> connectPayload);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;

    // The reassembler's rules: those of KTFP.
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override;
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override;
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override;

    void OnSslHandshakeSuccess() override;

  protected:
    void SendPing() override;
    // The stream is open and running.
    virtual void OnKtfpConnectSuccess() = 0;

  private:
    bool SendConnectMessage();

    std::atomic<State> m_State{State::Stopped};
    std::vector<std::uint8_t> m_ConnectPayload;
    ConnectConfig m_Config;
};
