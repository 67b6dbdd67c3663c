/*
 * Implements the TCP client transport on libuv. start resolves the host into an address list, and
 * StartNextAttempt opens one socket per address, a new one every kAttemptDelayMs while earlier
 * ones are still pending, until OnAttemptConnected keeps the first success in m_ClientUvTcp and
 * closes the rest. Each connect request carries a weak reference and an attempt index, so
 * completions for a destroyed channel or a cleared attempt list are dropped. Once connected,
 * OnConnectCallback starts reading through OnAlloc and OnRead, which reach the derived class
 * through the handle's data pointer. Writes go through heap WriteRequest objects that own their
 * bytes until OnWrite frees them, and QueueHasRoomFor caps the socket's write queue.
 */
#include "network/tcp_io_channel.h"
#include "core/engine_thread_check.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <nlohmann/json.hpp>
#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"
#include "utils/defines.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

// One connection attempt per resolved address. socket is the handle until it is closed or handed
// to m_ClientUvTcp. request is the pending connect, which OnConnect frees, not this struct.
// finished is set once the attempt failed, was abandoned or won, so later completions for it are
// ignored.
struct TcpIOChannel::ConnectAttempt {
    uv_tcp_t* socket = nullptr;
    uv_connect_t* request = nullptr;
    sockaddr_storage address{};
    bool finished = false;
};

// Heap data of a connect request. The weak reference lets a completion that arrives after the
// channel is gone be detected instead of touching freed memory; index is the attempt's position in
// m_Attempts.
struct TcpIOChannel::ConnectRequestContext {
    std::weak_ptr<Channel> channel;
    std::size_t index = 0;
};

// One asynchronous write: the request, the bytes it carries (a copy of the
// caller's, or the caller's vectors taken over) and their descriptors.
struct TcpIOChannel::WriteRequest {
    uv_write_t request{};
    std::vector<std::uint8_t> bytes;
    std::vector<std::vector<std::uint8_t>> vectors;
    // Descriptors pointing into bytes or vectors; they stay valid because the request owns both
    // until OnWrite.
    std::vector<uv_buf_t> buffers;
};

namespace {

// Copies the bytes of `buffers` that come after the first `skip` bytes.
std::vector<std::uint8_t> CopyAfter(const uv_buf_t* buffers, unsigned count, std::size_t skip) {
    // Whole buffers inside the skipped prefix are passed over, the first partly skipped buffer is
    // copied from its offset, and all later ones are copied whole. Example: lengths 3, 5, 4 with
    // skip 6 skip the first buffer, copy the last 2 bytes of the second and all 4 of the third, 6
    // bytes in all.
    std::vector<std::uint8_t> rest;
    for (unsigned i = 0; i < count; ++i) {
        const auto* base = reinterpret_cast<const std::uint8_t*>(buffers[i].base);
        const std::size_t length = buffers[i].len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        rest.insert(rest.end(), base + skip, base + length);
        skip = 0;
    }
    return rest;
}

}  // namespace

TcpIOChannel::TcpIOChannel(std::string name, std::string host, std::uint16_t port,
                           std::set<std::int32_t> allowedFamilies)
    : NetworkIOChannel(std::move(name), std::move(host), port, std::move(allowedFamilies)) {}

TcpIOChannel::~TcpIOChannel() {
    // A channel is stopped on its engine thread before it is destroyed; this
    // only closes what a missing stop left, so no callback reaches freed memory.
    for (auto& attempt : m_Attempts) {
        // Closing a pending attempt's socket completes its connect as cancelled; OnConnect then
        // finds the weak reference expired and does not call back into this object.
        CloseHandle(attempt->socket);
    }
    CloseHandle(m_AttemptTimer);
    CloseHandle(m_ClientUvTcp);
}

bool TcpIOChannel::IsConnected() {
    return m_Connected;
}

bool TcpIOChannel::isRunning() {
    return IsActive(m_ClientUvTcp);
}

Channel::State TcpIOChannel::getChannelState() {
    return m_State.load();
}

