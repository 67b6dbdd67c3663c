#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "clipboard/src/clipboard_channel.h"
#include "network/data_block_factory.h"
#include "network/tcp_io_channel.h"

// The clipboard over plain TCP. Received bytes land directly in the stream
// reassembler; a broken header or an oversized message ends the connection
// (ReceiveError): the rest of the stream can no longer be cut into messages.
//
// Owned through std::shared_ptr; everything on the engine thread except the
// Send operations and getChannelState.
class TcpClipboardChannel : public TcpIOChannel, public ClipboardChannel {
  public:
    static constexpr const char* kTransportName = "Clipboard";
    static constexpr std::size_t kInitialBufferSize = 1024;

    TcpClipboardChannel(std::string host, std::uint16_t port, ClipboardChannelCallbacks callbacks,
                        std::set<std::int32_t> allowedFamilies);
    ~TcpClipboardChannel() override;

    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        ClipboardChannel::onChannelStateChanged(oldState, newState);
    }

    std::uint64_t GetBrokenStreamCount() const { return m_BrokenStreams; }

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void OnConnectFailure(std::int32_t status) override;
    void OnConnectSuccess() override;

  private:
    std::atomic<State> m_State{State::Stopped};
    ClipboardStreamReader m_Reader;
    DataBlockFactory m_Factory;
    std::uint64_t m_BrokenStreams = 0;
};
