/*
 * Runs one connected UDP socket on a libuv loop. start resolves the host and tries each address in
 * turn until a socket initialises, gets both socket buffers sized, connects and starts receiving;
 * stop disconnects and closes the handle. Datagrams arrive through OnAlloc and OnReceive, either
 * one per receive into a buffer from AllocReadBuffer or, in batched mode, many per system call
 * into the shared m_BatchSlab, from which DeliverFromSlab copies each one out. Sends either queue
 * a heap SendRequest that OnSend frees, or go out at once through uv_udp_try_send, where anything
 * short of the whole datagram counts as failure. m_UvUdpClient is null whenever no socket is held,
 * and every send and receive path checks it or the handle's data.
 */
#include "network/udp_io_channel.h"
#include "core/engine_thread_check.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

#include <memory>
#include <utility>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

// One asynchronous datagram: the request, its bytes and their descriptors.
struct UdpIOChannel::SendRequest {
    // libuv's request; its data field points back at the enclosing SendRequest so OnSend can
    // recover and free the whole object.
    uv_udp_send_t request{};
    // Copy made by Send; the single entry of buffers points into it, so it must live until OnSend
    // runs.
    std::vector<std::uint8_t> bytes;
    // Moved in by SendVector; each inner vector gets one entry in buffers that points into its
    // storage.
    std::vector<std::vector<std::uint8_t>> vectors;
    // Descriptors passed to uv_udp_send; they only point at bytes held by bytes or vectors and own
    // nothing.
    std::vector<uv_buf_t> buffers;
};

// Only stores the arguments; no socket exists until start.
UdpIOChannel::UdpIOChannel(std::string name, std::string host, std::uint16_t port,
                           std::set<std::int32_t> allowedFamilies)
    : NetworkIOChannel(std::move(name), std::move(host), port, std::move(allowedFamilies)) {}

// CloseHandle clears the handle's data before closing, so any receive callback still pending finds
// no owner and returns.
UdpIOChannel::~UdpIOChannel() {
    CloseHandle(m_UvUdpClient);
}

// The call dispatches virtually, so a derived class's own getChannelState decides, not only this
// class's m_State.
bool UdpIOChannel::IsConnected() {
    return static_cast<Channel&>(*this).getChannelState() == State::Running;
}

// False when no socket is held; otherwise whatever libuv reports as active, for example while
// receiving.
bool UdpIOChannel::isRunning() {
    return IsActive(m_UvUdpClient);
}

Channel::State UdpIOChannel::getChannelState() {
    return m_State.load();
}

// Default for derived classes whose buffers from AllocReadBuffer need no return.
void UdpIOChannel::ReleaseReadBuffer(std::uint8_t*) {}

int UdpIOChannel::GrantedSocketBufferSize(int readBack) {
#ifdef __linux__
    // Linux books twice the size it grants (for its own overhead) and reports
    // the booked size: a buffer capped at 600 KB reads back as 1.2 MB.
    return readBack / 2;
#else
    return readBack;
#endif
}

// Returns false only when the set call itself fails with a status other than UV_ENOBUFS; a smaller
// grant is merely logged at INFO.
bool UdpIOChannel::SetSocketBufferSize(bool send) {
    // libuv sets the size when value is non-zero, and reads the current size back when value is 0.
    int value = kSocketBufferSize;
    auto* handle = reinterpret_cast<uv_handle_t*>(m_UvUdpClient);
    int status = send ? uv_send_buffer_size(handle, &value) : uv_recv_buffer_size(handle, &value);
    if (status != 0 && status != UV_ENOBUFS) {
        if (send) {
            KLOG_ERROR("udp: uv_send_buffer_size(m_UvUdpClient, {}) error: {} ({})", kSocketBufferSize,
                       status, uv_strerror(status));
        } else {
            KLOG_ERROR("udp: uv_recv_buffer_size(m_UvUdpClient, {}) error: {} ({})", kSocketBufferSize,
                       status, uv_strerror(status));
        }
        return false;
    }
    // Linux caps the size at the system maximum without an error, so what
    // counts is the size read back.
    int kept = 0;
    // kept starts at 0, so this same call now reads the size back instead of setting it.
    status = send ? uv_send_buffer_size(handle, &kept) : uv_recv_buffer_size(handle, &kept);
    // A full grant on Linux reads back as 2097152 and halves to 1048576, equal to
    // kSocketBufferSize, so nothing is logged.
    kept = GrantedSocketBufferSize(kept);
    // A failed read-back is passed over silently and the method still returns true.
    if (status == 0 && kept < kSocketBufferSize) {
        if (send) {
            KLOG_INFO("udp: could not set whole send buffer size, set: {}", kept);
        } else {
            KLOG_INFO("udp: could not set whole receive buffer size, set: {}", kept);
        }
    }
    return true;
}

