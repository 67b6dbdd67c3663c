#pragma once

#include <cstddef>
#include <cstdint>

struct uv_loop_s;

// What a listening socket reports. Engine thread.
class ITcpServer {
  public:
    // The listening socket failed (libuv status).
    virtual void OnListenError(std::int32_t status) = 0;
    // A connection is waiting to be accepted.
    virtual void OnNewConnection(uv_loop_s* loop) = 0;
    virtual ~ITcpServer() = default;
};

// What a connected socket reports. Engine thread; bytes valid during the call.
class ITcpClient {
  public:
    virtual void OnTcpConnected() = 0;
    virtual void OnConnectError(std::int32_t status) = 0;
    // A failed read, end of stream (UV_EOF) included.
    virtual void OnReadError(std::int32_t status) = 0;
    virtual void OnTcpDataReceived(const std::uint8_t* data, std::size_t length) = 0;
    virtual ~ITcpClient() = default;
};
