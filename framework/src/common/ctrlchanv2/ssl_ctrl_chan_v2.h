// The control channel the client runs: CtrlChanV2 over TLS over TCP. The
// decrypted stream is cut into control frames by the TLS part's reassembler;
// the streamer is verified against the given trust settings before any
// request leaves (requests wait in the queue until the handshake finished).
//
// The constructor runs on the owner's thread; everything else on the engine
// thread, except getChannelState and the CtrlChanV2Link operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ctrlchanv2/ctrl_chan_v2.h"
#include "network/ssl_context.h"
#include "network/ssl_tcp_io_channel.h"

class SslCtrlChanV2 : public SslTcpIOChannel, public CtrlChanV2 {
  public:
    static constexpr const char* kChannelName = "CtrlChanV2";

    // `context` holds the trust settings for the streamer; the channel keeps
    // it alive.
    SslCtrlChanV2(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context, std::string version,
                  std::string name, CtrlChanV2Callbacks callbacks, Options options = {});
    ~SslCtrlChanV2() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    void OnReceiveError(std::int32_t status) override;
    void OnSslHandshakeSuccess() override;
    void OnSslError(std::int32_t code) override;

    // Frame rules: a 4-byte header 00 01 <length>. A header with other magic
    // bytes means the stream can no longer be trusted.
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override;
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override;
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override;

    // Frames refused for their header since construction.
    std::uint64_t BadHeaderCount() const { return m_BadHeaders; }

  protected:
    void OnConnectFailure(std::int32_t status) override;
    bool TransportRunning() override { return TcpIOChannel::isRunning(); }

  private:
    std::shared_ptr<SslContext> m_Context;
    std::atomic<State> m_State{State::Stopped};
    std::uint64_t m_BadHeaders = 0;
};

// The parts of a control frame header; nothing when the magic is wrong.
struct ControlFrameHeader {
    std::uint16_t magic = 0;
    std::uint16_t bodySize = 0;
};
ControlFrameHeader ReadControlFrameHeader(const std::uint8_t* header);