// Returns true with the state Running once one address yields a connected, receiving socket; each
// failure path goes through stop, so the state ends Stopped.
bool UdpIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    SocketAddressList addresses;
    // An empty address list counts as a failure just like a resolution error.
    if (fillAddrInfo(SOCK_DGRAM, addresses) < 0 || addresses.empty()) {
        KLOG_ERROR("udp: failed to fill addrinfo");
        stop();
        return false;
    }
    for (const sockaddr_storage& address : addresses) {
        KLOG_INFO("upd: {} creating socket and connecting to {}:{}", GetName(), AddressToString(address),
                  AddressPort(address));
        auto* socket = NewHandle<uv_udp_t>();
        // libuv takes the address family in the low bits of the flags. UV_UDP_RECVMMSG is added
        // only if EnableBatchedReceive ran before this start.
        const unsigned flags = address.ss_family | (m_BatchedMaxDatagram != 0 ? static_cast<unsigned>(UV_UDP_RECVMMSG) : 0u);
        if (const int status = uv_udp_init_ex(loop, socket, flags); status != 0) {
            // The handle was never initialised, so it is freed directly rather than through
            // CloseHandle.
            std::free(socket);
            // When CanFallbackToNextIpAddress accepts the status, the next address is tried;
            // otherwise the whole start fails.
            if (CanFallbackToNextIpAddress(status, address)) {
                continue;
            }
            KLOG_ERROR("udp: uv_udp_init(m_UvUdpClient) error: ({}:{})", uv_err_name(status),
                       uv_strerror(status));
            stop();
            return false;
        }
        // Stored before the buffer sizes are set because SetSocketBufferSize works on
        // m_UvUdpClient, and so stop can close it on any later failure.
        m_UvUdpClient = socket;
        // OnAlloc and OnReceive find the channel through this pointer.
        socket->data = this;
        if (!SetSocketBufferSize(true) || !SetSocketBufferSize(false)) {
            stop();
            return false;
        }
        if (const int status = uv_udp_connect(socket, reinterpret_cast<const sockaddr*>(&address));
            status != 0) {
            if (CanFallbackToNextIpAddress(status, address)) {
                // This handle was initialised, so it goes through CloseHandle, and the pointer is
                // cleared so stop never sees a handle that is already closing.
                CloseHandle(socket);
                m_UvUdpClient = nullptr;
                continue;
            }
            KLOG_ERROR("udp: uv_udp_connect(m_UvUdpClient) error: {} ({})", status, uv_strerror(status));
            stop();
            return false;
        }
        if (const int status = uv_udp_recv_start(socket, &UdpIOChannel::OnAlloc, &UdpIOChannel::OnReceive);
            status != 0) {
            KLOG_ERROR("udp: uv_udp_recv_start(m_UvUdpClient) error: {} ({})", status, uv_strerror(status));
            stop();
            return false;
        }
        setState(m_State, State::Running);
        return true;
    }
    // Reached when every address fell back to the next one.
    stop();
    return false;
}

// Calling it again while Stopping or Stopped returns true and does nothing.
bool UdpIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("UdpIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("UdpIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (m_UvUdpClient != nullptr) {
        if (!KestroUv::IsClosing(m_UvUdpClient)) {
            // A null address disconnects the socket in libuv; UV_ENOTCONN means there was no
            // connection to drop and is not logged.
            if (const int status = uv_udp_connect(m_UvUdpClient, nullptr);
                status != 0 && status != UV_ENOTCONN) {
                KLOG_ERROR("udp: uv_udp_connect(m_UvUdpClient) error: {} ({})", status, uv_strerror(status));
            }
        }
        // Receiving is stopped only on an active handle.
        if (IsActive(m_UvUdpClient)) {
            if (const int status = uv_udp_recv_stop(m_UvUdpClient); status != 0) {
                KLOG_ERROR("udp: uv_udp_recv_stop(m_UvUdpClient) error: {} ({})", status,
                           uv_strerror(status));
                return false;
            }
        }
        // The close callback frees the memory, so the pointer is dropped now and later sends see a
        // stopped channel.
        CloseHandle(m_UvUdpClient);
        m_UvUdpClient = nullptr;
    }
    setState(m_State, State::Stopped);
    return true;
}