bool TcpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    // Earlier attempts are closed and forgotten first, so a repeated start begins from a fresh
    // address list and attempt list.
    m_Loop = loop;
    m_AddressList.clear();
    for (auto& attempt : m_Attempts) {
        CloseHandle(attempt->socket);
    }
    m_Attempts.clear();
    m_NextAttemptIndex = 0;

    // A channel without an address (one that will receive an accepted socket) gets a single
    // placeholder entry, so that one attempt exists to create its handle; otherwise the host is
    // resolved into stream addresses.
    if (HasNoAddress()) {
        m_AddressList.push_front(sockaddr_storage{});
    } else if (const int status = fillAddrInfo(SOCK_STREAM, m_AddressList); status < 0) {
        KLOG_ERROR("tcp: fillAddrInfo error: {} ({} - {})", uv_strerror(status), uv_err_name(status), status);
        stop();
        return false;
    }
    if (m_AddressList.empty()) {
        KLOG_ERROR("tcp: no addresses available to connect");
        stop();
        return false;
    }

    // Starting is set before the first attempt because StartNextAttempt can already fail
    // synchronously, call OnConnectFailure and stop; true is still returned then, and any later
    // failure is reported only through OnConnectFailure.
    setState(m_State, State::Starting);
    m_Connected = false;
    for (const sockaddr_storage& address : m_AddressList) {
        auto attempt = std::make_unique<ConnectAttempt>();
        attempt->address = address;
        m_Attempts.push_back(std::move(attempt));
    }
    KLOG_INFO("tcp: {} starting Happy Eyeballs with {} addresses", GetName(), m_Attempts.size());
    StartNextAttempt();
    return true;
}

// True also for an empty list. An attempt counts once it has failed, been abandoned or the winner
// has been chosen.
bool TcpIOChannel::AllAttemptsFinished() const {
    return std::all_of(m_Attempts.begin(), m_Attempts.end(),
                       [](const auto& attempt) { return attempt->finished; });
}

// The timer is created on first use and reused. Being one-shot (repeat 0), each arm schedules one
// further attempt kAttemptDelayMs later, and re-arming a running timer restarts its countdown.
void TcpIOChannel::ArmAttemptTimer() {
    if (m_AttemptTimer == nullptr) {
        auto* timer = NewHandle<uv_timer_t>();
        if (const int status = uv_timer_init(m_Loop, timer); status != 0) {
            KLOG_ERROR("tcp: uv_timer_init error: {} ({})", status, uv_strerror(status));
            // The handle never became part of the loop, so it is freed directly instead of going
            // through CloseHandle.
            std::free(timer);
            return;
        }
        m_AttemptTimer = timer;
    }
    // data is set on every arm so that OnAttemptTimer can find the channel.
    m_AttemptTimer->data = this;
    if (const int status = uv_timer_start(m_AttemptTimer, &TcpIOChannel::OnAttemptTimer, kAttemptDelayMs, 0);
        status != 0) {
        KLOG_ERROR("tcp: uv_timer_start error: {} ({})", status, uv_strerror(status));
    }
}

// Fires while earlier attempts may still be pending, so attempts overlap. With three addresses
// whose connects hang, sockets open at 0, 250 and 500 ms.
void TcpIOChannel::OnAttemptTimer(uv_timer_t* timer) {
    auto* self = static_cast<TcpIOChannel*>(timer->data);
    if (self != nullptr) {
        self->StartNextAttempt();
    }
}

// Starts at most one connect per call. A connect that was issued advances the index and, when
// addresses remain, arms the timer for the next one. A synchronous failure marks the attempt
// finished; if CanFallbackToNextIpAddress accepts the status, the next address is tried in this
// same call with no report or delay, otherwise the failure is reported and the next address waits
// for the timer.
void TcpIOChannel::StartNextAttempt() {
    while (m_NextAttemptIndex < m_Attempts.size()) {
        const std::size_t index = m_NextAttemptIndex;
        const int status = CreateAndConnectSocket(index);
        if (status >= 0) {
            ++m_NextAttemptIndex;
            if (m_NextAttemptIndex < m_Attempts.size()) {
                ArmAttemptTimer();
            }
            return;
        }
        ConnectAttempt& attempt = *m_Attempts[index];
        CloseHandle(attempt.socket);
        attempt.socket = nullptr;
        attempt.finished = true;
        ++m_NextAttemptIndex;
        if (CanFallbackToNextIpAddress(status, attempt.address)) {
            // This address cannot work here at all: go on at once.
            if (m_NextAttemptIndex < m_Attempts.size()) {
                continue;
            }
            // The last address failed at once. The channel gives up only when no earlier attempt
            // is still pending; otherwise their completions decide.
            if (AllAttemptsFinished()) {
                OnConnectFailure(status);
                stop();
            }
            return;
        }
        // Example: with addresses A and B, if A's connect fails at once with a status the fallback
        // rule rejects, A is reported and finished, B is unstarted so not all attempts are
        // finished, and B starts 250 ms later.
        ReportConnectFailure(status, attempt.address);
        if (AllAttemptsFinished()) {
            OnConnectFailure(status);
            stop();
            return;
        }
        if (m_NextAttemptIndex < m_Attempts.size()) {
            ArmAttemptTimer();
        }
        return;
    }
}

