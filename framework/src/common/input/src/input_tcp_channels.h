#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "input/src/input_channel.h"
#include "input/src/position_stream_reader.h"
#include "network/data_block_factory.h"
#include "network/ssl_context.h"
#include "network/ssl_tcp_io_channel.h"
#include "network/tcp_io_channel.h"

// Input records over plain TCP. The position records coming back are cut
// from the byte stream by their version byte (records may arrive joined or
// split); a record of an unknown version leaves the stream unreadable and
// ends the connection (ReceiveError).
//
// Engine thread, except the send operations (any thread, queued).
class InputTcpChannel : public TcpIOChannel, public InputChannel {
  public:
    static constexpr const char* kTransportName = "Input";
    static constexpr std::size_t kReceiveBufferSize = 2048;

    InputTcpChannel(std::string host, std::uint16_t port, std::uint8_t version, Kestro::SecretBytes keyBytes,
                    PositionCallback onPosition, NotificationCallback onNotification,
                    std::set<std::int32_t> allowedFamilies);
    ~InputTcpChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        InputChannel::onChannelStateChanged(oldState, newState);
    }
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;

  protected:
    void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) override;
    void OnConnectFailure(std::int32_t status) override;
    void OnConnectSuccess() override;

  private:
    std::atomic<State> m_State{State::Stopped};
    PositionStreamReader m_Reader;
    DataBlockFactory m_Factory;
};

// Input records over TLS. The TLS part cuts the decrypted stream with the
// same rules; a framing error ends the session (ReceiveError). Started once
// the handshake succeeded, which also sends a version-2 connect record.
class InputSslChannel : public SslTcpIOChannel, public InputChannel {
  public:
    static constexpr const char* kTransportName = "Input";

    // `context` holds the trust settings for the streamer; the channel keeps
    // it alive.
    InputSslChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context, std::uint8_t version,
                    Kestro::SecretBytes keyBytes, PositionCallback onPosition, NotificationCallback onNotification,
                    std::set<std::int32_t> allowedFamilies);
    ~InputSslChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override {
        InputChannel::onChannelStateChanged(oldState, newState);
    }
    void OnReceiveError(std::int32_t status) override;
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
    PositionStreamReader m_Reader;
};
