// Reads one remote file for a download, off the engine loop: the read loop
// runs as one work item on the loop's libuv thread pool and hands each chunk
// to the data callback there; the end is reported on the loop thread. libssh
// is reached only through the session runner, which runs the given function
// under the channel's session lock.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct sftp_session_struct;
struct sftp_file_struct;

class SftpFileReader : public std::enable_shared_from_this<SftpFileReader> {
  public:
    static constexpr std::size_t kChunkSize = 65536;

    // Runs the function with the SFTP session and the remote file (both
    // nullptr when the session is gone), under the session lock.
    using SessionRunner =
        std::function<void(const std::function<void(sftp_session_struct*, sftp_file_struct*)>&)>;
    // Pool thread: one chunk. Returns after the chunk was handed on; may wait
    // (bounded) while the consumer is behind.
    using DataCallback = std::function<void(std::vector<uint8_t>)>;
    // Loop thread, once: 0 or the SFTP error code of a failed read, and the bytes read.
    using EndCallback = std::function<void(int32_t status, uint64_t bytesRead)>;

    SftpFileReader(uv_loop_t* loop, uint64_t expectedSize, SessionRunner runner, DataCallback onData,
                   EndCallback onEnd);

    // Loop thread: queues the read loop; false (no end callback) when libuv refused.
    bool startReading();
    // Any thread: asks a running read loop to end before its next read;
    // false when it already read everything, failed or was stopped.
    bool stop();
    bool stopRequested() const { return m_Stop.load(); }

  private:
    static void Work(uv_work_t* request);
    static void AfterWork(uv_work_t* request, int status);
    void readLoop();

    uv_loop_t* m_Loop;
    SessionRunner m_Runner;
    DataCallback m_OnData;
    EndCallback m_OnEnd;
    std::vector<uint8_t> m_Buffer;
    uint64_t m_ExpectedSize;
    std::atomic<uint64_t> m_BytesRead{0};
    std::atomic<bool> m_Stop{false};
    std::atomic<int32_t> m_Status{0};
    uv_work_t m_Work{};
    // Keeps the reader alive until its end callback ran.
    std::shared_ptr<SftpFileReader> m_Self;
};