// Applies the five options in order and stops at the first one that fails, then falls back to
// uv_tcp_keepalive with the idle time alone. With these constants a silent peer is probed after 5
// s, then twice 2 s apart, about 5 + 2 × 2 = 9 s in all, which matches the 9000 ms user timeout
// for unacknowledged data.
int TcpIOChannel::SetupKeepAlive(uv_tcp_t* socket) {
    uv_os_fd_t fd = -1;
    bool configured = false;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(socket), &fd) != 0) {
        KLOG_ERROR("Failed to retrieve socket");
    } else {
        struct Option {
            int level;
            int name;
            int value;
            const char* error;
        };
        const Option options[] = {
            {SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE) failed {} {}"},
            {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds, "setsockopt(TCP_KEEPALIVE) failed {} {}"},
            {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbeCount, "setsockopt(TCP_KEEPCNT) failed {} {}"},
            {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds, "setsockopt(TCP_KEEPINTVL) failed {} {}"},
            {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs),
             "setsockopt(TCP_USER_TIMEOUT/TCP_RXT_CONNDROPTIME)) failed {} {}"},
        };
        configured = true;
        for (const Option& option : options) {
            if (setsockopt(fd, option.level, option.name, &option.value, sizeof(option.value)) != 0) {
                const int error = errno;
                // Each option carries its own message, used as a run-time format string, which is
                // why fmt::runtime is needed.
                KLOG_ERROR(fmt::runtime(option.error), error, std::strerror(error));
                configured = false;
                break;
            }
        }
    }
    if (configured) {
        return 0;
    }
    KLOG_ERROR("Failed to setup keep-alive, use default method");
    if (const int status = uv_tcp_keepalive(socket, 1, kKeepAliveIdleSeconds); status != 0) {
        KLOG_ERROR("tcp: uv_tcp_keepalive error: ({}:{})", uv_err_name(status), uv_strerror(status));
        return status;
    }
    return 0;
}

// Creates the attempt's socket in the address's family and starts its connect, returning 0 or a
// negative libuv status. The socket is stored in the attempt before options are set, so on any
// later failure StartNextAttempt closes it.
int TcpIOChannel::CreateAndConnectSocket(std::size_t index) {
    if (index >= m_Attempts.size()) {
        return -1;
    }
    ConnectAttempt& attempt = *m_Attempts[index];
    const bool service = HasNoAddress();
    if (service) {
        KLOG_INFO("tcp: {} creating service socket", GetName());
    } else {
        KLOG_INFO("tcp: {} [attempt {}] creating socket and connecting to {}:{}", GetName(), index,
                  AddressToString(attempt.address), AddressPort(attempt.address));
    }

    auto* socket = NewHandle<uv_tcp_t>();
    if (const int status = uv_tcp_init_ex(m_Loop, socket, attempt.address.ss_family); status != 0) {
        KLOG_ERROR("tcp: uv_tcp_init error: ({}:{})", uv_err_name(status), uv_strerror(status));
        std::free(socket);
        return status;
    }
    attempt.socket = socket;

    // A service channel has nothing to connect. The fresh handle is taken at once as the winning
    // connection, but OnAttemptConnected skips OnConnectCallback, which leaves reading to
    // OnAccepted.
    if (service) {
        OnAttemptConnected(index, 0);
        return 0;
    }
    if (const int status = SetupKeepAlive(socket); status != 0) {
        return status;
    }
    if (const int status = uv_tcp_nodelay(socket, 1); status != 0) {
        KLOG_ERROR("tcp: uv_tcp_nodelay error: ({}:{})", uv_err_name(status), uv_strerror(status));
        return status;
    }

    // From here the request and its context belong to the pending connect and OnConnect frees
    // both; the failure branch below frees them itself because no callback will come.
    auto* request = new uv_connect_t{};
    request->data = new ConnectRequestContext{weak_from_this(), index};
    if (const int status = uv_tcp_connect(
            request, socket, reinterpret_cast<const sockaddr*>(&attempt.address), &TcpIOChannel::OnConnect);
        status != 0) {
        delete static_cast<ConnectRequestContext*>(request->data);
        delete request;
        KLOG_ERROR("tcp: uv_tcp_connect error: {} ({}) (chan: {})", status, uv_strerror(status),
                   ChannelTypeName(*this));
        return status;
    }
    attempt.request = request;
    return 0;
}

