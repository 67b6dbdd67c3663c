#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "network/io_channel.h"

// The transport over an already open file descriptor, read and written as a
// libuv pipe (the launcher's inter-process pipe, in IPC mode). The descriptor
// is not owned before start; from start on the pipe owns it and stop closes
// it.
//
// Reads go into a buffer inside the object: the receiver consumes or copies
// the bytes before OnDataReceived returns. Read errors, end of file included,
// reach OnReceiveError; the state does not change.
//
// Engine thread; getChannelState from any.
class PipeIOChannel : public virtual IOChannel {
  public:
    static constexpr std::size_t kReadBufferSize = 65536;

    PipeIOChannel(int descriptor, bool ipc);
    ~PipeIOChannel() override;

    PipeIOChannel(const PipeIOChannel&) = delete;
    PipeIOChannel& operator=(const PipeIOChannel&) = delete;

    // This part's own state is Running.
    bool IsConnected() override;
    // Asynchronous write (bytes copied).
    bool Send(const std::uint8_t* data, std::uint32_t length) override;
    // Writes now what the pipe takes; nothing taken: false. A remainder is
    // queued behind it so a message is never cut; true.
    bool TrySend(const std::uint8_t* data, std::uint64_t length) override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // The pipe is active.
    bool isRunning() override;
    State getChannelState() override;

  protected:
    uv_pipe_t* m_UvPipeClient = nullptr;

  private:
    struct WriteRequest;

    bool StartWrite(const std::uint8_t* data, std::size_t length);

    static void OnAlloc(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer);
    static void OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer);
    static void OnWrite(uv_write_t* request, int status);

    std::atomic<State> m_State{State::Stopped};
    bool m_Ipc;
    int m_Descriptor;
    std::array<std::uint8_t, kReadBufferSize> m_ReadBuffer{};
};
