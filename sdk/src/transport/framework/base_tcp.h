#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/channel.h"
#include "transport/framework/tcp_interfaces.h"

// One libuv TCP handle with the socket operations the control server needs:
// create, bind, listen, accept, connect, read and write. A listening socket
// reports through ITcpServer (ServerTcp), a connected one through ITcpClient
// (ClientTcp).
//
// Engine thread; getChannelState from any.
class BaseTcp : public virtual Channel {
  public:
    BaseTcp() = default;
    ~BaseTcp() override;
    BaseTcp(const BaseTcp&) = delete;
    BaseTcp& operator=(const BaseTcp&) = delete;

    // Creates the handle on `loop`: Starting, then Running; false (the state
    // stays Starting until stop) when libuv refuses.
    bool start(uv_loop_s* loop) override;
    // Closes the handle (its memory is freed by the close callback); always
    // true.
    bool stop() override;
    bool isRunning() override { return isActive(); }
    virtual bool isActive();
    State getChannelState() override { return m_State.load(); }

    // IPv4 literal and port.
    bool Bind(const std::string& host, std::uint16_t port);
    bool Listen();
    // Accepts a waiting connection into `client`.
    bool Accept(uv_tcp_t* client);
    bool Connect(const std::string& host, std::uint16_t port);
    bool ReadStart();
    bool ReadStop();
    // Writes now what the socket takes and queues a copy of the rest; the
    // caller's bytes are never referenced after the call.
    bool SendBinaryData(const std::uint8_t* data, std::size_t length);
    bool SendBinaryData(const std::string& text);

    uv_tcp_t* GetHandle() const { return m_Handle; }
    // The port the handle is bound to (0 without one).
    std::uint16_t GetLocalPort() const;
    // Bytes queued for writing on the handle (0 without one).
    std::size_t GetWriteQueueSize() const;

  protected:
    // The memory of the next read; only connected sockets read.
    virtual uv_buf_t ReadBuffer() { return uv_buf_init(nullptr, 0); }

  private:
    static void OnConnection(uv_stream_t* server, int status);
    static void OnConnect(uv_connect_t* request, int status);
    static void OnAlloc(uv_handle_t* handle, std::size_t suggested, uv_buf_t* buffer);
    static void OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer);
    static void OnWrite(uv_write_t* request, int status);

    std::atomic<State> m_State{State::Stopped};
    uv_tcp_t* m_Handle = nullptr;
};

// A listening socket; the ITcpServer operations are the subclass's.
class ServerTcp : public BaseTcp, public ITcpServer {};

// A connected socket with a 4096-byte read buffer.
class ClientTcp : public BaseTcp, public ITcpClient {
  public:
    static constexpr std::size_t kReadBufferSize = 4096;
    std::uint8_t* GetReadBuffer() { return m_ReadBuffer.data(); }

  protected:
    uv_buf_t ReadBuffer() override {
        return uv_buf_init(reinterpret_cast<char*>(m_ReadBuffer.data()), kReadBufferSize);
    }

  private:
    std::array<std::uint8_t, kReadBufferSize> m_ReadBuffer{};
};
