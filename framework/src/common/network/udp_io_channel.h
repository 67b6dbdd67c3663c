#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/network_io_channel.h"

// The UDP transport: one connected datagram socket with large socket buffers,
// continuous receiving, and asynchronous or immediate sends of one datagram
// (or of several buffers forming one datagram).
//
// Receive buffers: AllocReadBuffer supplies the buffer for one datagram. A
// delivered datagram's buffer passes to OnDataReceived and belongs to the
// receiver from then on; in every other case it comes back through
// ReleaseReadBuffer.
//
// Batched receiving (EnableBatchedReceive, before start): one system call
// takes up to kBatchDatagrams datagrams into a slab of the transport's own;
// each datagram is then copied into a buffer from AllocReadBuffer (asked for
// exactly its size) and delivered as above. A datagram longer than the
// largest size given is reported truncated, as an unbatched one would be.
//
// Abstract. Everything runs on the engine thread; getChannelState from any.
class UdpIOChannel : public NetworkIOChannel {
  public:
    // Socket buffer size asked for in both directions.
    static constexpr int kSocketBufferSize = 1024 * 1024;
    // The buffer size the system granted, from the value it reports back.
    static int GrantedSocketBufferSize(int readBack);
    // OnReceiveError status of a datagram larger than the buffer supplied.
    static constexpr std::int32_t kUdpTruncatedDatagram = -1000;
    // Datagrams one batched receive takes at most.
    static constexpr std::size_t kBatchDatagrams = 16;

    UdpIOChannel(std::string name, std::string host, std::uint16_t port,
                 std::set<std::int32_t> allowedFamilies);
    ~UdpIOChannel() override;

    UdpIOChannel(const UdpIOChannel&) = delete;
    UdpIOChannel& operator=(const UdpIOChannel&) = delete;

    // The complete channel's state is Running.
    bool IsConnected() override;
    // Asynchronous send of one datagram (bytes copied).
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    // Sends one datagram now; false when the socket cannot take it whole.
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;
    // One datagram of every vector in order; the list moves into the request
    // unless no socket is held (then false, untouched).
    bool SendVector(std::vector<std::vector<std::uint8_t>>&& buffers);
    bool TrySendVector(const std::vector<std::vector<std::uint8_t>>& buffers);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The socket exists and is active.
    bool isRunning() override;
    State getChannelState() override;

  protected:
    // Supplies the buffer for one datagram.
    virtual void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) = 0;
    // Takes back a buffer that carried no datagram. Does nothing by default
    // (for classes reading into a buffer of their own).
    virtual void ReleaseReadBuffer(std::uint8_t* buffer);
    // Receive several datagrams per system call from the next start on;
    // datagrams over `maxDatagramSize` bytes are reported truncated.
    void EnableBatchedReceive(std::size_t maxDatagramSize);

    // The connected socket; null when stopped.
    uv_udp_t* m_UvUdpClient = nullptr;

  private:
    struct SendRequest;

    // Sets one socket buffer to kSocketBufferSize and reads back what the
    // system kept: Linux caps the size without an error.
    bool SetSocketBufferSize(bool send);
    bool StartSend(SendRequest* request);
    bool TrySendBuffers(const uv_buf_t* buffers, unsigned count, std::size_t total);

    static void OnAlloc(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer);
    static void OnReceive(uv_udp_t* handle, ssize_t count, const uv_buf_t* buffer, const sockaddr* sender,
                          unsigned flags);
    static void OnSend(uv_udp_send_t* request, int status);
    // Batched mode: one datagram of the slab, copied into its own buffer.
    void DeliverFromSlab(const std::uint8_t* data, std::size_t count, unsigned flags);

    std::size_t m_BatchedMaxDatagram = 0;  // 0: one datagram per receive
    std::vector<std::uint8_t> m_BatchSlab;

    std::atomic<State> m_State{State::Stopped};
};
