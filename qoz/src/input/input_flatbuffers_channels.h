#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "input/src/input_channel.h"
#include "network/data_block_factory.h"
#include "network/ssl_context.h"
#include "network/ssl_tcp_io_channel.h"
#include "network/tcp_io_channel.h"
#include "network_protocol/protocols/input_messages.h"

namespace QOZ {

// One QUIC-protocol input message written as a size-prefixed flatbuffer. A
// message larger than what is left of the buffer is a failure (-1), never a
// silent nothing.
template <class T>
class FlaBufferMessage : public InputModel {
  public:
    explicit FlaBufferMessage(T message) : InputModel(0), m_Message(std::move(message)) {}
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override {
        const std::vector<std::uint8_t> bytes = Kestro::Protocols::Serialize(m_Message);
        if (bytes.empty() || buffer == nullptr || offset > capacity || capacity - offset < bytes.size()) {
            return -1;
        }
        std::memcpy(buffer + offset, bytes.data(), bytes.size());
        return static_cast<std::int64_t>(bytes.size());
    }
    std::size_t GetSize() const override { return Kestro::Protocols::Serialize(m_Message).size(); }

  private:
    T m_Message;
};

// The block rules of a stream of size-prefixed flatbuffers: a 4-byte
// little-endian size, then that many bytes, at most kMaxInboundMessage. A
// larger or empty size leaves the stream unreadable.
class SizePrefixedReader : public DataBlockFactory::Observer {
  public:
    static constexpr std::size_t kMaxInboundMessage = 64 * 1024;
    using Sink = std::function<void(const std::uint8_t* block, std::size_t size)>;

    explicit SizePrefixedReader(Sink sink) : m_Sink(std::move(sink)) {}
    virtual ~SizePrefixedReader() = default;

    std::int64_t GetHeaderSize(std::uint8_t /*firstByte*/) override { return 4; }
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* /*header*/, std::size_t /*headerSize*/) override { return true; }
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override {
        m_Sink(block, blockSize);
        return true;
    }

  private:
    Sink m_Sink;
};

// The input channel that sends QUIC-protocol input messages on a byte
// stream instead of binary records, and reads the streamer's position
// messages. Absolute moves are not rate limited; relative moves are
// collected as on the binary channel. Touch and pen batches over
// kMaxBatchPoints points are refused.
//
// Threads: as InputChannel.
class InputFlatBuffersChannel : public InputChannel, public Kestro::Protocols::Inputs::Client::DeserializeCallbacks {
  public:
    // The largest message written; a touch batch of kMaxBatchPoints fits.
    static constexpr std::size_t kScratchSize = 64 * 1024;
    static constexpr std::size_t kMaxBatchPoints = 256;

    InputFlatBuffersChannel(std::uint8_t version, Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                            NotificationCallback onNotification);

    bool onVirtualKeyEvent(std::uint8_t keyCode, bool down, std::uint64_t time) override;
    bool onScanCodeEvent(std::int32_t code, bool down, std::uint64_t time) override;
    bool onUnicodeEvent(std::uint32_t code, bool down, std::uint64_t time) override;
    bool onFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint16_t x, std::uint16_t y,
                           std::uint64_t time) override;
    bool onFingerTouchEvent(std::uint8_t streamIndex, std::uint8_t extra, std::int32_t x, std::int32_t y, bool down,
                            std::uint64_t time) override;
    bool onMouseHScrollEvent(std::uint64_t time, double amount) override;
    bool onMouseVScrollEvent(std::uint64_t time, double amount) override;
    bool onMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                  std::uint64_t time) override;
    bool onMouseButtonEvent(std::uint8_t streamIndex, std::uint32_t button, std::int32_t x, std::int32_t y, bool down,
                            std::uint8_t absolute, std::uint64_t time) override;
    bool onMouseRelativeMoveList(std::list<std::unique_ptr<RelativeMouseInputBaseModel>> moves) override;
    bool onTouchEvent(Kestro::Protocols::Inputs::Client::TouchBatch batch);
    bool onPenEvent(Kestro::Protocols::Inputs::Client::PenBatch batch);
    bool SendFlatBuffersConnect();

    void OnInputPosition(const Kestro::Protocols::Inputs::Client::Position& position) override;
    // One received size-prefixed message (engine thread).
    void HandleMessage(const std::uint8_t* data, std::size_t size);

  protected:
    void SendPing() override;
};

// Over plain TCP; a broken size prefix ends the connection (ReceiveError).
class InputTcpFlatBuffersChannel : public TcpIOChannel, public InputFlatBuffersChannel {
  public:
    InputTcpFlatBuffersChannel(std::string host, std::uint16_t port, std::uint8_t version,
                               Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                               NotificationCallback onNotification, std::set<std::int32_t> allowedFamilies);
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
    SizePrefixedReader m_Reader;
    DataBlockFactory m_Factory;
};

// Over TLS; a framing error ends the session (ReceiveError). Started once
// the handshake succeeded.
class InputSslTcpFlatBuffersChannel : public SslTcpIOChannel, public InputFlatBuffersChannel {
  public:
    // The channel keeps `context` alive.
    InputSslTcpFlatBuffersChannel(std::string host, std::uint16_t port, std::shared_ptr<SslContext> context,
                                  std::uint8_t version, Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                                  NotificationCallback onNotification, std::set<std::int32_t> allowedFamilies);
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
    SizePrefixedReader m_Reader;
};

}  // namespace QOZ
