#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "clipboard/src/clipboard_channel.h"
#include "network/ssl_context.h"
#include "network/ssl_tcp_io_channel.h"

// The clipboard over TLS. The TLS part cuts the decrypted stream with the
// clipboard's block rules; a broken header or an oversized message is a
// framing error that ends the session (ReceiveError).
//
// Owned through std::shared_ptr; everything on the engine thread except the
// Send operations and getChannelState.
class SslClipboardChannel : public SslTcpIOChannel, public ClipboardChannel {
  public:
    static constexpr const char* kTransportName = "Clipboard";

    // `context` holds the trust settings for the streamer; the channel keeps
    // it alive.
    SslClipboardChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                        ClipboardChannelCallbacks callbacks, std::set<std::int32_t> allowedFamilies);
    ~SslClipboardChannel() override;

    void OnReceiveError(std::int32_t status) override;
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        ClipboardChannel::onChannelStateChanged(oldState, newState);
    }
    void OnSslError(std::int32_t code) override;
    void OnSslHandshakeSuccess() override;

    std::int64_t GetHeaderSize(std::uint8_t firstByte) override { return m_Reader.GetHeaderSize(firstByte); }
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override {
        return m_Reader.GetBodySize(header, headerSize);
    }
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override {
        return m_Reader.IsHeaderValid(header, headerSize);
    }
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override {
        return m_Reader.OnDataBlockCompleted(block, blockSize);
    }

  protected:
    void OnConnectFailure(std::int32_t status) override;

  private:
    std::shared_ptr<SslContext> m_Context;
    std::atomic<State> m_State{State::Stopped};
    ClipboardStreamReader m_Reader;
};
