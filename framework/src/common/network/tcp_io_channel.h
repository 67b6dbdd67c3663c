#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logger/log_throttle.h"
#include "network/network_io_channel.h"

// The TCP client transport. start resolves the host and tries the addresses
// with a staggered start (one new attempt every kAttemptDelayMs until one
// connects), keeps the first connection and closes the others, sets keep-alive
// and no-delay on every socket, reads continuously once connected, and writes
// one buffer or several, queued or at once.
//
// Abstract: the derived class supplies the receive buffers (AllocReadBuffer),
// the receive notifications and the two connection outcomes. On success the
// base starts reading, calls OnConnectSuccess and then sets Running;
// OnConnectFailure is always followed at once by stop.
//
// The connected socket lives in m_ClientUvTcp and everything after the
// connection (reading, writing, StopTcpClient) works on that handle alone, so
// a socket obtained another way (for instance accepted by a listener) can be
// served by the same code once it is moved there.
//
// Must be owned by a std::shared_ptr (connect completions hold a weak
// reference). Everything runs on the engine thread; getChannelState from any.
class TcpIOChannel : public NetworkIOChannel {
  public:
    static constexpr std::uint64_t kAttemptDelayMs = 250;
    // Keep-alive settings of every socket.
    static constexpr int kKeepAliveIdleSeconds = 5;
    static constexpr int kKeepAliveProbeCount = 2;
    static constexpr int kKeepAliveIntervalSeconds = 2;
    static constexpr unsigned kUserTimeoutMs = 9000;
    // Most bytes waiting in the socket's write queue: a write that would take
    // the queue beyond this (a stalled peer) is refused whole, counted, and
    // reported through OnWriteQueueFull.
    static constexpr std::size_t kMaxQueuedWriteBytes = 32u * 1024u * 1024u;

    // Writes refused because the write queue was full (any thread).
    struct RefusedWrites {
        std::uint64_t writes = 0;
        std::uint64_t bytes = 0;
    };
    RefusedWrites GetRefusedWrites() const { return {m_RefusedWrites.load(), m_RefusedWriteBytes.load()}; }

    TcpIOChannel(std::string name, std::string host, std::uint16_t port,
                 std::set<std::int32_t> allowedFamilies);
    ~TcpIOChannel() override;

    TcpIOChannel(const TcpIOChannel&) = delete;
    TcpIOChannel& operator=(const TcpIOChannel&) = delete;

    // The connected flag (set when reading starts).
    bool IsConnected() override;
    // Asynchronous write of one buffer (copied).
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    // Writes now what the socket takes. Nothing taken (EAGAIN or an error):
    // false, nothing is written. Only part taken: the remainder is queued
    // behind it with an asynchronous write, so the byte stream is never cut
    // inside a record; true.
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;
    // One asynchronous write of every vector in order. The list is moved into
    // the write request unless no socket is held or the write queue is full
    // (then false, untouched).
    bool SendVector(std::vector<std::vector<std::uint8_t>>&& buffers);
    // TrySend over all vectors in order, with the same remainder rule.
    bool TrySendVector(const std::vector<std::vector<std::uint8_t>>& buffers);

    bool start(uv_loop_s* loop) override;
    bool stop() override;

    // The socket handle (after start; null when stopped). A channel built
    // without an address has an unconnected handle after start, into which a
    // listening socket accepts a connection.
    uv_tcp_t* GetTcpHandle() const { return m_ClientUvTcp; }
    // Takes a socket accepted into GetTcpHandle into service: marks it
    // connected, starts reading and reports OnConnectSuccess (or, when reading
    // cannot start, OnConnectFailure and stop). Does nothing on a channel
    // already connected or without a handle.
    void OnAccepted();

    // The client socket exists and is active.
    bool isRunning() override;
    State getChannelState() override;

  protected:
    // Supplies the buffer for the next read; it stays the derived class's and
    // must outlive the read.
    virtual void AllocReadBuffer(uv_buf_t* buffer, std::size_t suggestedSize) = 0;
    // Every attempt failed (status of the last one) or reading could not
    // start; stop follows at once.
    virtual void OnConnectFailure(std::int32_t status) = 0;
    // Connected and reading; the state becomes Running right after.
    virtual void OnConnectSuccess() = 0;
    // A write of `refusedBytes` was refused because `queuedBytes` already
    // wait for the peer. Nothing of it was written; a stream that cannot
    // lose a record (TLS) is no longer usable and should be closed.
    virtual void OnWriteQueueFull(std::size_t queuedBytes, std::size_t refusedBytes) {
        (void)queuedBytes;
        (void)refusedBytes;
    }

    // Writes now what the socket takes and queues the rest (all of it when the
    // socket takes nothing) behind any write already queued, so nothing is
    // lost or reordered. For streams that cannot drop a record (TLS). False
    // when no socket is held, the socket failed, or the write queue is full.
    bool WriteNowOrQueue(const std::uint8_t* data, std::size_t length);
    // The same for several buffers, joined into one write so that records
    // stay together and in order.
    bool WriteNowOrQueue(const std::vector<std::vector<std::uint8_t>>& buffers);

    // The winning connection; null when not connected.
    uv_tcp_t* m_ClientUvTcp = nullptr;

  private:
    struct ConnectAttempt;
    struct ConnectRequestContext;
    struct WriteRequest;

    void StartNextAttempt();
    int CreateAndConnectSocket(std::size_t index);
    int SetupKeepAlive(uv_tcp_t* socket);
    void OnAttemptConnected(std::size_t index, int status);
    void OnConnectCallback(int status);
    void ReportConnectFailure(int status, const sockaddr_storage& address);
    void CancelAttempts();
    void StopTcpClient();
    bool AllAttemptsFinished() const;
    void ArmAttemptTimer();
    // Queues `buffers` (already owned by `request`) on the client socket.
    bool StartWrite(std::unique_ptr<WriteRequest> request);
    // False (counted, logged, reported) when `length` more queued bytes
    // would go beyond kMaxQueuedWriteBytes.
    bool QueueHasRoomFor(std::size_t length);
    // Shared by TrySend and TrySendVector: the bytes not taken by the first
    // write, or an error.
    bool TryWriteBuffers(const uv_buf_t* buffers, unsigned count, std::size_t total);

    static void OnConnect(uv_connect_t* request, int status);
    static void OnAttemptTimer(uv_timer_t* timer);
    static void OnAlloc(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer);
    static void OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer);
    static void OnWrite(uv_write_t* request, int status);

    std::atomic<State> m_State{State::Stopped};
    uv_timer_t* m_AttemptTimer = nullptr;
    uv_loop_t* m_Loop = nullptr;
    bool m_Connected = false;
    SocketAddressList m_AddressList;
    std::vector<std::unique_ptr<ConnectAttempt>> m_Attempts;
    std::size_t m_NextAttemptIndex = 0;
    std::atomic<std::uint64_t> m_RefusedWrites{0};
    std::atomic<std::uint64_t> m_RefusedWriteBytes{0};
    LogThrottle m_RefusedWriteLog;
};
