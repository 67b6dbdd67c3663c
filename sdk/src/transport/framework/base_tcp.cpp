/*
 * Wraps one libuv TCP handle and turns its callbacks into calls on the ITcpServer or ITcpClient
 * the object also implements. start allocates and initialises the handle and stores the object in
 * its data field. Bind, Listen, Accept, Connect, ReadStart and SendBinaryData act on that handle.
 * The static callbacks read the object back from the data field, so clearing it in stop or the
 * destructor silences them. The handle memory is released only by FreeHandle after uv_close
 * completes, never directly, so m_Handle can be dropped at once while libuv still finishes the
 * close.
 */
#include "transport/framework/base_tcp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "logger/logger.h"

namespace {

// Keeps libuv's write request next to its own copy of the bytes, so the buffer outlives the caller
// and stays valid until OnWrite; request.data points back at the whole struct.
struct WriteRequest {
    uv_write_t request{};
    std::vector<std::uint8_t> bytes;
};

// Close callback for handles from start's calloc; libuv calls it only after closing has finished,
// so freeing here cannot cut a callback short.
void FreeHandle(uv_handle_t* handle) {
    std::free(handle);
}

}  // namespace

BaseTcp::~BaseTcp() {
    // Stopped on the engine thread before destruction; this only covers a
    // missing stop so no callback reaches freed memory.
    if (m_Handle != nullptr) {
        m_Handle->data = nullptr;
        // uv_close may be issued only once per handle, so a handle already closing is left to its
        // pending FreeHandle.
        if (uv_is_closing(reinterpret_cast<uv_handle_t*>(m_Handle)) == 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(m_Handle), &FreeHandle);
        }
    }
}

// On a failed uv_tcp_init libuv holds no reference, so the memory is freed here; the state stays
// Starting and m_Handle stays as it was.
bool BaseTcp::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    auto* handle = static_cast<uv_tcp_t*>(std::calloc(1, sizeof(uv_tcp_t)));
    if (const int status = uv_tcp_init(loop, handle); status != 0) {
        KLOG_ERROR("Failed to uv_tcp_init with error {}", status);
        std::free(handle);
        return false;
    }
    handle->data = this;
    m_Handle = handle;
    setState(m_State, State::Running);
    return true;
}

// On an object without a handle this only walks the state through Stopping to Stopped.
bool BaseTcp::stop() {
    setState(m_State, State::Stopping);
    if (m_Handle != nullptr) {
        m_Handle->data = nullptr;
        if (uv_is_closing(reinterpret_cast<uv_handle_t*>(m_Handle)) == 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(m_Handle), &FreeHandle);
        }
        m_Handle = nullptr;
    }
    setState(m_State, State::Stopped);
    return true;
}

// Needs all three: a handle, libuv counting it active (listening, reading or connecting), and the
// Running state.
bool BaseTcp::isActive() {
    return m_Handle != nullptr && uv_is_active(reinterpret_cast<uv_handle_t*>(m_Handle)) != 0 &&
           m_State.load() == State::Running;
}

std::size_t BaseTcp::GetWriteQueueSize() const {
    return m_Handle != nullptr ? uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(m_Handle)) : 0;
}