void TcpIOChannel::OnConnect(uv_connect_t* request, int status) {
    // Ownership of the request and its context is taken first, so both are freed on every return
    // path.
    std::unique_ptr<uv_connect_t> owned(request);
    std::unique_ptr<ConnectRequestContext> context(static_cast<ConnectRequestContext*>(request->data));
    if (!context) {
        KLOG_ERROR("tcp: connect callback missing data, something went wrong with the callback data");
        CloseHandle(request->handle);
        return;
    }
    const std::shared_ptr<Channel> channel = context->channel.lock();
    // dynamic_cast is needed because the weak reference is held as the Channel base.
    auto* self = dynamic_cast<TcpIOChannel*>(channel.get());
    if (self == nullptr) {
        // A channel destroyed while its attempts were pending; their sockets
        // were closed with it, which completes the request as cancelled.
        if (status != UV_ECANCELED) {
            KLOG_ERROR(
                "tcp: connect callback channel is not TcpIOChannel, something went wrong with the callback "
                "data");
        }
        CloseHandle(request->handle);
        return;
    }
    self->OnAttemptConnected(context->index, status);
}

void TcpIOChannel::OnAttemptConnected(std::size_t index, int status) {
    // Late completions are dropped: an index past the end, because the list was cleared, or an
    // attempt already finished, because another attempt won.
    if (index >= m_Attempts.size() || m_Attempts[index]->finished) {
        return;
    }
    ConnectAttempt& attempt = *m_Attempts[index];
    if (status < 0) {
        // A cancelled completion follows a deliberate close of the socket, so it is neither
        // reported nor counted as a failure.
        if (status == UV_ECANCELED) {
            return;
        }
        KLOG_ERROR("tcp: [attempt {}] failed to connect to {}: {}, {}: {}", index,
                   AddressToString(attempt.address), status, uv_err_name(status), uv_strerror(status));
        ReportConnectFailure(status, attempt.address);
        attempt.finished = true;
        attempt.request = nullptr;
        CloseHandle(attempt.socket);
        attempt.socket = nullptr;
        // The channel gives up only when no other attempt is pending or unstarted;
        // OnConnectFailure receives this last status.
        if (AllAttemptsFinished()) {
            KLOG_ERROR("tcp: {} all connection attempts failed", GetName());
            OnConnectFailure(status);
            stop();
        }
        return;
    }

    KLOG_INFO("tcp: {} [attempt {}] connected successfully to {}", GetName(), index,
              AddressToString(attempt.address));
    // Stopping the timer keeps further addresses from being tried once one has connected.
    if (m_AttemptTimer != nullptr) {
        uv_timer_stop(m_AttemptTimer);
    }
    for (std::size_t i = 0; i < m_Attempts.size(); ++i) {
        ConnectAttempt& other = *m_Attempts[i];
        if (i != index && !other.finished) {
            // Its pending connect completes as cancelled and is ignored.
            CloseHandle(other.socket);
            other.socket = nullptr;
            other.request = nullptr;
        }
        // Every attempt, the winner included, is marked finished so that any later completion for
        // it is ignored.
        other.finished = true;
    }
    // The socket moves out of the attempt so that CancelAttempts and the destructor's attempt loop
    // leave the live connection open; data lets OnAlloc and OnRead find the channel.
    m_ClientUvTcp = attempt.socket;
    attempt.socket = nullptr;
    attempt.request = nullptr;
    m_ClientUvTcp->data = this;
    if (!HasNoAddress()) {
        OnConnectCallback(0);
    }
}