void UdpIOChannel::EnableBatchedReceive(std::size_t maxDatagramSize) {
    // Clamped to at least 1 because 0 is the value that means unbatched; a request for 0 still
    // turns batching on.
    m_BatchedMaxDatagram = std::max<std::size_t>(maxDatagramSize, 1);
}

// libuv asks for a buffer before each receive. With no owner left, an empty buffer is handed back
// and no memory is allocated.
void UdpIOChannel::OnAlloc(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer) {
    auto* self = static_cast<UdpIOChannel*>(handle->data);
    if (self == nullptr) {
        *buffer = uv_buf_init(nullptr, 0);
        return;
    }
    if (self->m_BatchedMaxDatagram != 0) {
        // One slot of the largest datagram the system can hand over per
        // datagram of the batch (libuv cuts the slab into such slots).
        if (self->m_BatchSlab.empty()) {
            // Sized once, at the first batched allocation: a suggestedSize of 65536 gives 16 ×
            // 65536 = 1048576 bytes. Later calls reuse the slab whatever size they suggest.
            self->m_BatchSlab.resize(kBatchDatagrams * suggestedSize);
        }
        *buffer = uv_buf_init(reinterpret_cast<char*>(self->m_BatchSlab.data()),
                              static_cast<unsigned>(self->m_BatchSlab.size()));
        return;
    }
    // Unbatched: the derived class supplies one buffer per datagram.
    self->AllocReadBuffer(buffer, suggestedSize);
}

void UdpIOChannel::DeliverFromSlab(const std::uint8_t* data, std::size_t count, unsigned flags) {
    // A datagram cut short by libuv, or longer than the size given to EnableBatchedReceive, is
    // dropped and reported as truncated.
    if ((flags & UV_UDP_PARTIAL) != 0 || count > m_BatchedMaxDatagram) {
        OnReceiveError(kUdpTruncatedDatagram);
        return;
    }
    uv_buf_t own = uv_buf_init(nullptr, 0);
    // Asks for exactly the datagram's size, so a 300-byte datagram asks for 300 bytes.
    AllocReadBuffer(&own, count);
    auto* target = reinterpret_cast<std::uint8_t*>(own.base);
    // A null buffer or one shorter than count cannot hold the copy; a non-null one is handed back
    // before the error is reported.
    if (target == nullptr || own.len < count) {
        if (target != nullptr) {
            ReleaseReadBuffer(target);
        }
        OnReceiveError(kUdpTruncatedDatagram);
        return;
    }
    std::memcpy(target, data, count);
    // From here on the receiver owns target; the slab region can be overwritten by the next batch.
    OnDataReceived(target, count);
}

// libuv calls this once per datagram, error or empty read.
void UdpIOChannel::OnReceive(uv_udp_t* handle, ssize_t count, const uv_buf_t* buffer, const sockaddr* sender,
                             unsigned flags) {
    auto* self = static_cast<UdpIOChannel*>(handle->data);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer->base);
    if (self == nullptr || bytes == nullptr) {
        return;
    }
    if (self->m_BatchedMaxDatagram != 0) {
        // The slab stays the transport's: only datagrams are handed on. The
        // closing call of a batch (UV_UDP_MMSG_FREE) carries none.
        if ((flags & UV_UDP_MMSG_FREE) != 0 || count == 0 || (count > 0 && sender == nullptr)) {
            return;
        }
        // A negative count is a libuv error code and goes on unchanged.
        if (count < 0) {
            self->OnReceiveError(static_cast<std::int32_t>(count));
            return;
        }
        self->DeliverFromSlab(bytes, static_cast<std::size_t>(count), flags);
        return;
    }
    // A zero count, or a positive one without a sender, carries no datagram; the buffer goes back
    // through ReleaseReadBuffer.
    if (count == 0 || (count > 0 && sender == nullptr)) {
        self->ReleaseReadBuffer(bytes);
        return;
    }
    // A count larger than buffer->len is reported through OnReceiveError with that positive count
    // as the status.
    if (count < 0 || static_cast<std::size_t>(count) > buffer->len) {
        self->OnReceiveError(static_cast<std::int32_t>(count));
        self->ReleaseReadBuffer(bytes);
        return;
    }
    if ((flags & UV_UDP_PARTIAL) != 0) {
        self->OnReceiveError(kUdpTruncatedDatagram);
        self->ReleaseReadBuffer(bytes);
        return;
    }
    // Only on this path does the buffer's ownership pass to the receiver.
    self->OnDataReceived(bytes, static_cast<std::size_t>(count));
}