// Only IPv4 addresses yield a port; after binding to port 0 this returns the port the system
// picked.
std::uint16_t BaseTcp::GetLocalPort() const {
    sockaddr_storage address{};
    int length = sizeof(address);
    if (m_Handle == nullptr ||
        uv_tcp_getsockname(m_Handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET) {
        return 0;
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A bad address literal logs its parse error, but a missing handle is always reported as UV_EBADF,
// even when the address also failed.
bool BaseTcp::Bind(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    int status = uv_ip4_addr(host.c_str(), port, &address);
    if (status == 0 && m_Handle != nullptr) {
        status = uv_tcp_bind(m_Handle, reinterpret_cast<const sockaddr*>(&address), 0);
    } else if (m_Handle == nullptr) {
        status = UV_EBADF;
    }
    if (status != 0) {
        KLOG_ERROR("Failed to uv_tcp_bind with error {}", status);
        return false;
    }
    return true;
}

bool BaseTcp::Listen() {
    if (m_Handle == nullptr) {
        return false;
    }
    m_Handle->data = this;
    if (const int status = uv_listen(reinterpret_cast<uv_stream_t*>(m_Handle), 128, &BaseTcp::OnConnection);
        status != 0) {
        KLOG_ERROR("Failed to uv_listen with error {}", status);
        return false;
    }
    return true;
}

// Fails with UV_EBADF if either handle is missing; `client` must already be initialised, as
// StartClient does through start.
bool BaseTcp::Accept(uv_tcp_t* client) {
    const int status = m_Handle != nullptr && client != nullptr
                           ? uv_accept(reinterpret_cast<uv_stream_t*>(m_Handle), reinterpret_cast<uv_stream_t*>(client))
                           : UV_EBADF;
    if (status != 0) {
        KLOG_ERROR("Failed to uv_accept with error {}", status);
        return false;
    }
    return true;
}

// The connect request lives on the heap: OnConnect deletes it once libuv has accepted it, and this
// method deletes it when uv_tcp_connect refuses at once.
bool BaseTcp::Connect(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    int status = uv_ip4_addr(host.c_str(), port, &address);
    if (status == 0 && m_Handle != nullptr) {
        auto* request = new uv_connect_t{};
        request->data = this;
        status = uv_tcp_connect(request, m_Handle, reinterpret_cast<const sockaddr*>(&address), &BaseTcp::OnConnect);
        if (status != 0) {
            delete request;
        }
    } else if (m_Handle == nullptr) {
        status = UV_EBADF;
    }
    if (status != 0) {
        KLOG_ERROR("Failed to uv_tcp_connect with error {}", status);
        return false;
    }
    return true;
}

bool BaseTcp::ReadStart() {
    if (m_Handle == nullptr) {
        return false;
    }
    m_Handle->data = this;
    if (const int status = uv_read_start(reinterpret_cast<uv_stream_t*>(m_Handle), &BaseTcp::OnAlloc, &BaseTcp::OnRead);
        status != 0) {
        KLOG_ERROR("Failed to uv_read_start with error {}", status);
        return false;
    }
    return true;
}

// Returns true in every case, including when there is no handle or it is not active.
bool BaseTcp::ReadStop() {
    if (m_Handle != nullptr && uv_is_active(reinterpret_cast<uv_handle_t*>(m_Handle)) != 0) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(m_Handle));
    }
    return true;
}

bool BaseTcp::SendBinaryData(const std::string& text) {
    return SendBinaryData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool BaseTcp::SendBinaryData(const std::uint8_t* data, std::size_t length) {
    if (m_Handle == nullptr) {
        KLOG_ERROR("Failed to send data, tcp is not connected");
        return false;
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(m_Handle);
    // Example: length 10, nothing queued, uv_try_write takes 4; written is 4, and the remaining 6
    // bytes are copied into a WriteRequest below. UV_EAGAIN counts as 0 written, and a length of 0
    // returns true with no write.
    std::size_t written = 0;
    // Behind queued bytes nothing may be written at once, or the stream would
    // be reordered.
    if (uv_stream_get_write_queue_size(stream) == 0 && length > 0) {
        uv_buf_t buffer = uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                                      static_cast<unsigned>(length));
        const int result = uv_try_write(stream, &buffer, 1);
        if (result < 0 && result != UV_EAGAIN) {
            KLOG_ERROR("uv_try_write failed with error {}", result);
            return false;
        }
        written = result > 0 ? static_cast<std::size_t>(result) : 0;
    }
    if (written == length) {
        return true;
    }
    auto request = std::make_unique<WriteRequest>();
    request->bytes.assign(data + written, data + length);
    request->request.data = request.get();
    uv_buf_t buffer = uv_buf_init(reinterpret_cast<char*>(request->bytes.data()),
                                  static_cast<unsigned>(request->bytes.size()));
    // If uv_write refuses, the unique_ptr still owns the request and frees it on return.
    if (const int status = uv_write(&request->request, stream, &buffer, 1, &BaseTcp::OnWrite); status != 0) {
        KLOG_ERROR("uv_write failed with error {}", status);
        return false;
    }
    request.release();  // freed by OnWrite
    return true;
}

// A null data field or an object that is not an ITcpServer turns the event into nothing.
void BaseTcp::OnConnection(uv_stream_t* server, int status) {
    auto* self = static_cast<BaseTcp*>(server->data);
    auto* listener = dynamic_cast<ITcpServer*>(self);
    if (listener == nullptr) {
        return;
    }
    if (status < 0) {
        listener->OnListenError(status);
    } else {
        listener->OnNewConnection(server->loop);
    }
}

void BaseTcp::OnConnect(uv_connect_t* request, int status) {
    // Taking ownership first means the request is deleted on every path, including the early
    // return.
    std::unique_ptr<uv_connect_t> owned(request);
    auto* self = static_cast<BaseTcp*>(request->handle->data);
    auto* client = dynamic_cast<ITcpClient*>(self);
    if (client == nullptr) {
        return;
    }
    if (status < 0) {
        client->OnConnectError(status);
    } else {
        client->OnTcpConnected();
    }
}

// A null object or the base ReadBuffer gives a zero-length buffer, which libuv reports to OnRead
// as UV_ENOBUFS.
void BaseTcp::OnAlloc(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
    auto* self = static_cast<BaseTcp*>(handle->data);
    *buffer = self != nullptr ? self->ReadBuffer() : uv_buf_init(nullptr, 0);
}

// A count of 0 carries no data and is dropped; end of stream arrives as a negative count (UV_EOF)
// through OnReadError.
void BaseTcp::OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) {
    auto* self = static_cast<BaseTcp*>(stream->data);
    auto* client = dynamic_cast<ITcpClient*>(self);
    if (client == nullptr) {
        return;
    }
    if (count < 0) {
        client->OnReadError(static_cast<std::int32_t>(count));
    } else if (count > 0) {
        client->OnTcpDataReceived(reinterpret_cast<const std::uint8_t*>(buffer->base), static_cast<std::size_t>(count));
    }
}

void BaseTcp::OnWrite(uv_write_t* request, int status) {
    std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(request->data));
    // Cancelled writes belong to a socket that was closed on purpose.
    if (status < 0 && status != UV_ECANCELED) {
        KLOG_ERROR("uv_write failed with error : {} ({}:{})", status, uv_err_name(status), uv_strerror(status));
    }
}