void TcpIOChannel::OnAccepted() {
    if (m_Connected || m_ClientUvTcp == nullptr) {
        return;
    }
    OnConnectCallback(0);
}

// m_Connected is set before reading starts. A failure to start reading is reported as a connect
// failure with that status, and the channel is stopped.
void TcpIOChannel::OnConnectCallback(int status) {
    if (status < 0) {
        if (status != UV_ECANCELED) {
            OnConnectFailure(status);
            stop();
        }
        return;
    }
    m_Connected = true;
    if (const int result = uv_read_start(reinterpret_cast<uv_stream_t*>(m_ClientUvTcp),
                                         &TcpIOChannel::OnAlloc, &TcpIOChannel::OnRead);
        result != 0) {
        KLOG_ERROR("tcp: uv_read_start(m_ClientUvTcp, alloc_cb, recv_cb) error: {} ({}:{}) (chan: {})",
                   result, uv_err_name(result), uv_strerror(result), ChannelTypeName(*this));
        OnConnectFailure(result);
        stop();
        return;
    }
    OnConnectSuccess();
    // OnConnectSuccess may have given up on the connection already.
    if (m_State.load() == State::Starting) {
        setState(m_State, State::Running);
    }
}

// Does nothing unless an event report callback is installed. The payload names the failing address
// and port together with the libuv status, its name and its message.
void TcpIOChannel::ReportConnectFailure(int status, const sockaddr_storage& address) {
    if (!Defines::EventReportCallback) {
        return;
    }
    nlohmann::json payload = {
        {"class", ChannelTypeName(*this)}, {"error", status},
        {"name", uv_err_name(status)},     {"msg", uv_strerror(status)},
        {"ip", AddressToString(address)},  {"port", static_cast<unsigned>(AddressPort(address))},
    };
    Defines::EventReportCallback("TCP_FAILED_TO_CONNECT", payload);
}

// A handle with no channel gets an empty buffer, which libuv reports to the read callback as
// UV_ENOBUFS.
void TcpIOChannel::OnAlloc(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer) {
    auto* self = static_cast<TcpIOChannel*>(handle->data);
    if (self == nullptr) {
        *buffer = uv_buf_init(nullptr, 0);
        return;
    }
    self->AllocReadBuffer(buffer, suggestedSize);
}

// Negative counts, end of stream included, and a count larger than the supplied buffer go to
// OnReceiveError. Zero means nothing was read this time and is ignored.
void TcpIOChannel::OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) {
    auto* self = static_cast<TcpIOChannel*>(stream->data);
    if (self == nullptr) {
        return;
    }
    if (count < 0 || static_cast<std::size_t>(count) > buffer->len) {
        self->OnReceiveError(static_cast<std::int32_t>(count));
    } else if (count > 0) {
        self->OnDataReceived(reinterpret_cast<std::uint8_t*>(buffer->base), static_cast<std::size_t>(count));
    }
}

// Closing each pending socket completes its connect as cancelled. Because the list is then
// cleared, those completions find their index out of range in OnAttemptConnected.
void TcpIOChannel::CancelAttempts() {
    if (m_AttemptTimer != nullptr) {
        uv_timer_stop(m_AttemptTimer);
        CloseHandle(m_AttemptTimer);
        m_AttemptTimer = nullptr;
    }
    for (auto& attempt : m_Attempts) {
        CloseHandle(attempt->socket);
    }
    m_Attempts.clear();
    m_NextAttemptIndex = 0;
}

// m_Connected drops first, so IsConnected is false even when there is no handle left; reading is
// stopped before the handle is closed.
void TcpIOChannel::StopTcpClient() {
    m_Connected = false;
    if (m_ClientUvTcp == nullptr) {
        return;
    }
    if (IsActive(m_ClientUvTcp)) {
        if (const int status = uv_read_stop(reinterpret_cast<uv_stream_t*>(m_ClientUvTcp)); status != 0) {
            KLOG_ERROR("tcp: uv_read_stop(m_ClientUvTcp) error: {} ({})", status, uv_strerror(status));
            return;
        }
    }
    CloseHandle(m_ClientUvTcp);
    m_ClientUvTcp = nullptr;
}