void UdpIOChannel::OnSend(uv_udp_send_t* request, int status) {
    // The unique_ptr takes ownership of the SendRequest, so it is freed on every status.
    std::unique_ptr<SendRequest> owned(static_cast<SendRequest*>(request->data));
    // UV_ECANCELED is what libuv gives sends still pending when the handle closes; it is not
    // logged.
    if (status < 0 && status != UV_ECANCELED) {
        KLOG_ERROR("udp: uv_udp_send callback failure: {} ({})", status, uv_strerror(status));
    }
}

bool UdpIOChannel::StartSend(SendRequest* raw) {
    std::unique_ptr<SendRequest> request(raw);
    // OnSend recovers the SendRequest only through this field, so it must be set before the send
    // starts.
    request->request.data = raw;
    // A null address sends to the peer the socket is connected to.
    const int status =
        uv_udp_send(&request->request, m_UvUdpClient, request->buffers.data(),
                    static_cast<unsigned>(request->buffers.size()), nullptr, &UdpIOChannel::OnSend);
    // On failure OnSend is never called, and the unique_ptr frees the request when this method
    // returns.
    if (status != 0) {
        KLOG_ERROR("udp: uv_udp_send error: {} ({}) (chan: {})", status, uv_strerror(status),
                   ChannelTypeName(*this));
        return false;
    }
    request.release();  // freed by OnSend
    return true;
}

bool UdpIOChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    if (m_UvUdpClient == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    auto* request = new SendRequest();
    // The bytes are copied, so the caller's data may be reused as soon as Send returns.
    request->bytes.assign(data, data + length);
    request->buffers.push_back(KestroUv::MakeBuffer(request->bytes.data(), request->bytes.size()));
    return StartSend(request);
}

bool UdpIOChannel::SendVector(std::vector<std::vector<std::uint8_t>>&& buffers) {
    if (m_UvUdpClient == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    auto* request = new SendRequest();
    // Moving keeps each inner vector's storage in place, so the descriptors made below stay valid
    // until OnSend frees the request.
    request->vectors = std::move(buffers);
    for (const auto& vector : request->vectors) {
        request->buffers.push_back(KestroUv::MakeBuffer(vector.data(), vector.size()));
    }
    return StartSend(request);
}

// Returns true only when libuv reports exactly total bytes sent.
bool UdpIOChannel::TrySendBuffers(const uv_buf_t* buffers, unsigned count, std::size_t total) {
    const int sent = uv_udp_try_send(m_UvUdpClient, buffers, count, nullptr);
    // EAGAIN means the socket cannot take the datagram right now; it is logged as a warning, not
    // an error.
    if (sent == UV_EAGAIN) {
        KLOG_WARN("udp: uv_udp_try_send: EAGAIN (chan: {})", ChannelTypeName(*this));
        return false;
    }
    if (sent < 0) {
        KLOG_ERROR("udp: uv_udp_try_send failure: {} ({}:{}) (chan: {})", sent, uv_err_name(sent),
                   uv_strerror(sent), ChannelTypeName(*this));
        return false;
    }
    // A partial send, for example 800 of 1000 bytes, counts as failure.
    if (static_cast<std::size_t>(sent) != total) {
        KLOG_ERROR("udp: uv_udp_try_send sent {} bytes, expected {} (chan: {})", sent, total,
                   ChannelTypeName(*this));
        return false;
    }
    return true;
}

bool UdpIOChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    if (m_UvUdpClient == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    // No copy is made: the send happens during the call, so data only has to stay valid until it
    // returns.
    const uv_buf_t buffer = KestroUv::MakeBuffer(data, static_cast<std::size_t>(length));
    return TrySendBuffers(&buffer, 1, static_cast<std::size_t>(length));
}

bool UdpIOChannel::TrySendVector(const std::vector<std::vector<std::uint8_t>>& buffers) {
    if (m_UvUdpClient == nullptr) {
        KLOG_WARN("channel is already stopped (chan: {})", ChannelTypeName(*this));
        return false;
    }
    std::size_t total = 0;
    // The descriptors point into the caller's vectors; total receives their byte count for the
    // check in TrySendBuffers.
    const std::vector<uv_buf_t> descriptors = KestroUv::MakeBuffers(buffers, total);
    return TrySendBuffers(descriptors.data(), static_cast<unsigned>(descriptors.size()), total);
}
