#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/data_block_factory.h"
#include "network/pingable_channel.h"
#include "network/tcp_io_channel.h"
#include "protocols/src/ktfp/connect_config.h"
#include "protocols/src/ktfp/ktfp_data_block_observer.h"

// A KTFP stream over TCP: once connected it sends the connect message, then
// reads frames straight into its reassembler and keeps the stream alive with
// one-byte pings. Running once the connect message is out.
//
// A stream that breaks the framing (unknown version, oversized body, a frame
// that cannot be built) cannot be resynchronised: the channel stops and
// reports kKtfpStreamBroken through OnReceiveError.
//
// Derived media channels supply CreateTcpFrame, OnFrameReceived,
// OnKtfpConnectSuccess, OnReceiveError, OnConnectFailure and
// onChannelStateChanged. Engine thread; getChannelState from any.
class KtfpTcpIOChannel : public TcpIOChannel, public PingableChannel, public KtfpDataBlockObserver {
  public:
    // OnReceiveError status of a stream whose framing broke.
    static constexpr std::int32_t kKtfpStreamBroken = -2001;

    // `connectPayload` (the streaming token) is copied and never logged.
    KtfpTcpIOChannel(std::string name, std::string host, std::uint16_t port,
                     std::set<std::int32_t> allowedFamilies, const ConnectConfig& config,
                     std::vector<std::uint8_t> connectPayload);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;

    std::unique_ptr<TcpFrame> CreateFrame() override { return CreateTcpFrame(); }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void OnConnectSuccess() override;
    void SendPing() override;

    // The stream is open and running.
    virtual void OnKtfpConnectSuccess() = 0;
    // A new empty frame of the channel's media type.
    virtual std::unique_ptr<TcpFrame> CreateTcpFrame() = 0;

  private:
    bool SendConnectMessage();

    std::atomic<State> m_State{State::Stopped};
    std::vector<std::uint8_t> m_ConnectPayload;
    DataBlockFactory m_Reassembler;
    ConnectConfig m_Config;
};