// A call made while stopping or already stopped logs and returns true, and that includes a stop
// before any start. Otherwise attempts are cancelled before the client socket is closed, and
// Stopped is set last.
bool TcpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("TcpIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("TcpIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    CancelAttempts();
    StopTcpClient();
    setState(m_State, State::Stopped);
    return true;
}

// Owns and frees the WriteRequest, and with it the bytes, once libuv is done with them. Cancelled
// writes come from closing the socket while writes are still queued and are not logged.
void TcpIOChannel::OnWrite(uv_write_t* request, int status) {
    std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(request->data));
    if (status < 0 && status != UV_ECANCELED) {
        KLOG_ERROR("uv_write callback failure: {} (errno={})", status, uv_strerror(status));
    }
}

// The test is written as length <= max - queued so that it cannot overflow. Example: with
// 33,554,000 bytes queued, 432 more fit under the 33,554,432-byte limit, so a 500-byte write is
// refused, counted and reported through OnWriteQueueFull.
bool TcpIOChannel::QueueHasRoomFor(std::size_t length) {
    const std::size_t queued = uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(m_ClientUvTcp));
    if (queued <= kMaxQueuedWriteBytes && length <= kMaxQueuedWriteBytes - queued) {
        return true;
    }
    const auto writes = ++m_RefusedWrites;
    m_RefusedWriteBytes += length;
    std::uint64_t suppressed = 0;
    // Only the log line is throttled; the counters are updated on every refusal.
    if (m_RefusedWriteLog.Allow(suppressed)) {
        KLOG_ERROR("tcp: write of {} bytes refused, {} bytes already queued for the peer ({} refused in all) "
                   "(chan: {})",
                   length, queued, writes, ChannelTypeName(*this));
    }
    OnWriteQueueFull(queued, length);
    return false;
}

// data points at the whole WriteRequest so that OnWrite can recover and free it. When uv_write
// fails, the unique_ptr still owns the request and frees it on return.
bool TcpIOChannel::StartWrite(std::unique_ptr<WriteRequest> request) {
    request->request.data = request.get();
    const int status =
        uv_write(&request->request, reinterpret_cast<uv_stream_t*>(m_ClientUvTcp), request->buffers.data(),
                 static_cast<unsigned>(request->buffers.size()), &TcpIOChannel::OnWrite);
    if (status != 0) {
        KLOG_ERROR("uv_write failure: {} (uv_errno={}) (chan: {})", status, uv_strerror(status),
                   ChannelTypeName(*this));
        return false;
    }
    request.release();  // freed by OnWrite
    return true;
}

// The bytes are copied, so the caller's buffer may be reused as soon as this returns.
bool TcpIOChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    if (m_ClientUvTcp == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    if (!QueueHasRoomFor(length)) {
        return false;
    }
    auto request = std::make_unique<WriteRequest>();
    request->bytes.assign(data, data + length);
    request->buffers.push_back(KestroUv::MakeBuffer(request->bytes.data(), request->bytes.size()));
    return StartWrite(std::move(request));
}

