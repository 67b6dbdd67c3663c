/*
 * Wraps an inherited file descriptor in a libuv pipe. start makes a new pipe handle, opens the
 * descriptor on it and starts reading; stop halts reading and closes the handle. Incoming bytes
 * land in the object's own m_ReadBuffer through OnAlloc and go to OnDataReceived, while errors go
 * to OnReceiveError. Send copies the bytes into a heap WriteRequest queued with uv_write. TrySend
 * first writes what the pipe takes at once and queues only the remainder that way. Each
 * WriteRequest belongs to libuv between an accepted uv_write and OnWrite, which frees it.
 */
#include "network/pipe_io_channel.h"
#include "core/engine_thread_check.h"

#include <memory>
#include <vector>

#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

// One queued write holds the libuv request and its own copy of the bytes, so the caller's buffer
// may go away once StartWrite returns.
struct PipeIOChannel::WriteRequest {
    uv_write_t request{};
    std::vector<std::uint8_t> bytes;
};

PipeIOChannel::PipeIOChannel(int descriptor, bool ipc) : m_Ipc(ipc), m_Descriptor(descriptor) {}

PipeIOChannel::~PipeIOChannel() {
    CloseHandle(m_UvPipeClient);
}

bool PipeIOChannel::IsConnected() {
    return m_State.load() == State::Running;
}

bool PipeIOChannel::isRunning() {
    return IsActive(m_UvPipeClient);
}

Channel::State PipeIOChannel::getChannelState() {
    return m_State.load();
}

bool PipeIOChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    // A pipe left over from an earlier start is closed before a new one is made, so a restart does
    // not keep two handles.
    CloseHandle(m_UvPipeClient);
    m_UvPipeClient = nullptr;
    auto* pipe = NewHandle<uv_pipe_t>();
    if (const int status = uv_pipe_init(loop, pipe, m_Ipc ? 1 : 0); status != 0) {
        KLOG_ERROR("uv_pipe_init(m_UvUdpClient) error: {} ({})", status, uv_strerror(status));
        // uv_pipe_init failed, so the handle is unknown to the loop and is freed directly rather
        // than closed.
        std::free(pipe);
        stop();
        return false;
    }
    // The handle is stored before the steps that can still fail, so that stop, called on their
    // failure, closes it.
    m_UvPipeClient = pipe;
    pipe->data = this;
    if (const int status = uv_pipe_open(pipe, m_Descriptor); status != 0) {
        KLOG_ERROR("uv_pipe_open() error: {} ({})", status, uv_strerror(status));
        stop();
        return false;
    }
    if (const int status = uv_read_start(reinterpret_cast<uv_stream_t*>(pipe), &PipeIOChannel::OnAlloc,
                                         &PipeIOChannel::OnRead);
        status != 0) {
        KLOG_ERROR("uv_pipe_recv_start(m_UvUdpClient) error: {} ({})", status, uv_strerror(status));
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool PipeIOChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("PipeIOChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("PipeIOChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (m_UvPipeClient != nullptr) {
        if (IsActive(m_UvPipeClient)) {
            if (const int status = uv_read_stop(reinterpret_cast<uv_stream_t*>(m_UvPipeClient));
                status != 0) {
                KLOG_ERROR("uv_read_stop() error: {} ({})", status, uv_strerror(status));
                return false;
            }
        }
        CloseHandle(m_UvPipeClient);
        m_UvPipeClient = nullptr;
    }
    setState(m_State, State::Stopped);
    return true;
}

void PipeIOChannel::OnAlloc(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
    auto* self = static_cast<PipeIOChannel*>(handle->data);
    if (self == nullptr) {
        *buffer = uv_buf_init(nullptr, 0);
        return;
    }
    // Offered one byte short of its size, so a receiver may terminate the
    // bytes in place.
    *buffer = uv_buf_init(reinterpret_cast<char*>(self->m_ReadBuffer.data()),
                          static_cast<unsigned>(kReadBufferSize - 1));
}

void PipeIOChannel::OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) {
    auto* self = static_cast<PipeIOChannel*>(stream->data);
    if (self == nullptr) {
        return;
    }
    // A negative count is an error or end of file. A count larger than the offered length is
    // treated as an error too. A count of 0 is passed on as an empty read.
    if (count < 0 || static_cast<std::size_t>(count) > buffer->len) {
        self->OnReceiveError(static_cast<std::int32_t>(count));
        return;
    }
    self->OnDataReceived(reinterpret_cast<std::uint8_t*>(buffer->base), static_cast<std::size_t>(count));
}

void PipeIOChannel::OnWrite(uv_write_t* request, int status) {
    // Taking ownership first frees the request and its bytes whatever the status; a failed write
    // is only logged and never reaches the sender.
    std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(request->data));
    if (status < 0) {
        KLOG_ERROR("pipe : failed to uv_write {}", status);
    }
}

bool PipeIOChannel::StartWrite(const std::uint8_t* data, std::size_t length) {
    auto request = std::make_unique<WriteRequest>();
    request->bytes.assign(data, data + length);
    request->request.data = request.get();
    uv_buf_t buffer =
        uv_buf_init(reinterpret_cast<char*>(request->bytes.data()), static_cast<unsigned>(length));
    const int status = uv_write(&request->request, reinterpret_cast<uv_stream_t*>(m_UvPipeClient), &buffer, 1,
                                &PipeIOChannel::OnWrite);
    if (status != 0) {
        KLOG_ERROR("pipe: uv_write(m_UvPipeClient, &buff, 1) error: {} ({}:{}) (chan: {})", status,
                   uv_err_name(status), uv_strerror(status), ChannelTypeName(*this));
        return false;
    }
    // Ownership passes to libuv only once uv_write has accepted the request; on failure the
    // unique_ptr frees it at return.
    request.release();  // freed by OnWrite
    return true;
}

bool PipeIOChannel::Send(const std::uint8_t* data, std::uint32_t length) {
    if (m_UvPipeClient == nullptr) {
        return false;
    }
    return StartWrite(data, length);
}

bool PipeIOChannel::TrySend(const std::uint8_t* data, std::uint64_t length) {
    if (m_UvPipeClient == nullptr) {
        return false;
    }
    // A zero-length write succeeds without touching the pipe.
    if (length == 0) {
        return true;
    }
    const uv_buf_t buffer =
        uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), static_cast<unsigned>(length));
    const int written = uv_try_write(reinterpret_cast<uv_stream_t*>(m_UvPipeClient), &buffer, 1);
    // A negative result, including UV_EAGAIN when the pipe takes nothing at once, returns false
    // with nothing queued.
    if (written < 0) {
        KLOG_ERROR("pipe: uv_try_write(m_UvPipeClient, &buff, 1) error: {} ({}:{}) (chan: {})", written,
                   uv_err_name(written), uv_strerror(written), ChannelTypeName(*this));
        return false;
    }
    if (static_cast<std::uint64_t>(written) < length) {
        // The peer reads newline-separated messages: the rest follows rather
        // than leaving a cut line in the stream.
        KLOG_INFO("pipe: uv_try_write took {} of {} bytes, the rest is queued (chan: {})", written, length,
                  ChannelTypeName(*this));
        // Example: with 100 bytes and 60 taken, the last 40 are copied starting at data + 60 and
        // queued, so the caller may reuse its buffer at once.
        return StartWrite(data + written,
                          static_cast<std::size_t>(length - static_cast<std::uint64_t>(written)));
    }
    return true;
}