bool TcpIOChannel::SendVector(std::vector<std::vector<std::uint8_t>>&& buffers) {
    if (m_ClientUvTcp == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    std::size_t total = 0;
    for (const auto& vector : buffers) {
        total += vector.size();
    }
    // The total of all vectors is checked before anything is moved, so a refused list stays with
    // the caller untouched.
    if (!QueueHasRoomFor(total)) {
        return false;
    }
    auto request = std::make_unique<WriteRequest>();
    request->vectors = std::move(buffers);
    for (const auto& vector : request->vectors) {
        request->buffers.push_back(KestroUv::MakeBuffer(vector.data(), vector.size()));
    }
    return StartWrite(std::move(request));
}

// An empty write succeeds without touching the socket. EAGAIN or an error returns false with
// nothing written. A partial write copies the untaken remainder, through CopyAfter, into one
// queued write.
bool TcpIOChannel::TryWriteBuffers(const uv_buf_t* buffers, unsigned count, std::size_t total) {
    if (total == 0) {
        return true;
    }
    const int written = uv_try_write(reinterpret_cast<uv_stream_t*>(m_ClientUvTcp), buffers, count);
    if (written == UV_EAGAIN) {
        KLOG_WARN("uv_try_write: EAGAIN");
        return false;
    }
    if (written < 0) {
        KLOG_ERROR("uv_try_write failure: {} ({}:{}) (chan: {})", written, uv_err_name(written),
                   uv_strerror(written), ChannelTypeName(*this));
        return false;
    }
    if (static_cast<std::size_t>(written) < total) {
        // The peer reads the stream as records: cutting one here would
        // desynchronise it for good, so the rest goes out behind it.
        KLOG_INFO("tcp: uv_try_write took {} of {} bytes, the rest is queued (chan: {})", written, total,
                  ChannelTypeName(*this));
        auto request = std::make_unique<WriteRequest>();
        request->bytes = CopyAfter(buffers, count, static_cast<std::size_t>(written));
        request->buffers.push_back(KestroUv::MakeBuffer(request->bytes.data(), request->bytes.size()));
        return StartWrite(std::move(request));
    }
    return true;
}

bool TcpIOChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    if (m_ClientUvTcp == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    const uv_buf_t buffer = KestroUv::MakeBuffer(data, static_cast<std::size_t>(length));
    return TryWriteBuffers(&buffer, 1, static_cast<std::size_t>(length));
}

bool TcpIOChannel::TrySendVector(const std::vector<std::vector<std::uint8_t>>& buffers) {
    if (m_ClientUvTcp == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    std::size_t total = 0;
    // total receives the byte count of all vectors, which TryWriteBuffers compares with what the
    // socket takes.
    const std::vector<uv_buf_t> descriptors = KestroUv::MakeBuffers(buffers, total);
    return TryWriteBuffers(descriptors.data(), static_cast<unsigned>(descriptors.size()), total);
}

bool TcpIOChannel::WriteNowOrQueue(const std::vector<std::vector<std::uint8_t>>& buffers) {
    // Example: records of 10, 20 and 5 bytes become one 35-byte buffer, which is written or queued
    // as a unit.
    std::vector<std::uint8_t> joined;
    joined.reserve(std::accumulate(buffers.begin(), buffers.end(), std::size_t{0},
                                   [](std::size_t sum, const auto& buffer) { return sum + buffer.size(); }));
    for (const auto& buffer : buffers) {
        joined.insert(joined.end(), buffer.begin(), buffer.end());
    }
    return WriteNowOrQueue(joined.data(), joined.size());
}

bool TcpIOChannel::WriteNowOrQueue(const std::uint8_t* data, std::size_t length) {
    if (m_ClientUvTcp == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    if (length == 0) {
        return true;
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(m_ClientUvTcp);
    std::size_t written = 0;
    // Checked before anything is written, so a refused record is refused whole.
    if (uv_stream_get_write_queue_size(stream) != 0 && !QueueHasRoomFor(length)) {
        return false;
    }
    // A direct write is tried only when nothing is queued, because writing past queued bytes would
    // put these bytes ahead of them and reorder the stream. When writes are queued, everything
    // goes in behind them.
    if (uv_stream_get_write_queue_size(stream) == 0) {
        const uv_buf_t buffer = KestroUv::MakeBuffer(data, length);
        const int result = uv_try_write(stream, &buffer, 1);
        if (result < 0 && result != UV_EAGAIN) {
            KLOG_ERROR("uv_try_write failure: {} ({}:{}) (chan: {})", result, uv_err_name(result),
                       uv_strerror(result), ChannelTypeName(*this));
            return false;
        }
        // EAGAIN counts as nothing taken.
        written = result > 0 ? static_cast<std::size_t>(result) : 0;
    }
    if (written == length) {
        return true;
    }
    // Example: if uv_try_write takes 600 of 1000 bytes, the last 400 are copied and queued; on
    // EAGAIN all 1000 are copied and queued.
    auto request = std::make_unique<WriteRequest>();
    request->bytes.assign(data + written, data + length);
    request->buffers.push_back(KestroUv::MakeBuffer(request->bytes.data(), request->bytes.size()));
    return StartWrite(std::move(request));
}
